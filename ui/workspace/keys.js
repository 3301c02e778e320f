// Page keys: the one page-level keydown handler. No state.
import { isComposing } from './helpers.js';
import { isPaletteKey, onPaletteKey, closeAllDialogs } from './palette.js';
import { isDialogTab, trapTab } from './dialogs.js';

// Keys that act wherever the focus is, as [matches, run] rows tried in order; the first match
// runs. The composer's own Enter stays with the composer. The command palette and the dialogs add
// their rows here. A key that an input method is composing with is not the page's.
const PAGE_KEYS = [
  [isPaletteKey, onPaletteKey],
  [(e) => e.key === 'Escape', closeAllDialogs],
  [isDialogTab, trapTab],
];

function onPageKey(e) {
  if (isComposing(e)) return;
  const row = PAGE_KEYS.find(([matches]) => matches(e));
  if (row) row[1](e);
}

export function initKeys() {
  document.addEventListener('keydown', onPageKey);
}

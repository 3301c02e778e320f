// Page keys: the one page-level keydown handler. No state.
import { isPaletteKey, onPaletteKey, closeAllDialogs } from './palette.js';

// Keys that act wherever the focus is, as [matches, run] rows tried in order; the first match
// runs. The composer's own Enter stays with the composer. The command palette and the dialogs add
// their rows here.
const PAGE_KEYS = [
  [isPaletteKey, onPaletteKey],
  [(e) => e.key === 'Escape', closeAllDialogs],
];

function onPageKey(e) {
  const row = PAGE_KEYS.find(([matches]) => matches(e));
  if (row) row[1](e);
}

export function initKeys() {
  document.addEventListener('keydown', onPageKey);
}

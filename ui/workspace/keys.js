// Page keys: the one page-level keydown handler. No state.
import { isComposing } from './helpers.js';
import { isPaletteKey, onPaletteKey } from './palette.js';
import { isDialogTab, trapTab, closeOpenDialog } from './dialogs.js';
import { isSearchKey, onSearchKey } from './search.js';

// Keys that act wherever the focus is, as [matches, run] rows tried in order; the first match
// runs. The composer's own Enter stays with the composer. The command palette and the dialogs add
// their rows here. A key that an input method is composing with is not the page's.
const PAGE_KEYS = [
  [isPaletteKey, onPaletteKey],
  [isSearchKey, onSearchKey],
  [(e) => e.key === 'Escape', closeOpenDialog],
  [isDialogTab, trapTab],
  [isReloadKey, reloadPage],
];

// F5, Ctrl+R and Cmd+R reload the page, which is how a changed service address takes effect. The
// app's web view has no reload key of its own.
function isReloadKey(e) {
  return e.key === 'F5' || ((e.metaKey || e.ctrlKey) && String(e.key || '').toLowerCase() === 'r');
}

function reloadPage(e) {
  e.preventDefault();
  window.location.reload();
}

function onPageKey(e) {
  if (isComposing(e)) return;
  const row = PAGE_KEYS.find(([matches]) => matches(e));
  if (row) row[1](e);
}

export function initKeys() {
  document.addEventListener('keydown', onPageKey);
}

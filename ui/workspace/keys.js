// Page keys: the one page-level keydown handler. No state.
import { isComposing } from './helpers.js';
import { emit, PALETTE_KEY } from './bus.js';
import { isDialogTab, trapTab, closeOpenDialog, dialogOpen } from './dialogs.js';
import { shortcutFor } from './shortcuts.js';

// Keys that act wherever the focus is, as [matches, run] rows tried in order; the first match
// runs. The composer's own Enter stays with the composer. The command palette, the dialogs and the
// key map (shortcuts.js) add their rows here. A key that an input method is composing with is not
// the page's.
const PAGE_KEYS = [
  [isPaletteKey, paletteKey],
  [(e) => e.key === 'Escape' && dialogOpen(), closeOpenDialog],
  [(e) => shortcutFor(e) !== null, runShortcut],
  [isDialogTab, trapTab],
  [isReloadKey, reloadPage],
];

function isPaletteKey(e) {
  return (e.metaKey || e.ctrlKey) && String(e.key || '').toLowerCase() === 'k';
}

function paletteKey(e) {
  e.preventDefault();
  emit(PALETTE_KEY);
}

function runShortcut(e) {
  e.preventDefault();
  shortcutFor(e)();
}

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

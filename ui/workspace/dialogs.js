// The page's dialogs as modal dialogs: one open at a time, the focus moved in when one opens, kept
// inside while it is open, and handed back to the control that opened it when it closes. Owns the
// open dialog (shown).
import { controlByFocusKey } from './helpers.js';

// { overlay, opener, close, inerted }: the overlay on screen, the control to return to, how to
// close it when another dialog takes its place, and the page parts made inert behind it.
let shown = null;

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]):not([type="hidden"]), ' +
  'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(overlay) {
  return [...overlay.querySelectorAll(FOCUSABLE)].filter((node) => node.getClientRects().length);
}

// The page behind the dialog: every part of the body but the dialog and the live regions, which
// must still speak while a dialog is open. Engines without `inert` (Safari before 15.5) keep the
// focus inside through the Tab trap and the focus guard below; the scrim takes the clicks.
function makePageInert(overlay) {
  const parts = [...document.body.children].filter(
    (node) => node !== overlay && node.tagName !== 'SCRIPT' && !node.hasAttribute('aria-live'),
  );
  for (const node of parts) node.setAttribute('inert', '');
  return parts;
}

function releasePage() {
  const { inerted } = shown;
  shown = null;
  for (const node of inerted) node.removeAttribute('inert');
}

// Shows `overlay` as the one open dialog and puts the focus on `focus` (else its first control).
// A dialog open before it is closed with its `close`; its opener is kept, so the focus goes back
// to where the user was before either.
export function openDialog(overlay, { focus, close }) {
  if (!overlay) return;
  if (!shown || shown.overlay !== overlay) {
    let opener = document.activeElement;
    if (shown) {
      const previous = shown;
      opener = previous.opener;
      releasePage();
      previous.close();
    }
    overlay.classList.remove('hidden');
    shown = { overlay, opener, close, inerted: makePageInert(overlay) };
  }
  (focus || focusables(overlay)[0])?.focus();
}

// The control to give the focus back to: the opener, or the control drawn in its place since.
function wayBack(opener) {
  if (!opener || opener === document.body) return null;
  if (opener.isConnected) return opener;
  const key = opener.dataset?.focusKey;
  return key === undefined ? null : controlByFocusKey(document, key);
}

// Hides `overlay`; when it was the open dialog, the focus goes back to its opener.
export function closeDialog(overlay) {
  if (!overlay) return;
  overlay.classList.add('hidden');
  if (!shown || shown.overlay !== overlay) return;
  const { opener } = shown;
  releasePage();
  wayBack(opener)?.focus();
}

// Whether `overlay` is the open dialog; without an overlay, whether any dialog is open.
export const dialogOpen = (overlay) => !!shown && (!overlay || shown.overlay === overlay);

export const isDialogTab = (e) => e.key === 'Tab' && !!shown;

// Escape closes the open dialog the way its owner closes it (an approval without an answer to
// the service).
export function closeOpenDialog() {
  shown?.close();
}

// Tab and Shift+Tab go round the open dialog's controls.
export function trapTab(e) {
  const controls = focusables(shown.overlay);
  if (!controls.length) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const active = document.activeElement;
  const outside = !shown.overlay.contains(active);
  if (outside || (e.shiftKey && active === first) || (!e.shiftKey && active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

// Focus that lands behind the open dialog (from script, a screen reader, or an engine without
// `inert`) goes back into it.
function guardFocus(e) {
  if (!shown || shown.overlay.contains(e.target)) return;
  focusables(shown.overlay)[0]?.focus();
}

export function initDialogs() {
  document.addEventListener('focusin', guardFocus);
}

// The status line, the page's one status channel, which every feature reports through; the service
// badge; and the polite announcements for screen readers. No state.
import { $, el, announce } from './helpers.js';

// News the user must not miss (conversations restored, data kept aside) stays on the line this
// long before a routine message (a health check that finds the service as before) replaces it.
const NOTICE_HOLD_MS = 15000;
let noticeUntil = 0;

// The status line is a live region. A health check's time stamp changes every 30 s: it is shown
// but not spoken, so a routine check that finds the service as before says nothing new.
const CHECK_TIME = / · 检查于 [^·]*$/;

// Writes the line and gives the part that is spoken.
function writeStatusLine(line, text) {
  const at = text.search(CHECK_TIME);
  const spoken = at < 0 ? text : text.slice(0, at);
  const stamp = at < 0 ? '' : text.slice(at);
  const [said, shown] = line.childNodes;
  if (line.childNodes.length === 2 && said.nodeType === Node.TEXT_NODE && said.data === spoken) {
    shown.textContent = stamp;
    return '';
  }
  line.textContent = spoken;
  const time = el('span', '', stamp);
  time.setAttribute('aria-hidden', 'true');
  line.appendChild(time);
  return spoken;
}

// The status line: every feature's messages, in the tone of their news (`ok` false: a failure).
// The service badge is not touched: it shows the service's state (setServiceState).
export function setStatusText(text, ok) {
  const line = $('status-text');
  if (!line) return;
  line.classList.toggle('err', !ok);
  const spoken = writeStatusLine(line, String(text));
  if (spoken) announceBehindDialog(line, spoken);
}

// A message that stays on the line a while: routine messages wait until it has been read.
export function setStatusNotice(text, ok) {
  setStatusText(text, ok);
  noticeUntil = Date.now() + NOTICE_HOLD_MS;
}

// A routine message: shown unless a notice is still being read.
export function setRoutineStatus(text, ok) {
  if (Date.now() >= noticeUntil) setStatusText(text, ok);
}

// The service badge: reachable or not, with the health check's text as its tooltip. Only what
// the service answered (or failed to) moves it, never a message of the page's own.
export function setServiceState(ok, text) {
  const dot = $('health-dot');
  if (dot) dot.className = ok ? 'dot ok' : 'dot err';
  const label = $('health-text');
  const word = ok ? '服务在线' : '服务不可达';
  // The badge's word is a live region too: it speaks when the state changes, not at each check.
  if (label && label.textContent !== word) label.textContent = word;
  const healthBadge = $('health-badge');
  if (healthBadge) {
    healthBadge.title = String(text);
    healthBadge.classList.toggle('offline', !ok);
  }
}

// A live region behind an open dialog is inert and says nothing: its news goes to the announcer,
// which stays outside.
export function announceBehindDialog(node, text) {
  if (node.closest('[inert]')) announce(text);
}

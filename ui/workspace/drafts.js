// Drafts: the text typed in the composer stays with its conversation. Switching away and back, or
// a reload, gives it back; sending clears it. Kept in page storage under a key of its own. Owns
// the drafts by session id (drafts) and the session the composer's text belongs to (composing).
import { $ } from './helpers.js';
import { autoResizeInput } from './composer.js';
import { on, HISTORY_DRAWN } from './bus.js';

const DRAFTS_KEY = 'pellix.drafts.v1';

let drafts = {};
let composing = null;

function store() {
  try {
    localStorage.setItem(DRAFTS_KEY, JSON.stringify(drafts));
  } catch {}
}

function keep(sessionId, text) {
  if (sessionId === null) return;
  if (text.trim()) drafts[sessionId] = text;
  else delete drafts[sessionId];
  store();
}

// The flow now shows another session: its draft comes into the composer.
function follow({ sessionId }) {
  if (sessionId === composing) return;
  const input = $('message-input');
  composing = sessionId;
  if (!input) return;
  input.value =
    sessionId !== null && typeof drafts[sessionId] === 'string' ? drafts[sessionId] : '';
  autoResizeInput();
}

export function initDrafts() {
  try {
    const stored = JSON.parse(localStorage.getItem(DRAFTS_KEY));
    drafts = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  } catch {
    drafts = {};
  }
  on(HISTORY_DRAWN, follow);
  const input = $('message-input');
  // Every change of the text, a send's clearing included, is kept for the session it belongs to.
  input?.addEventListener('input', () => keep(composing, input.value));
  input?.addEventListener('change', () => keep(composing, input.value));
}

// The composer was emptied by a send (or a media prompt): its session has no draft any more.
export function clearDraft() {
  keep(composing, '');
}

// The workspace's events: how one feature tells the others what happened without knowing them.
// Any number of features may listen to an event; the one that emits it knows none of them.
// Listeners run at once, in the order they were added; one that throws is reported by the page's
// error capture and the others still run. No state beyond the listeners.
//
//   REPLY_STORED   a finished reply was stored in its session     { text }
//   COMPOSER_LOCK  the composer was locked or unlocked for a turn  { locked }
//   SESSION_LEAVE  the flow is about to show another session       {}
//   HISTORY_DRAWN  the flow was redrawn from a session's history   { sessionId } (null: none)
//   MODE_CHANGE    the run mode changed, or the tier was raised for it { mode }
//   MESSAGE_ACTION the user asked to redo a turn from a message's controls
//                  { action: 'regenerate' | 'edit' | 'version', position, text?, index? }
//   SESSIONS_CHANGED the list of sessions, its order or a title changed   {}
//   PALETTE_KEY    the palette's key (Ctrl+K / Cmd+K) was pressed          {}
export const REPLY_STORED = 'reply-stored';
export const COMPOSER_LOCK = 'composer-lock';
export const SESSION_LEAVE = 'session-leave';
export const HISTORY_DRAWN = 'history-drawn';
export const MODE_CHANGE = 'mode-change';
export const MESSAGE_ACTION = 'message-action';
export const SESSIONS_CHANGED = 'sessions-changed';
export const PALETTE_KEY = 'palette-key';

const hub = new EventTarget();

export function emit(name, detail = {}) {
  hub.dispatchEvent(new CustomEvent(name, { detail }));
}

// Calls `listener` with the event's detail each time `name` is emitted.
export function on(name, listener) {
  hub.addEventListener(name, (event) => listener(event.detail));
}

// The turn in progress, shared: the send controller writes it, and the features that must wait
// for a turn or keep its blocks on screen (voice, attachments, the session store) read it. Owns
// whether a turn runs (sending), the stop handle of a chat turn (streamController) and the turn
// on screen (activeTurn).
let sending = false;
let streamController = null;
let activeTurn = null;

// Whether a chat turn runs; the voice and attachment tools wait for its end.
export const chatTurnRuns = () => sending || !!streamController;

// A turn's wrap still in the flow must not be wiped by a redraw of the history.
export const turnOnScreen = () => !!activeTurn && activeTurn.wrap.isConnected;

// Whether a turn can be stopped now (the send button then reads 停止).
export const turnStoppable = () => !!streamController;

export function beginTurn(turn) {
  sending = true;
  streamController = turn.controller;
  activeTurn = turn;
}

export function endTurn(turn) {
  sending = false;
  streamController = null;
  if (activeTurn === turn) activeTurn = null;
}

// Aborts the running turn, which then ends as stopped.
export function stopStreaming() {
  if (!streamController) return;
  streamController.abort();
  streamController = null;
}

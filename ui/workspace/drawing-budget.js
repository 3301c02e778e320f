// Drawing that may wait a frame: colouring a code block, typesetting a formula. A job runs at once
// while the task that asks for it has spent less than SHARE_MS since its first such job; after
// that, jobs wait for the next animation frame, where they run in order until that frame's share
// is spent (at least one a frame). A reply with much code or many formulas then never holds the
// page for long, and a short one is drawn whole at once. Owns the waiting jobs (waiting, next)
// and when the current task's share began (shareStart).
import { requestFrame } from './frames.js';

const SHARE_MS = 10;

let waiting = [];
let next = 0; // the first job in `waiting` not yet run
let shareStart = -1; // performance.now() at this task's first job; -1 before it

function shareLeft() {
  const now = performance.now();
  if (shareStart < 0) {
    shareStart = now;
    setTimeout(() => (shareStart = -1), 0);
  }
  return now - shareStart < SHARE_MS;
}

function runWaiting() {
  const start = performance.now();
  do waiting[next++](true);
  while (next < waiting.length && performance.now() - start < SHARE_MS);
  if (next < waiting.length) requestFrame(runWaiting);
  else {
    waiting = [];
    next = 0;
  }
}

// Runs `job` now, or in a later frame when this task has drawn enough; jobs keep their order. A
// job is told whether it runs later (its elements may have left the page by then). Says whether
// it ran now.
export function drawSoon(job) {
  if (next === waiting.length && shareLeft()) {
    job(false);
    return true;
  }
  waiting.push(job);
  requestFrame(runWaiting);
  return false;
}

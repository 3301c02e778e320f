// The frame queue: writes that come faster than the screen refreshes (reply and thinking text,
// the scroll to the bottom) wait for the next animation frame and are done together there. Owns
// the queued jobs (frameJobs, frameHandle, scrollWanted) and the reply held at its full width.
import { $ } from './helpers.js';

const frameJobs = new Set();
let frameHandle = 0;
let scrollWanted = false;
let heldWrap = null;

export function requestFrame(job) {
  if (job) frameJobs.add(job);
  if (!frameHandle) frameHandle = requestAnimationFrame(runFrame);
}

// Takes a job out of the queue, for a caller that runs it now instead.
export function dropFrameJob(job) {
  frameJobs.delete(job);
}

function runFrame() {
  frameHandle = 0;
  const jobs = [...frameJobs];
  frameJobs.clear();
  for (const job of jobs) job();
  if (scrollWanted) {
    scrollWanted = false;
    const box = $('chat-box');
    if (box) {
      box.scrollTop = box.scrollHeight;
      holdGrowingReplyWidth(box);
    }
  }
}

// A reply's wrap is as wide as its content (up to a share of the flow), so each frame that adds
// text to it measures all of its content again: in WebKit that is half the frame's layout on a
// long reply. Once the reply at the bottom has reached its widest, its width is fixed at that
// same value and only the growing text is laid out. The scroll above has just laid the flow
// out, so these reads cost nothing; a resize lets the width follow the content again.
function holdGrowingReplyWidth(box) {
  const wrap = box.lastElementChild;
  if (wrap === heldWrap) return;
  releaseHeldWidth();
  if (!wrap?.classList.contains('assistant-wrap')) return;
  const style = getComputedStyle(box);
  const share = parseFloat(style.getPropertyValue('--reply-wrap-max')) / 100;
  const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (!(wrap.getBoundingClientRect().width >= room * share - 1)) return;
  wrap.classList.add('held-width');
  heldWrap = wrap;
  addEventListener('resize', releaseHeldWidth, { once: true });
}

function releaseHeldWidth() {
  removeEventListener('resize', releaseHeldWidth);
  heldWrap?.classList.remove('held-width');
  heldWrap = null;
}

export function scrollChat() {
  scrollWanted = true;
  requestFrame();
}

// The flow stays where a caller put it: a scroll to the bottom asked for earlier is dropped.
export function keepScroll() {
  scrollWanted = false;
}

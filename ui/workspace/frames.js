// The frame queue: writes that come faster than the screen refreshes (reply and thinking text,
// the scroll to the bottom) wait for the next animation frame and are done together there. Owns
// the queued jobs (frameJobs, frameHandle, scrollWanted).
import { $ } from './helpers.js';

const frameJobs = new Set();
let frameHandle = 0;
let scrollWanted = false;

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
    if (box) box.scrollTop = box.scrollHeight;
  }
}

export function scrollChat() {
  scrollWanted = true;
  requestFrame();
}

// The flow stays where a caller put it: a scroll to the bottom asked for earlier is dropped.
export function keepScroll() {
  scrollWanted = false;
}

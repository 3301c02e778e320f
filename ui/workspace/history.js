// A session's history in the flow, drawn from its end: the last messages first (what fills the
// view and a screen or so above it), the older ones a batch at a time when the page is idle or the
// user scrolls up towards them, each batch placed above without moving what the user looks at. A
// jump to a message (a search hit, a version pager) draws what it needs first. Each message's row
// is built once per page life and reused on later draws (a bounded cache). Owns the drawn
// session's rows by position (rows), the oldest position drawn (oldest), the watcher of the top
// (topWatch), the idle timer (idleTimer) and the cache (built).
import { $ } from './helpers.js';
import { keepScroll } from './frames.js';
import { userRow, replyRow } from './rows.js';
import { renderMarkdown } from './markdown.js';
import { decorateMessage } from './message-actions.js';
import { metaOf, messageTime } from './session-meta.js';
import { versionsAt } from './versions.js';

// Rows drawn at once on a switch, and per later batch: a few screens' worth, counted in characters
// of the messages (a long reply fills screens by itself) and at most so many rows.
const DRAW_ROWS = 40;
const DRAW_CHARS = 4000;
const IDLE_MS = 60;
// Rows kept for reuse across draws; the oldest used go first. A reply's row with its code, table
// and controls holds about 130 KB in WebKit's web process: 400 rows are the last few dozen draws
// of a switch, where 2,000 grew the web process by some 270 MB over a long day's chat.
const CACHE_ROWS = 400;

let rows = [];
let oldest = 0;
let drawnSession = null;
let topWatch = null;
let idleTimer = 0;
const built = new Map();

// What the controls of the message at `position` show: its text, time and versions, and whether
// it is the conversation's last reply (which offers 重新生成).
export function messageControls(session, position, role) {
  const m = session.messages[position];
  return {
    role,
    text: typeof m?.content === 'string' ? m.content : '',
    position,
    time: messageTime(session.id, position),
    versions: versionsAt(metaOf(session.id), position),
    last: role === 'assistant' && position === session.messages.length - 1,
  };
}

// The row of a message, from the cache when it was built before.
function rowOf(session, position) {
  const m = session.messages[position];
  const key = m && typeof m === 'object' ? m : null;
  let row = key && built.get(key);
  if (row) built.delete(key);
  else {
    const content = (key ? m.content : m) ?? '';
    row = m && m.role === 'user' ? userRow(content) : replyRow(renderMarkdown(content));
  }
  if (key) {
    built.set(key, row);
    if (built.size > CACHE_ROWS) built.delete(built.keys().next().value);
  }
  const role = m && m.role === 'user' ? 'user' : 'assistant';
  decorateMessage(row, messageControls(session, position, role));
  return row;
}

function rowsFor(session, from, to) {
  const fragment = document.createDocumentFragment();
  for (let position = from; position < to; position++) {
    rows[position] = rowOf(session, position);
    fragment.appendChild(rows[position]);
  }
  return fragment;
}

function stopDrawing() {
  clearTimeout(idleTimer);
  idleTimer = 0;
  topWatch?.disconnect();
  topWatch = null;
}

// Where a few screens' worth of messages before `end` starts (at least one message).
function screensBefore(session, end) {
  let from = end;
  let chars = 0;
  while (from > 0 && end - from < DRAW_ROWS && chars < DRAW_CHARS) {
    from--;
    const content = session.messages[from]?.content;
    chars += typeof content === 'string' ? content.length : 0;
  }
  return from;
}

// Draws the older rows from `from` above the drawn ones, keeping the view where it was.
function drawOlder(from) {
  const box = $('chat-box');
  if (!box || !drawnSession || oldest === 0 || from >= oldest) return;
  const fromBottom = box.scrollHeight - box.scrollTop;
  box.insertBefore(rowsFor(drawnSession, from, oldest), rows[oldest]);
  oldest = from;
  box.scrollTop = box.scrollHeight - fromBottom;
  if (oldest === 0) stopDrawing();
}

function drawWhenIdle() {
  idleTimer = setTimeout(() => {
    drawOlder(screensBefore(drawnSession, oldest));
    if (oldest > 0) drawWhenIdle();
  }, IDLE_MS);
}

// The first drawn row coming near the view asks for the rows above it.
function watchTop(box) {
  topWatch = new IntersectionObserver(
    (entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      drawOlder(screensBefore(drawnSession, oldest));
      topWatch?.disconnect();
      if (oldest > 0) topWatch?.observe(rows[oldest]);
    },
    { root: box, rootMargin: '600px 0px 0px 0px' },
  );
  topWatch.observe(rows[oldest]);
}

// Draws `session`'s messages into the emptied flow, from the end.
export function drawHistory(box, session) {
  stopDrawing();
  rows = [];
  drawnSession = session;
  const count = session.messages.length;
  oldest = screensBefore(session, count);
  box.appendChild(rowsFor(session, oldest, count));
  // At the end now, so the rows above are asked for only when the user scrolls up to them.
  box.scrollTop = box.scrollHeight;
  if (oldest === 0) return;
  watchTop(box);
  drawWhenIdle();
}

// The drawn row of the message at `position`, drawing the older rows down to it first.
export function historyRow(position) {
  if (position < oldest) drawOlder(Math.max(0, position));
  return rows[position] ?? null;
}

// The flow no longer shows a history (the welcome line, or nothing).
export function clearHistory() {
  stopDrawing();
  rows = [];
  drawnSession = null;
  oldest = 0;
}

// A message row that is only on screen now, live (a turn's user message and reply), joins the
// drawn rows, so a jump or a pager finds it.
export function noteLiveRow(position, row) {
  if (drawnSession) rows[position] = row;
}

// How long a message the user jumped to stays marked.
const TARGET_MARK_MS = 2500;

// Brings a message's row into view and marks it for a moment.
export function revealMessage(row) {
  if (!row) return;
  keepScroll();
  row.scrollIntoView({ block: 'center' });
  row.classList.add('message-target');
  setTimeout(() => row.classList.remove('message-target'), TARGET_MARK_MS);
}

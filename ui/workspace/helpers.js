// Element and format helpers shared by every feature: values, elements by id, badges, relative
// times, status classes, short numbers and summaries. No state.
import { isSet } from '../api.js';

// Object.hasOwn is newer than the oldest web view the page runs on.
export const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// A value is given when it is neither absent nor null nor the empty text.
export const hasValue = (v) => v !== undefined && v !== null && String(v) !== '';

export const textOf = (v) => (v === undefined || v === null ? '' : String(v));

// The first value that is set, as text ('' when none is).
export const firstText = (...values) => textOf(values.find(isSet));

export const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

export const nowIso = () => new Date().toISOString();

// Work on a long text (plan search, storage, the post to the service) runs in a task of its own
// so the page keeps drawing frames in between.
export const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

export const $ = (id) => document.getElementById(id);

// Says `text` politely through the page's announcer (a finished reply, a stop, a copy, a job's
// end).
export function announce(text) {
  const region = $('announcer');
  if (region) region.textContent = String(text);
}

// An object address that holds media in memory is revoked once its player lets it go.
export function releaseMediaUrl(url) {
  if (typeof url === 'string' && url.startsWith('blob:')) URL.revokeObjectURL(url);
}

// Characters that turn the direction of the text after them (overrides, embeddings, isolates,
// marks). Service text that holds them is kept in an isolate of its own, so it cannot turn around
// what follows it, a link's real address included.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) {
    node.textContent = String(text);
    if (BIDI_CONTROLS.test(node.textContent)) node.style.unicodeBidi = 'isolate';
  }
  return node;
}

// A run of service text inside other text: a text node, or a <bdi> when it holds direction
// controls.
export function textRun(text) {
  if (!BIDI_CONTROLS.test(text)) return document.createTextNode(text);
  const run = document.createElement('bdi');
  run.textContent = text;
  return run;
}

export function badge(text, extraClass) {
  return el('span', extraClass ? `badge ${extraClass}` : 'badge', text);
}

export function relTime(iso) {
  return relTimeAt(iso, Date.now()).text;
}

// The relative time of `iso` seen at `now`, and the moment that text next changes, so a view that
// keeps it can tell when to write it again.
export function relTimeAt(iso, now) {
  if (iso === undefined || iso === null || iso === '') return { text: '—', until: Infinity };
  const then = new Date(iso).getTime();
  if (Number.isNaN(then)) return { text: String(iso).slice(0, 16), until: Infinity };
  const min = Math.floor((now - then) / 60000);
  if (min < 1) return { text: '刚刚', until: then + 60000 };
  if (min < 60) return { text: `${min} 分钟前`, until: then + (min + 1) * 60000 };
  const hr = Math.floor(min / 60);
  if (hr < 24) return { text: `${hr} 小时前`, until: then + (hr + 1) * 3600000 };
  const day = Math.floor(hr / 24);
  if (day < 30) return { text: `${day} 天前`, until: then + (day + 1) * 86400000 };
  return { text: new Date(then).toLocaleDateString(), until: Infinity };
}

export function statusBadgeClass(status) {
  switch (status) {
    case 'active':
    case 'running':
      return 'st-active';
    case 'complete':
      return 'st-complete';
    case 'failed':
      return 'st-failed';
    case 'waiting':
    case 'blocked':
      return 'st-waiting';
    default:
      return 'st-unknown';
  }
}

export function fmtTokens(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '?';
  if (v >= 1000) return `${(v / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  return String(v);
}

export function summarize(v, maxLen) {
  if (v === null || v === undefined) return '—';
  let text;
  if (typeof v === 'string') text = v;
  else {
    try {
      text = JSON.stringify(v, null, 2);
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') text = String(v);
  }
  const limit = maxLen || 400;
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

// A key pressed while an input method composes belongs to the composition, not to the page.
export const isComposing = (e) => e.isComposing || e.keyCode === 229;

const ACTIVATING_KEYS = ['Enter', ' '];

// A clickable element that is not a button works as one from the keyboard: it takes the focus,
// is announced as a button, and Enter or Space clicks it.
export function actAsButton(node) {
  node.setAttribute('role', 'button');
  node.tabIndex = 0;
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || !ACTIVATING_KEYS.includes(e.key) || isComposing(e)) return;
    e.preventDefault();
    node.click();
  });
  return node;
}

// Controls drawn anew (list and tree rows) carry a focus key, so the focus, or a dialog's way back
// to its opener, can find the control drawn in the old one's place.
export function controlByFocusKey(root, key) {
  for (const node of root.querySelectorAll('[data-focus-key]'))
    if (node.dataset.focusKey === key) return node;
  return null;
}

// Around a redraw of `box`: the focus key of the control inside it that has the focus, taken
// before, and the focus given to the control drawn with that key, after.
export function focusKeyIn(box) {
  const active = document.activeElement;
  return box.contains(active) ? active.dataset.focusKey : undefined;
}

export function refocus(box, key) {
  if (key !== undefined && !box.contains(document.activeElement))
    controlByFocusKey(box, key)?.focus();
}

// A download of `blob` under `fileName`, started from the page; its address is let go once the
// download had time to take it.
const DOWNLOAD_URL_LIFE_MS = 5000;

export function offerDownload(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const link = el('a');
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFE_MS);
}

// What a box shows, replaced by one node (a loading line, a result, a failure).
export function showIn(box, node) {
  if (!box) return;
  box.textContent = '';
  box.appendChild(node);
}

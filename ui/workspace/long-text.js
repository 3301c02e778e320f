// Bounds on what one reply's text may cost to draw. A line longer than LONG_LINE_CHARS (a minified
// file, a base64 blob, a long JSON line) is folded as "长行 ({n} 字符)": laying out one unbroken
// run of that size keeps the page from drawing for seconds. Its button shows it, drawn a piece per
// frame. No state.
import { el } from './helpers.js';

export const LONG_LINE_CHARS = 10000;
// What one frame adds to a folded text being shown.
const PIECE_CHARS = 16384;

export const longLineLabel = (chars) => `长行 (${chars} 字符)`;

// Appends `text` to `host` a piece per frame, each piece a box of its own, so no frame lays out
// more than a piece (one growing run of text would be laid out again whole at every piece).
export function showInPieces(host, text) {
  let at = 0;
  const next = () => {
    // A piece ends at a line break where one is near its end, so lines stay whole.
    let end = Math.min(text.length, at + PIECE_CHARS);
    const nl = end < text.length ? text.lastIndexOf('\n', end) : -1;
    if (nl >= at + PIECE_CHARS / 2) end = nl + 1;
    host.appendChild(el('span', 'text-piece', text.slice(at, end)));
    at = end;
    if (at < text.length) requestAnimationFrame(next);
  };
  next();
}

// A folded long line: a button that names it and, once pressed, the line itself.
export function foldedLine(line) {
  const box = el('span', 'long-line');
  box.setAttribute('data-md-chrome', '');
  const button = el('button', 'long-line-toggle', longLineLabel(line.length));
  button.type = 'button';
  button.title = '显示这一行';
  button.setAttribute('aria-expanded', 'false');
  button.addEventListener('click', () => {
    button.remove();
    const shown = el('span', 'long-line-text');
    box.appendChild(shown);
    showInPieces(shown, line);
  });
  box.appendChild(button);
  return box;
}

// Whether `text` holds a line longer than the bound.
function hasLongLine(text) {
  if (text.length <= LONG_LINE_CHARS) return false;
  let start = 0;
  for (let nl = text.indexOf('\n'); ; nl = text.indexOf('\n', start)) {
    const end = nl < 0 ? text.length : nl;
    if (end - start > LONG_LINE_CHARS) return true;
    if (nl < 0) return false;
    start = nl + 1;
  }
}

// `text` as nodes: its lines as text, each long one folded. Gives a text node when none is long.
export function foldedText(text, makeText = (s) => document.createTextNode(s)) {
  if (!hasLongLine(text)) return makeText(text);
  const fragment = document.createDocumentFragment();
  let start = 0;
  while (start <= text.length) {
    const nl = text.indexOf('\n', start);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(start, end);
    fragment.appendChild(line.length > LONG_LINE_CHARS ? foldedLine(line) : makeText(line));
    if (nl < 0) break;
    fragment.appendChild(document.createTextNode('\n'));
    start = nl + 1;
  }
  return fragment;
}

// Plain text that streams in frame by frame (the thinking panel, the tail of a reply). Each view
// owns its own text; no module state.
import { el } from './helpers.js';
import { requestFrame, dropFrameJob } from './frames.js';
import { LONG_LINE_CHARS, foldedLine, longLineLabel } from './long-text.js';

// Text that grows piece by piece inside `host`, whose textContent is the whole text but for long
// lines (below).
// New text goes into a small open tail; once the tail holds a few KB it is closed at a line break
// and becomes a block of whole lines that is never touched again, so neither the copy of a text
// node nor the layout of a piece grows with the length of the text. Closed blocks end with their
// line break, so they break lines exactly where the text does; the open tail stays inline so the
// cursor after it sits where it would sit after the text. A line that grows past the long-line
// bound is not laid out while it streams: a label counts its characters, and once the line ends
// (or the text is flushed) the label becomes the folded line, shown on request.
const BLOCK_CHARS = 2048;
const NODE_CHARS = 4096;
// Closed blocks are grouped this many to a box the engine may skip laying out off screen, so a
// new block does not lay out all the earlier ones again.
const CHUNK_BLOCKS = 32;

export function createTextView(host, onFlush) {
  let text = '';
  let pending = '';
  let rebuild = false;
  let tail = null;
  let tailLen = 0;
  let node = null;
  let chunk = null;
  // Where the line being written starts in `text`, what of it is drawn, and its label once long.
  let lineStart = 0;
  let written = 0;
  let longLabel = null;

  function addText(s) {
    if (!tail) {
      tail = document.createElement('span');
      host.appendChild(tail);
      tailLen = 0;
      node = null;
    }
    if (!node || node.length + s.length > NODE_CHARS) {
      node = document.createTextNode(s);
      tail.appendChild(node);
    } else node.appendData(s);
    tailLen += s.length;
  }

  // The tail becomes a closed block, moved into the last box of closed blocks.
  function closeBlock() {
    tail.style.display = 'block';
    if (!chunk || chunk.childNodes.length >= CHUNK_BLOCKS) {
      chunk?.classList.add('text-chunk-full');
      chunk = el('span', 'text-chunk');
      host.insertBefore(chunk, tail);
    }
    chunk.appendChild(tail);
    tail = null;
  }

  // The long line so far as its folded form, in place of its label.
  function foldLongLine(end) {
    longLabel.replaceWith(foldedLine(text.slice(lineStart, end)));
    longLabel = null;
    node = null;
  }

  // Text of the current line: drawn while it is short, counted once it is long.
  function addLineText(s) {
    if (longLabel) {
      longLabel.textContent = longLineLabel(written + s.length);
    } else if (written + s.length > LONG_LINE_CHARS) {
      addText('');
      longLabel = el('span', 'long-line', longLineLabel(written + s.length));
      tail.appendChild(longLabel);
      node = null;
    } else addText(s);
    written += s.length;
  }

  // `s` is the text after `at` in `text`.
  function write(s, at) {
    let i = 0;
    while (i < s.length) {
      const nl = s.indexOf('\n', i);
      if (nl < 0) {
        addLineText(s.slice(i));
        return;
      }
      addLineText(s.slice(i, nl));
      if (longLabel) foldLongLine(at + nl);
      addText('\n');
      lineStart = at + nl + 1;
      written = 0;
      if (tailLen >= BLOCK_CHARS) closeBlock();
      i = nl + 1;
    }
  }

  function sync() {
    if (rebuild) {
      host.textContent = '';
      tail = null;
      node = null;
      chunk = null;
      longLabel = null;
      lineStart = 0;
      written = 0;
      rebuild = false;
      pending = text;
    }
    if (pending) {
      const s = pending;
      pending = '';
      write(s, text.length - s.length);
    }
    onFlush?.();
  }

  return {
    get text() {
      return text;
    },
    append(chunk) {
      text += chunk;
      pending += chunk;
      requestFrame(sync);
    },
    set(next) {
      next = String(next);
      if (next === text) return;
      if (!rebuild && next.startsWith(text)) pending += next.slice(text.length);
      else rebuild = true;
      text = next;
      requestFrame(sync);
    },
    flush() {
      dropFrameJob(sync);
      sync();
      if (longLabel) foldLongLine(text.length);
    },
  };
}

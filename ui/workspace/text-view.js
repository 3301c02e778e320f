// Plain text that streams in frame by frame (the thinking panel, the tail of a reply). Each view
// owns its own text; no module state.
import { requestFrame, dropFrameJob } from './frames.js';

// Text that grows piece by piece inside `host`, whose textContent is always the whole text.
// New text goes into a small open tail; once the tail holds a few KB it is closed at a line break
// and becomes a block of whole lines that is never touched again, so neither the copy of a text
// node nor the layout of a piece grows with the length of the text. Closed blocks end with their
// line break, so they break lines exactly where the text does; the open tail stays inline so the
// cursor after it sits where it would sit after the text.
const BLOCK_CHARS = 2048;
const NODE_CHARS = 4096;

export function createTextView(host, onFlush) {
  let text = '';
  let pending = '';
  let rebuild = false;
  let tail = null;
  let tailLen = 0;
  let node = null;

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

  function write(s) {
    let i = 0;
    while (i < s.length) {
      const nl = s.indexOf('\n', i + Math.max(0, BLOCK_CHARS - tailLen - 1));
      if (nl < 0) {
        addText(s.slice(i));
        return;
      }
      addText(s.slice(i, nl + 1));
      tail.style.display = 'block';
      tail = null;
      i = nl + 1;
    }
  }

  function sync() {
    if (rebuild) {
      host.textContent = '';
      tail = null;
      node = null;
      rebuild = false;
      pending = text;
    }
    if (pending) {
      const s = pending;
      pending = '';
      write(s);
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
    },
  };
}

// A reply drawn as Markdown while it streams, frame by frame. Each view owns its own text; no
// module state.
import { el } from './helpers.js';
import { requestFrame, dropFrameJob, scrollChat } from './frames.js';
import { createTextView } from './text-view.js';
import {
  ELEMENT_BUDGET,
  addToChunks,
  blockIsOpen,
  lineBreaks,
  normalizeSource,
  parseBlocks,
  renderTokens,
  restFold,
  sourceFromLine,
  topLevelBlocks,
} from './markdown.js';

// A reply drawn as Markdown while it streams. Blocks that no more text can change are parsed and
// drawn once, in the frame after they close; the open block and the line being written stay
// plain text in a tail (a text view) below them. `end` draws the rest when the reply is over.
// Where the open block is long, it is looked at again only after it has grown by an eighth, so
// the parsing of a long list or code block adds up to a few times its length, not its square; a
// line that may close a fenced code block is looked at at once, so a long block is drawn as code
// in the frame after its fence.
const LOOK_AGAIN = 8;
const FENCE_CLOSER = /(?:^|\n) {0,3}(?:`{3,}|~{3,})[ \t]*\n/;
// A stream faster than the page draws leaves a backlog of whole lines. A frame parses and draws at
// most about this much of it; the tail shows nothing meanwhile (the backlog would be laid out as
// plain text only to be drawn again a frame later) and the rest follows frame by frame, after the
// reply's end too.
const BATCH_CHARS = 16384;

export function createReplyView(host) {
  let text = ''; // the reply as received
  let open = ''; // what is not drawn yet, line breaks made plain as the parser reads them
  let heldCr = false; // a chunk ended in "\r": its "\n" may follow
  let lineEnd = 0; // in `open`: the end of its last whole line
  let lookedAt = 0; // in `open`: lineEnd at the last look for closed blocks
  let fenceClosed = false; // a line since that look may have closed a fenced code block
  let backlog = false; // whole lines wait beyond the last frame's batch; the tail is empty
  let refs = {}; // link reference definitions in the drawn part
  let drawnParts = []; // drawn runs that hold a "[": nodes, source, the references they saw
  // The elements the reply may still make, and what it holds past them (shown as its text).
  let budget = { elements: ELEMENT_BUDGET };
  let rest = null;
  let chunk = null; // the box the next drawn blocks go into
  let ended = false;
  let tailShown = false; // the tail shows text (blank lines before the open block are left out)
  const tailHost = el('span', 'md-tail');
  host.appendChild(tailHost);
  const tail = createTextView(tailHost);

  const refsKey = (r) => Object.keys(r).sort().join('\n');

  function plain(chunk) {
    let s = (heldCr ? '\r' : '') + chunk;
    heldCr = s.endsWith('\r');
    if (heldCr) s = s.slice(0, -1);
    return normalizeSource(s);
  }

  function showInTail(s) {
    if (!tailShown) s = s.replace(/^\n+/, '');
    if (!s) return;
    tailShown = true;
    tail.append(s);
  }

  function draw(tokens, to, source, env) {
    if (rest !== null) {
      rest += source;
      return;
    }
    const fragment = renderTokens(to < tokens.length ? tokens.slice(0, to) : tokens, env, budget);
    if (budget.cutLine !== undefined) rest = sourceFromLine(source, budget.cutLine);
    const nodes = [...fragment.childNodes];
    chunk = addToChunks(host, nodes, chunk, tailHost);
    if (nodes.length && source.includes('['))
      drawnParts.push({ nodes, source, key: refsKey(env.references) });
  }

  // The references defined in a drawn run, so that later runs resolve them.
  function keepReferences(source, env) {
    if (refsKey(env.references) === refsKey(refs)) return;
    const own = { references: { ...refs } };
    parseBlocks(source, own);
    refs = own.references;
  }

  function showOpenInTail() {
    tailShown = false;
    tail.set('');
    showInTail(open);
    tail.flush();
  }

  // Past the element budget the reply is no longer parsed: its whole lines join the rest.
  function moveLinesToRest() {
    rest += open.slice(0, lineEnd);
    open = open.slice(lineEnd);
    lineEnd = 0;
    lookedAt = 0;
    backlog = false;
    showOpenInTail();
  }

  // Draws the closed blocks among the first `end` characters of `open` (whole lines) and takes
  // them out of it; says whether there were any. Short of all the lines received (`whole` false),
  // the last block may go on past `end` and is left open.
  function drawClosedBlocks(end, whole) {
    const part = open.slice(0, end);
    const env = { references: { ...refs } };
    const tokens = parseBlocks(part, env);
    const blocks = topLevelBlocks(tokens);
    let closed = blocks.length - 1;
    if (whole && closed >= 0 && !blockIsOpen(tokens, blocks[closed], lineBreaks(part))) closed++;
    if (closed <= 0) return false;
    const upto = closed < blocks.length ? blocks[closed].map[0] : blocks[closed - 1].map[1];
    const source = part.slice(0, offsetOfLine(part, upto));
    draw(tokens, blocks[closed - 1].to, source, env);
    keepReferences(source, env);
    open = open.slice(source.length);
    lineEnd -= source.length;
    return true;
  }

  // The end of the whole lines one frame looks at.
  function batchEnd() {
    if (lineEnd <= BATCH_CHARS) return lineEnd;
    const cut = open.lastIndexOf('\n', BATCH_CHARS - 1) + 1;
    return cut > 0 ? cut : lineEnd;
  }

  // One batch of the backlog drawn; says whether more of it waits.
  function drawBatch() {
    const end = batchEnd();
    const more = end < lineEnd && drawClosedBlocks(end, false);
    if (more && !backlog) {
      tailShown = false;
      tail.set('');
      tail.flush();
    }
    backlog = more;
    return more;
  }

  // Draws the closed blocks at the start of `open` and leaves the rest in the tail.
  function lookForClosedBlocks() {
    if (rest !== null && lineEnd) return moveLinesToRest();
    if (!lineEnd) return;
    if (!backlog && !fenceClosed && (lineEnd - lookedAt) * LOOK_AGAIN < lineEnd) return;
    const wasBacklog = backlog;
    if (drawBatch()) return requestFrame(sync);
    lookedAt = lineEnd;
    fenceClosed = false;
    if (drawClosedBlocks(lineEnd, true) || wasBacklog) {
      lookedAt = lineEnd;
      showOpenInTail();
    }
  }

  function sync() {
    if (!ended) lookForClosedBlocks();
  }

  // A reference defined after a drawn run that used its label: that run is drawn again.
  function redrawForReferences() {
    const key = refsKey(refs);
    for (const part of drawnParts) {
      if (part.key === key) continue;
      const env = { references: { ...refs } };
      const fragment = renderTokens(parseBlocks(part.source, env), env);
      const nodes = [...fragment.childNodes];
      part.nodes[0].before(fragment);
      for (const node of part.nodes) node.remove();
      part.nodes = nodes;
      part.key = key;
    }
  }

  // The reply is over: a backlog is drawn frame by frame before the rest.
  function drawRestSoon() {
    if (rest === null && drawBatch()) requestFrame(drawRestSoon);
    else drawRest();
  }

  function drawRest() {
    backlog = false;
    if (heldCr) open += '\n';
    heldCr = false;
    const env = { references: { ...refs } };
    const tokens = parseBlocks(open, env);
    draw(tokens, tokens.length, open, env);
    refs = env.references;
    open = '';
    lineEnd = 0;
    tailHost.remove();
    if (rest !== null) host.appendChild(restFold(rest));
    redrawForReferences();
    scrollChat();
  }

  function append(chunk) {
    if (!chunk) return;
    text += chunk;
    const s = plain(chunk);
    const nl = s.lastIndexOf('\n');
    const lastLineEnd = lineEnd;
    if (nl >= 0) lineEnd = open.length + nl + 1;
    open += s;
    // The lines this piece completed, with the line break before them.
    if (
      lineEnd > lastLineEnd &&
      FENCE_CLOSER.test(open.slice(Math.max(lastLineEnd - 1, 0), lineEnd))
    )
      fenceClosed = true;
    requestFrame(sync);
    if (!backlog) showInTail(s);
  }

  function restart(next) {
    text = '';
    open = '';
    heldCr = false;
    lineEnd = 0;
    lookedAt = 0;
    fenceClosed = false;
    backlog = false;
    dropFrameJob(drawRestSoon);
    refs = {};
    drawnParts = [];
    budget = { elements: ELEMENT_BUDGET };
    rest = null;
    chunk = null;
    host.textContent = '';
    tailShown = false;
    tail.set('');
    tail.flush();
    host.appendChild(tailHost);
    append(next);
  }

  return {
    get text() {
      return text;
    },
    append,
    set(next) {
      next = String(next);
      if (next === text) return;
      const wasEnded = ended;
      if (!ended && next.startsWith(text)) append(next.slice(text.length));
      else {
        ended = false;
        restart(next);
      }
      if (wasEnded) this.end();
    },
    flush() {
      dropFrameJob(sync);
      sync();
      tail.flush();
    },
    // The reply is over: everything left is drawn as Markdown.
    end() {
      if (ended) return;
      ended = true;
      dropFrameJob(sync);
      drawRestSoon();
    },
  };
}

function offsetOfLine(s, line) {
  let at = 0;
  for (let i = 0; i < line; i++) at = s.indexOf('\n', at) + 1;
  return at;
}

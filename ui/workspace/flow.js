// The message flow's blocks: bubbles, the thinking panel, tool cards, the plan card and the done
// row, and the text views that draw streamed text frame by frame. Owns the frame queue
// (frameJobs, frameHandle, scrollWanted).
import { tokenCount } from '../api.js';
import { $, el, badge, hasValue, summarize, actAsButton } from './helpers.js';
import { logToolCall } from './context-panel.js';
import { announceBehindDialog } from './status-line.js';
import {
  blockIsOpen,
  lineBreaks,
  normalizeSource,
  parseBlocks,
  renderTokens,
  topLevelBlocks,
} from './markdown.js';

// Writes that come faster than the screen refreshes (reply and thinking text, the scroll to the
// bottom) wait for the next animation frame and are done together there.
const frameJobs = new Set();
let frameHandle = 0;
let scrollWanted = false;

function requestFrame(job) {
  if (job) frameJobs.add(job);
  if (!frameHandle) frameHandle = requestAnimationFrame(runFrame);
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
      frameJobs.delete(sync);
      sync();
    },
  };
}

// A reply drawn as Markdown while it streams. Blocks that no more text can change are parsed and
// drawn once, in the frame after they close; the open block and the line being written stay
// plain text in a tail (a text view) below them. `end` draws the rest when the reply is over.
// Where the open block is long, it is looked at again only after it has grown by an eighth, so
// the parsing of a long list or code block adds up to a few times its length, not its square; a
// line that may close a fenced code block is looked at at once, so a long block is drawn as code
// in the frame after its fence.
const LOOK_AGAIN = 8;
const FENCE_CLOSER = /(?:^|\n) {0,3}(?:`{3,}|~{3,})[ \t]*\n/;

export function createReplyView(host) {
  let text = ''; // the reply as received
  let open = ''; // what is not drawn yet, line breaks made plain as the parser reads them
  let heldCr = false; // a chunk ended in "\r": its "\n" may follow
  let lineEnd = 0; // in `open`: the end of its last whole line
  let lookedAt = 0; // in `open`: lineEnd at the last look for closed blocks
  let fenceClosed = false; // a line since that look may have closed a fenced code block
  let refs = {}; // link reference definitions in the drawn part
  let drawnParts = []; // drawn runs that hold a "[": nodes, source, the references they saw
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
    const fragment = renderTokens(to < tokens.length ? tokens.slice(0, to) : tokens, env);
    const nodes = [...fragment.childNodes];
    host.insertBefore(fragment, tailHost);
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

  // Draws the closed blocks at the start of `open` and leaves the rest in the tail.
  function lookForClosedBlocks() {
    if (!lineEnd || (!fenceClosed && (lineEnd - lookedAt) * LOOK_AGAIN < lineEnd)) return;
    lookedAt = lineEnd;
    fenceClosed = false;
    const part = open.slice(0, lineEnd);
    const env = { references: { ...refs } };
    const tokens = parseBlocks(part, env);
    const blocks = topLevelBlocks(tokens);
    let closed = blocks.length - 1;
    if (closed >= 0 && !blockIsOpen(tokens, blocks[closed], lineBreaks(part))) closed++;
    if (closed <= 0) return;
    const upto = closed < blocks.length ? blocks[closed].map[0] : blocks[closed - 1].map[1];
    const source = part.slice(0, offsetOfLine(part, upto));
    draw(tokens, blocks[closed - 1].to, source, env);
    keepReferences(source, env);
    open = open.slice(source.length);
    lineEnd -= source.length;
    lookedAt = lineEnd;
    tailShown = false;
    tail.set('');
    showInTail(open);
    tail.flush();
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

  function drawRest() {
    if (heldCr) open += '\n';
    heldCr = false;
    const env = { references: { ...refs } };
    const tokens = parseBlocks(open, env);
    draw(tokens, tokens.length, open, env);
    refs = env.references;
    open = '';
    lineEnd = 0;
    tailHost.remove();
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
    showInTail(s);
  }

  function restart(next) {
    text = '';
    open = '';
    heldCr = false;
    lineEnd = 0;
    lookedAt = 0;
    fenceClosed = false;
    refs = {};
    drawnParts = [];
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
      frameJobs.delete(sync);
      sync();
      tail.flush();
    },
    // The reply is over: everything left is drawn as Markdown.
    end() {
      if (ended) return;
      ended = true;
      frameJobs.delete(sync);
      drawRest();
    },
  };
}

function offsetOfLine(s, line) {
  let at = 0;
  for (let i = 0; i < line; i++) at = s.indexOf('\n', at) + 1;
  return at;
}

export function appendUserBubble(text) {
  const row = el('div', 'msg-user');
  row.appendChild(el('div', 'bubble user', text));
  $('chat-box')?.appendChild(row);
  scrollChat();
}

export function createAssistantWrap() {
  const wrap = el('div', 'assistant-wrap');
  $('chat-box')?.appendChild(wrap);
  scrollChat();
  return wrap;
}

export function createThinkPanel(wrap) {
  const panel = el('div', 'think-panel open');
  const head = actAsButton(el('div', 'think-head'));
  const caret = el('span', 'think-caret', '▾');
  caret.setAttribute('aria-hidden', 'true');
  const title = el('span', 'think-title', '思考中…');
  const count = el('span', 'think-count');
  head.append(caret, title, count);
  const body = el('div', 'think-body');
  panel.append(head, body);
  wrap.appendChild(panel);
  head.setAttribute('aria-expanded', 'true');

  let chars = 0;
  let opened = false;
  const showBody = (on) => {
    body.hidden = !on;
    caret.textContent = on ? '▾' : '▸';
    head.setAttribute('aria-expanded', String(on));
    panel.classList.toggle('open', on);
  };
  const view = createTextView(body, () => {
    count.textContent = view.text ? `· ${chars} 字` : '';
  });
  const visibleChars = (s) => s.replace(/\s/g, '').length;
  head.addEventListener('click', () => showBody(body.hidden));

  return {
    el: panel,
    add(chunk) {
      if (typeof chunk !== 'string' || !chunk) return;
      view.append(chunk);
      chars += visibleChars(chunk);
      if (!opened) {
        opened = true;
        showBody(true);
      }
    },
    finish(thinking) {
      if (typeof thinking === 'string' && thinking !== view.text) {
        view.set(thinking);
        chars = visibleChars(thinking);
      }
      view.flush();
      if (view.text) {
        title.textContent = '思考过程';
        showBody(true);
      } else panel.remove();
    },
    flush: () => view.flush(),
  };
}

export function getToolHolder(wrap) {
  for (const child of wrap.children) {
    if (child.tagName === 'DIV' && child.classList.contains('tool-cards')) return child;
  }
  const holder = el('div', 'tool-cards');
  wrap.insertBefore(holder, wrap.firstChild);
  return holder;
}

function setToolStatus(statusEl, status) {
  statusEl.textContent = '';
  if (status === 'running' || status === undefined || status === null || status === '') {
    statusEl.className = 'tool-status running';
    statusEl.append(el('span', 'spinner'), el('span', 'st-text', '运行中'));
  } else if (status === 'error') {
    statusEl.className = 'tool-status err';
    statusEl.append(el('span', 'st-dot err'), el('span', 'st-text', '失败'));
  } else {
    statusEl.className = 'tool-status ok';
    statusEl.append(el('span', 'st-dot ok'), el('span', 'st-text', '完成'));
  }
}

export function buildToolCard(call) {
  const root = el('div', 'tool-card');
  const head = el('div', 'tool-head');
  const name = el('span', 'tool-name', call?.name || 'tool');
  const status = el('span', 'tool-status');
  head.append(el('span', 'tool-icon', '🔧'), name, status);
  const input = el('div', 'tool-input', `参数: ${summarize(call?.input, 300)}`);
  const result = el('div', 'tool-result');
  result.hidden = true;
  root.append(head, input, result);
  setToolStatus(status, call?.status);

  return {
    root,
    update(next) {
      if (next?.name) name.textContent = String(next.name);
      if (next && next.input !== null && next.input !== undefined)
        input.textContent = `参数: ${summarize(next.input, 300)}`;
      setToolStatus(status, next?.status);
    },
    setResult(output, resultStatus) {
      result.textContent = '';
      const title = actAsButton(el('div', 'tool-result-title'));
      const caret = el('span', 'tr-caret', '▸');
      caret.setAttribute('aria-hidden', 'true');
      title.append(caret, el('span', 'tr-label', '结果(点击展开)'));
      title.setAttribute('aria-expanded', 'false');
      const body = el('pre', 'tool-result-body', summarize(output, 4000));
      body.hidden = true;
      title.addEventListener('click', () => {
        body.hidden = !body.hidden;
        caret.textContent = body.hidden ? '▸' : '▾';
        title.setAttribute('aria-expanded', String(!body.hidden));
      });
      result.append(title, body);
      result.hidden = false;
      setToolStatus(status, resultStatus === 'error' ? 'error' : 'complete');
    },
  };
}

const toolKey = (call) => (call?.id !== undefined && call?.id !== null ? call.id : call?.name);

// A result that came before its call is kept under the call's key; the card of a later call
// with that key then shows it at once.
export function addToolCard(wrap, map, call) {
  const key = toolKey(call);
  let card = map.get(key);
  let early = null;
  if (!card || card.early) {
    early = card?.early || null;
    card = buildToolCard(call);
    map.set(key, card);
    getToolHolder(wrap).appendChild(card.root);
  }
  card.update(call);
  if (early) card.setResult(early.output, early.status);
  scrollChat();
  return card;
}

export function resolveToolCard(map, result) {
  const id = result?.id;
  const card = id !== undefined && id !== null ? map.get(id) : undefined;
  if (card && !card.early) card.setResult(result.output, result.status);
  else if (id !== undefined && id !== null)
    map.set(id, { early: { output: result.output, status: result.status } });
  logToolCall(
    id !== undefined && id !== null ? id : '?',
    result?.status || 'complete',
    result?.output,
  );
}

export function renderPlanCard(wrap, steps) {
  const card = el('div', 'plan-card');
  const head = el('div', 'plan-head');
  head.append(el('span', 'plan-icon', '📋'), el('span', 'plan-title', `计划 · ${steps.length} 步`));
  const list = el('div', 'plan-steps');
  steps.forEach((step, i) => {
    const row = el('label', 'plan-step');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = step?.status === 'done' || step?.status === 'complete';
    row.classList.toggle('done', box.checked);
    box.addEventListener('change', () => row.classList.toggle('done', box.checked));
    row.append(
      box,
      el('span', 'plan-idx', String(i + 1).padStart(2, '0')),
      el('span', 'plan-step-title', step?.title ?? ''),
    );
    list.appendChild(row);
  });
  card.append(head, list);
  wrap.appendChild(card);
  return card;
}

export function appendDoneInfo(wrap, info) {
  const row = el('div', 'chat-meta done-row');
  const i = info || {};
  if (hasValue(i.routeName))
    row.appendChild(
      badge(`档位 ${i.routeName}${hasValue(i.routeTier) ? ` · ${i.routeTier}` : ''}`, 'bd-kind'),
    );
  if (hasValue(i.evidence)) row.appendChild(badge(`证据 ${i.evidence}`, 'bd-muted'));
  const extras = [];
  if (hasValue(i.model)) extras.push(`模型 ${i.model}`);
  if (hasValue(i.engine)) extras.push(String(i.engine));
  const tokens = tokenCount(i.usage);
  if (tokens !== 0) extras.push(`${tokens} tokens`);
  if (extras.length) row.appendChild(el('span', 'done-extra', extras.join(' · ')));
  wrap.appendChild(row);
  return row;
}

export function appendMetaToBox(text) {
  const line = el('div', 'chat-meta', text);
  $('chat-box')?.appendChild(line);
  scrollChat();
  return line;
}

export function appendMetaToWrap(wrap, text, scroll = true) {
  const line = el('div', 'chat-meta', text);
  wrap.appendChild(line);
  if (scroll) scrollChat();
  return line;
}

// The error bubble is an alert: screen readers say it at once.
export function appendErrorRow(text) {
  const row = el('div', 'msg-user');
  const bubble = el('div', 'bubble error', text);
  bubble.setAttribute('role', 'alert');
  row.appendChild(bubble);
  const box = $('chat-box');
  if (!box) return;
  box.appendChild(row);
  announceBehindDialog(box, text);
}

// Replies drawn as Markdown: markdown-it reads the text and this module builds the DOM from its
// tokens, so reply text only ever reaches the page as text nodes and plain attributes. Code
// blocks are drawn by code-block.js; formulas are found by the rules of formulas.js and drawn
// there. No state beyond the configured parser.
import markdownit from '../vendor/markdown-it.js';
import { el, hasOwn, textRun } from './helpers.js';
import { codeBlock } from './code-block.js';
import { addFormulaRules, formulaNode } from './formulas.js';
import { foldedText, showInPieces } from './long-text.js';

// Containers nested deeper than this (about 16 lists or 32 quotes) are shown as their text: the
// parser recurses once per level, and the page lays out every level.
const BLOCK_DEPTH = 32;
// Emphasis, links and the like nest at most this deep; deeper marks stay text.
const INLINE_DEPTH = 40;
// Elements nest at most this deep; emphasis is paired after the parser's own depth limit, so a
// run of ten thousand "*" would otherwise nest as deep. Deeper marks add no element.
const ELEMENT_DEPTH = BLOCK_DEPTH + INLINE_DEPTH;
// A paragraph, heading or table cell longer than this is shown as its text: the parser's cost on
// mark-dense text grows faster than the text, and nobody reads such a block as formatted prose.
const INLINE_CHARS = 65536;
// The elements one reply may make; past them its rest is shown as text (a flood of tiny blocks
// would otherwise take the page's memory).
export const ELEMENT_BUDGET = 20000;
// Nesting past the bound shows as text; this much of it or more waits behind 显示全部.
const REST_TEXT_CHARS = 32768;
// Drawn blocks are grouped this many to a box, which the engine may skip laying out while it is
// off screen: appending to one long run of siblings would lay out all of them again.
const CHUNK_NODES = 64;

// Raw HTML in a reply stays text: the parser reads none.
const md = markdownit('default', {
  html: false,
  linkify: false,
  typographer: false,
  maxNesting: INLINE_DEPTH,
});

addFormulaRules(md);

md.block.ruler.before('table', 'depth_cap', (state, startLine, endLine, silent) => {
  if (state.level < BLOCK_DEPTH || silent) return false;
  const token = state.push('md_rest', '', 0);
  token.content = state.getLines(startLine, endLine, state.blkIndent, false);
  token.map = [startLine, endLine];
  token.block = true;
  state.line = endLine;
  return true;
});

// The parser's own clean-up of the input (its "normalize" step), for text that is parsed in parts.
export const normalizeSource = (text) => text.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD');

// Block tokens of `src` (normalised, ending with a line break or complete); inline content is
// parsed only when drawn. Link reference definitions go into env.references.
export function parseBlocks(src, env) {
  const tokens = [];
  md.block.parse(src, md, env, tokens);
  return tokens;
}

// The top-level blocks of a token list: [from, to) token indexes and the block's lines.
export function topLevelBlocks(tokens) {
  const blocks = [];
  let depth = 0;
  let from = 0;
  tokens.forEach((t, i) => {
    if (depth === 0) from = i;
    depth += t.nesting;
    if (depth === 0)
      blocks.push({ from, to: i + 1, map: tokens[from].map, type: tokens[from].type });
  });
  return blocks;
}

export const lineBreaks = (s) => {
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n++;
  return n;
};

// Whether the last block of a text that ends at line `lineCount` can still change with more
// text. Headings, thematic breaks and formula blocks (found only with their closing line) are
// done at once, a paragraph or a table once a blank line follows it, a fenced block once its
// closing fence came; lists, quotes and indented code take in any later line until another
// block begins.
export function blockIsOpen(tokens, block, lineCount) {
  const first = tokens[block.from];
  switch (block.type) {
    case 'heading_open':
    case 'hr':
    case 'math_block':
      return false;
    case 'paragraph_open':
    case 'table_open':
      return block.map[1] >= lineCount;
    case 'fence':
      return lineBreaks(first.content) !== block.map[1] - block.map[0] - 2;
    default:
      return true;
  }
}

const SAFE_ADDRESS = /^(?:https?:|mailto:)/i;

// An address a reply may link to: the web and mail, nothing that runs or reads locally.
export const isSafeAddress = (address) => typeof address === 'string' && SAFE_ADDRESS.test(address);

// A link is drawn without an address the web view would follow (or connect to ahead of a click):
// its destination waits in an attribute, and a click on it asks the user first (link-dialog.js).
// A title the model wrote is not shown: it could claim any destination.
function linkTo(address) {
  const a = el('a', 'md-link');
  a.setAttribute('role', 'link');
  a.setAttribute('tabindex', '0');
  a.setAttribute('data-href', address);
  return a;
}

// Parts of the drawn reply that are not reply text (labels, buttons, wrappers) carry these
// marks, so a reader of the DOM (the conformance test) can tell them from the text.
function chrome(node) {
  node.setAttribute('data-md-chrome', '');
  return node;
}

function wrapper(node) {
  node.setAttribute('data-md-wrap', '');
  return node;
}

const languageOf = (info) => (info ? md.utils.unescapeAll(info).trim().split(/\s+/)[0] : '');

// The text a run of inline tokens stands for (an image's alt text).
function plainText(tokens) {
  let text = '';
  for (const t of tokens || []) {
    if (t.type === 'softbreak' || t.type === 'hardbreak') text += '\n';
    else if (t.type === 'image') text += plainText(t.children);
    else text += t.content;
  }
  return text;
}

// An image is not loaded: it becomes a link to its address labelled with its alt text (the
// address when there is none), or only that text when the address is not a safe one.
function imageLink(token) {
  const address = token.attrGet('src');
  const label = plainText(token.children) || address || '';
  if (!isSafeAddress(address)) return document.createTextNode(label);
  const a = linkTo(address);
  a.className = 'md-image';
  a.append(chrome(el('span', 'md-image-mark', '🖼 ')), textRun(label));
  return a;
}

const ALIGN = {
  'text-align:left': 'left',
  'text-align:center': 'center',
  'text-align:right': 'right',
};

function tableCell(tag, token) {
  const cell = el(tag);
  const align = ALIGN[token.attrGet('style')];
  if (align) cell.style.textAlign = align;
  return cell;
}

// What each opening token becomes: an element, or null when its content joins the parent (a
// tight list's paragraphs, a link whose address is not safe).
const OPENERS = {
  paragraph: (t) => (t.hidden ? null : el('p')),
  heading: (t) => el(/^h[1-6]$/.test(t.tag) ? t.tag : 'p'),
  blockquote: () => el('blockquote'),
  bullet_list: () => el('ul'),
  ordered_list: (t) => {
    const list = el('ol');
    const start = t.attrGet('start');
    if (start !== null) list.setAttribute('start', String(start));
    return list;
  },
  list_item: () => el('li'),
  table: () => el('table'),
  thead: () => el('thead'),
  tbody: () => el('tbody'),
  tr: () => el('tr'),
  th: (t) => tableCell('th', t),
  td: (t) => tableCell('td', t),
  em: () => el('em'),
  strong: () => el('strong'),
  s: () => el('s'),
  link: (t) => {
    const address = t.attrGet('href');
    return isSafeAddress(address) ? linkTo(address) : null;
  },
};

// Tokens that stand alone.
const LEAVES = {
  text: (t) => foldedText(t.content, textRun),
  text_special: (t) => textRun(t.content),
  softbreak: () => document.createTextNode('\n'),
  hardbreak: () => el('br'),
  code_inline: (t) => {
    const code = el('code');
    code.appendChild(foldedText(t.content));
    return code;
  },
  image: imageLink,
  hr: () => el('hr'),
  code_block: (t) => codeBlock(t.content, ''),
  fence: (t) => codeBlock(t.content, languageOf(t.info)),
  math_inline: formulaNode,
  math_block: formulaNode,
  md_rest: (t) => {
    if (t.content.length > REST_TEXT_CHARS) return restFold(t.content);
    const rest = el('p', 'md-rest');
    rest.appendChild(foldedText(t.content));
    return rest;
  },
};

// A table scrolls sideways inside its own box instead of widening the bubble.
function placeTable(parent, table) {
  const box = wrapper(el('div', 'md-table'));
  box.tabIndex = 0;
  box.appendChild(table);
  parent.appendChild(box);
}

const TASK_MARK = /^\[([ xX])\][ \t]/;

// "- [ ] text" and "- [x] text": a list item whose first text starts with a box.
function takeTaskMark(item, children) {
  const first = children[0];
  const m = first && first.type === 'text' ? TASK_MARK.exec(first.content) : null;
  if (!m) return null;
  first.content = first.content.slice(m[0].length - 1);
  const box = el('input', 'md-task');
  box.type = 'checkbox';
  box.disabled = true;
  box.checked = m[1] !== ' ';
  // Named by its item's text, which is not a label element: the item may hold blocks.
  box.setAttribute('aria-label', plainText(children).trim());
  item.classList.add('md-task-item');
  return box;
}

function inlineTokens(token, env) {
  if (token.content.length > INLINE_CHARS)
    return [{ type: 'text', content: token.content, nesting: 0 }];
  const children = [];
  md.inline.parse(token.content, md, env, children);
  return children;
}

// Appends the DOM for `tokens` to `root`. A stack instead of recursion: the token list is flat.
// With a `budget` ({elements}), building stops once that many elements were made: `budget.cutLine`
// is then the source line from which the rest was not drawn.
function build(root, tokens, env, budget) {
  const stack = [root];
  let taskItem = null;
  let line = 0;
  const append = (node) => {
    if (budget && node.nodeType === Node.ELEMENT_NODE) budget.elements--;
    stack[stack.length - 1].appendChild(node);
  };
  const run = (list) => {
    for (const t of list) {
      if (t.map) line = t.map[0];
      if (budget && budget.elements <= 0) {
        budget.cutLine ??= line;
        return;
      }
      if (t.type === 'inline') {
        const children = inlineTokens(t, env);
        const box = taskItem && takeTaskMark(taskItem, children);
        taskItem = null;
        if (box) append(box);
        run(children);
        continue;
      }
      if (t.type !== 'paragraph_open') taskItem = null;
      if (t.nesting === 1) {
        const kind = t.type.slice(0, -'_open'.length);
        const node =
          hasOwn(OPENERS, kind) && stack.length <= ELEMENT_DEPTH ? OPENERS[kind](t) : null;
        if (node && t.type === 'table_open') placeTable(stack[stack.length - 1], node);
        else if (node) append(node);
        stack.push(node || stack[stack.length - 1]);
        if (t.type === 'list_item_open') taskItem = node;
      } else if (t.nesting === -1) {
        if (stack.length > 1) stack.pop();
      } else {
        if (hasOwn(LEAVES, t.type)) append(LEAVES[t.type](t));
        else if (t.content) append(document.createTextNode(t.content));
      }
    }
  };
  run(tokens);
  return root;
}

// The DOM of a run of block tokens, with link references from env, within `budget` (see build).
export function renderTokens(tokens, env, budget) {
  return build(document.createDocumentFragment(), tokens, env, budget);
}

// A whole Markdown text as DOM nodes; past `budget` elements, the rest of the text is shown as it
// is, behind 显示全部.
export function renderMarkdown(text, budget = { elements: ELEMENT_BUDGET }) {
  const env = {};
  const source = normalizeSource(String(text));
  const fragment = renderTokens(parseBlocks(source, env), env, budget);
  if (budget.cutLine !== undefined)
    fragment.appendChild(restFold(sourceFromLine(source, budget.cutLine)));
  return chunked(fragment);
}

// Adds `nodes` to the chunks inside `host` (before `before`), starting a new chunk when the last
// one is full; gives the last chunk.
export function addToChunks(host, nodes, last = null, before = null) {
  let chunk = last;
  for (const node of nodes) {
    if (!chunk || chunk.childNodes.length >= CHUNK_NODES) {
      // A full box is tall enough for the engine to leave it unlaid while off screen.
      chunk?.classList.add('md-chunk-full');
      chunk = wrapper(el('div', 'md-chunk'));
      host.insertBefore(chunk, before);
    }
    chunk.appendChild(node);
  }
  return chunk;
}

function chunked(fragment) {
  const grouped = document.createDocumentFragment();
  addToChunks(grouped, [...fragment.childNodes]);
  return grouped;
}

// The text from line `line` (0-based) on.
export function sourceFromLine(source, line) {
  let at = 0;
  for (let i = 0; i < line && at >= 0; i++) at = source.indexOf('\n', at) + 1;
  return at > 0 || line === 0 ? source.slice(at) : '';
}

// What a reply holds past its element budget: shown as plain text once asked for.
export function restFold(text) {
  const box = chrome(el('div', 'md-rest-fold'));
  const button = el('button', 'md-rest-toggle', `显示全部 (其余 ${text.length} 字符)`);
  button.type = 'button';
  button.addEventListener('click', () => {
    button.remove();
    const shown = el('div', 'md-rest-text');
    box.appendChild(shown);
    showInPieces(shown, text);
  });
  box.appendChild(button);
  return box;
}

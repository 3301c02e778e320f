// Formulas in replies: $…$ and \(…\) inline, $$…$$ and \[…\] as blocks (a $$…$$ inside a line
// is drawn as a block too). They are found by rules of this module in the Markdown parser's
// inline and block passes, which meet code spans and code blocks through the parser's own rules
// first, so nothing inside code is a formula. The TeX renderer (Temml, vendor/temml.js) turns each
// into MathML nodes; it is loaded after the first paint, when the first formula asks for it
// (late/formulas.js hands it over), and formulas drawn before it came show their source, marked
// data-waiting, until it does. It runs with trust off (no \href, \url, \includegraphics, \class,
// \id, \style, \data), a cap on sizes and on macro expansions; what it draws keeps only MathML
// elements and no id or href. A formula that does not parse shows its source as code, the
// renderer's message as its title.
//
// A single $ is a price or a shell variable more often than a formula ("$5 and $10", "echo
// $HOME", "cost: $3.50"). A pair of single dollars is a formula only when
// - the opening $ does not follow an ASCII letter or digit, and a space does not follow it;
// - the closing $ is the next $ after it (a backslash-escaped \$ inside is TeX's dollar), a space
//   does not come before it, and an ASCII letter or digit does not follow it;
// - no backtick comes between them (a code span wins).
// "$5 and $10": a space comes before the second $. "$HOME/$USER": a letter follows it. A formula
// right after a Chinese character, "函数$f(x)$在", is one.
//
// Owns the renderer once handed over (temml) and the formulas waiting for it (waitingFormulas).
import { el } from './helpers.js';
import { loadLate } from './late-load.js';
import { drawSoon } from './drawing-budget.js';

// Longer sources are shown as they are: the renderer's time grows with them.
const FORMULA_CHARS = 8000;
const MAX_EM = 20;
const TEX_OPTIONS = Object.freeze({
  throwOnError: true,
  trust: false,
  strict: false,
  // Sizes given in a formula: at most MAX_EM in em, and 240 pt in absolute units.
  maxSize: Object.freeze([MAX_EM, 240]),
  maxExpand: 1000,
});
// The renderer's own cap misses lengths in mm, cm, in and px (its table converts them the wrong
// way round), so every length it writes is capped again here: about MAX_EM at the page's size.
const LENGTH_ATTRIBUTES = Object.freeze([
  'width',
  'height',
  'depth',
  'lspace',
  'rspace',
  'voffset',
]);
const LENGTH = /^([+-]?)(\d*\.?\d+)(em|ex|mu|pt|pc|px|mm|cm|in|bp|dd|cc)$/;
const EM_PER = Object.freeze({
  em: 1,
  ex: 0.5,
  mu: 1 / 18,
  pt: 1 / 12,
  bp: 1 / 12,
  dd: 1 / 11,
  pc: 1,
  cc: 1,
  px: 1 / 16,
  mm: 72 / 25.4 / 12,
  cm: 72 / 2.54 / 12,
  in: 6,
});
const MATHML = 'http://www.w3.org/1998/Math/MathML';

const DOLLAR = 0x24;
const BACKSLASH = 0x5c;
const BACKTICK = 0x60;
const OPEN_PAREN = 0x28;

const isSpace = (c) => c === 0x20 || c === 0x09 || c === 0x0a;
const isAsciiAlnum = (c) =>
  (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);

const CLOSERS = Object.freeze({ $: '$', $$: '$$', '\\(': '\\)', '\\[': '\\]' });

let temml = null;
let waitingFormulas = [];

// Per inline parse: where `$$`, `\)` and backticks were last looked for and found, so that a run
// of openers reads the text once, not once per opener.
const lookups = new WeakMap();

// The index of `what` at or after `from` in the parsed text, or -1.
function nextIndex(state, from, what) {
  let seen = lookups.get(state);
  if (!seen) lookups.set(state, (seen = {}));
  const last = seen[what];
  if (last && from >= last.from && (last.found < 0 || last.found >= from)) return last.found;
  const found = state.src.indexOf(what, from);
  seen[what] = { from, found };
  return found;
}

// The index of the closer of a formula whose text starts at `from`, or -1; there is none when a
// backtick comes first (a code span wins) or the text between is blank.
function closerAt(state, from, closer) {
  const at = nextIndex(state, from, closer);
  if (at < 0 || at + closer.length > state.posMax) return -1;
  const tick = nextIndex(state, from, '`');
  if (tick >= 0 && tick < at) return -1;
  return state.src.slice(from, at).trim() ? at : -1;
}

// The end of a single-dollar formula opened at `pos` (the index of its closing $), or -1.
function singleDollarEnd(src, pos, max) {
  if (pos > 0 && isAsciiAlnum(src.charCodeAt(pos - 1))) return -1;
  const after = src.charCodeAt(pos + 1);
  if (pos + 1 >= max || isSpace(after) || after === DOLLAR) return -1;
  for (let i = pos + 1; i < max; i++) {
    const c = src.charCodeAt(i);
    if (c === BACKSLASH) i++;
    else if (c === BACKTICK) return -1;
    else if (c === DOLLAR) {
      if (isSpace(src.charCodeAt(i - 1))) return -1;
      return i + 1 < max && isAsciiAlnum(src.charCodeAt(i + 1)) ? -1 : i;
    }
  }
  return -1;
}

// The inline rule: a formula at state.pos becomes a math_inline token (markup: its opener).
function mathInline(state, silent) {
  const { src, pos, posMax } = state;
  const c = src.charCodeAt(pos);
  let opener;
  let end;
  if (c === DOLLAR && src.charCodeAt(pos + 1) === DOLLAR) {
    opener = '$$';
    end = closerAt(state, pos + 2, '$$');
    if (end < 0) {
      // Both dollars are text, so the second opens nothing either.
      if (!silent) state.pending += '$$';
      state.pos += 2;
      return true;
    }
  } else if (c === DOLLAR) {
    opener = '$';
    end = singleDollarEnd(src, pos, posMax);
    if (end < 0) return false;
  } else if (c === BACKSLASH && src.charCodeAt(pos + 1) === OPEN_PAREN) {
    opener = '\\(';
    end = closerAt(state, pos + 2, '\\)');
    if (end < 0) return false;
  } else return false;
  const closer = CLOSERS[opener];
  if (!silent) {
    const token = state.push('math_inline', 'math', 0);
    token.markup = opener;
    token.content = src.slice(pos + opener.length, end);
  }
  state.pos = end + closer.length;
  return true;
}

// The block rule: a line that starts with $$ or \[ (indented less than code) up to the line that
// ends with $$ or \] (the same line, or a later one before any blank line), with the closer
// nowhere else on those lines. Anything else is left to the paragraph, whose inline rule may
// still find formulas in it.
function mathBlock(state, startLine, endLine, silent) {
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  const lineText = (line) =>
    state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
  const first = lineText(startLine);
  const opener = first.startsWith('$$') ? '$$' : first.startsWith('\\[') ? '\\[' : '';
  if (!opener) return false;
  const closer = CLOSERS[opener];
  const lines = [first];
  const closesAtEnd = (text, from) => {
    const trimmed = text.trimEnd();
    const at = trimmed.indexOf(closer, from);
    if (at < 0) return false;
    if (at !== trimmed.length - closer.length) return null; // closes inside the line
    return true;
  };
  let last = startLine;
  let closes = closesAtEnd(first, opener.length);
  while (closes === false) {
    last++;
    if (last >= endLine) return false;
    const text = lineText(last);
    // A blank line, or a line that left the block's container, ends it unclosed.
    if (!text.trim() || state.sCount[last] < state.blkIndent) return false;
    lines.push(text);
    closes = closesAtEnd(text, 0);
  }
  if (!closes) return false;
  const source = lines.join('\n').trimEnd();
  const tex = source.slice(opener.length, source.length - closer.length);
  if (!tex.trim()) return false;
  if (silent) return true;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.markup = opener;
  token.content = tex;
  token.map = [startLine, last + 1];
  state.line = last + 1;
  return true;
}

// Adds the formula rules to a markdown-it parser.
export function addFormulaRules(md) {
  // Before the backslash escapes: "\(" is an escaped parenthesis to them.
  md.inline.ruler.before('escape', 'math_inline', mathInline);
  md.block.ruler.after('fence', 'math_block', mathBlock, {
    alt: ['paragraph', 'reference', 'blockquote', 'list'],
  });
}

const sourceOf = (token) => token.markup + token.content + CLOSERS[token.markup];

function showSource(box, source, message) {
  const code = el('code', 'md-math-error', source);
  code.title = message;
  box.textContent = '';
  box.appendChild(code);
}

function capLengths(node) {
  for (const name of LENGTH_ATTRIBUTES) {
    const m = LENGTH.exec(node.getAttribute(name) || '');
    if (m && Number(m[2]) * EM_PER[m[3]] > MAX_EM) node.setAttribute(name, `${m[1]}${MAX_EM}em`);
  }
}

// Only MathML elements stay, without ids (\label writes one) or addresses (\ref writes a link),
// their lengths capped. Says whether a formula is left.
function keepMathOnly(box) {
  for (const node of [...box.querySelectorAll('*')]) {
    if (node.namespaceURI !== MATHML) node.replaceWith(...node.childNodes);
    else {
      node.removeAttribute('id');
      node.removeAttribute('href');
      capLengths(node);
    }
  }
  return !!box.querySelector('math');
}

function typeset(box, tex, display, source) {
  try {
    box.textContent = '';
    temml.render(tex, box, { ...TEX_OPTIONS, displayMode: display });
    // \ref alone, say, is a link and no formula.
    if (!keepMathOnly(box)) showSource(box, source, '公式中没有可显示的内容');
  } catch (err) {
    // Its messages underline the place in the source with combining low lines (U+0332).
    const message = err && err.message ? err.message : String(err);
    showSource(box, source, message.replace(/\u0332/g, '').trim());
  }
}

function typesetSoon(box, tex, display, source) {
  const now = drawSoon((later) => {
    if (later) {
      box.removeAttribute('data-waiting');
      // A formula replaced or put away before its turn is left as it is.
      if (!box.isConnected) return;
    }
    typeset(box, tex, display, source);
  });
  if (!now) box.setAttribute('data-waiting', '');
}

// The element of a math_inline or math_block token; from markdown.js as a finished block is
// drawn.
export function formulaNode(token) {
  const block = token.type === 'math_block';
  const display = block || token.markup === '$$';
  const box = el(block ? 'div' : 'span', display ? 'md-math md-math-display' : 'md-math');
  const source = sourceOf(token);
  if (token.content.length > FORMULA_CHARS) {
    showSource(box, source, `公式超过 ${FORMULA_CHARS} 个字符,显示原文`);
    return box;
  }
  if (temml) {
    typesetSoon(box, token.content, display, source);
    return box;
  }
  box.textContent = source;
  box.setAttribute('data-waiting', '');
  waitingFormulas.push({ box, tex: token.content, display, source });
  loadLate('late-formulas');
  return box;
}

// The renderer, handed over once loaded: the formulas that waited for it are typeset.
export function useTexRenderer(library) {
  temml = library;
  const formulas = waitingFormulas;
  waitingFormulas = [];
  for (const { box, tex, display, source } of formulas) {
    box.removeAttribute('data-waiting');
    if (box.isConnected) typesetSoon(box, tex, display, source);
  }
}

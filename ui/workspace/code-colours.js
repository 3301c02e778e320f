// Code in colour: the text of a finished code block that names its language becomes the
// highlighter's tokens, each token of a type the style sheet colours a <span class="hl-TYPE">
// (its aliases as more hl- classes) around text nodes, built here as elements, never from markup;
// the text of other tokens joins its neighbours' text node, so a block adds few elements. The highlighter (Prism, vendor/prism.js)
// is loaded after the first paint, when the first such block asks for it (late/code-colours.js
// hands it over); blocks drawn before it came wait, marked data-waiting, and are coloured when it
// does. A block whose label Prism does not know, and a block over COLOUR_CHARS, stay plain; a
// block without a label is never guessed at. Owns the highlighter once handed over (prism) and
// the blocks waiting for it (waitingBlocks).
import { hasOwn } from './helpers.js';
import { loadLate } from './late-load.js';
import { drawSoon } from './drawing-budget.js';

// Colouring a block this long (about 2,000 lines) takes tens of milliseconds at once.
const COLOUR_CHARS = 100000;
// Labels that name no language: left plain without loading the highlighter.
const PLAIN_LABELS = new Set(['text', 'txt', 'plain', 'plaintext', 'output', 'log']);
// Labels models write that Prism knows under another name.
const OTHER_NAMES = Object.freeze({
  'c++': 'cpp',
  'c#': 'csharp',
  golang: 'go',
  zsh: 'bash',
  console: 'shell-session',
  'objective-c': 'objectivec',
  jsonc: 'json',
  vue: 'markup',
  rs: 'rust',
  py3: 'python',
});

// The token types (or aliases) the style sheet colours: index.html, "Code colours".
const COLOURED = new Set(
  [
    'comment prolog doctype cdata',
    'keyword atrule rule important directive',
    'string char attr-value regex url',
    'number boolean constant symbol entity unit',
    'function selector class-name builtin tag',
    'property attr-name variable parameter',
    'deleted inserted bold italic',
  ]
    .join(' ')
    .split(' '),
);

let prism = null;
let waitingBlocks = [];

const languageKey = (label) => {
  const key = label.toLowerCase();
  return hasOwn(OTHER_NAMES, key) ? OTHER_NAMES[key] : key;
};

function grammarOf(label) {
  const key = languageKey(label);
  // The languages table also holds Prism's helper functions (extend, insertBefore…).
  const grammar = hasOwn(prism.languages, key) ? prism.languages[key] : null;
  return grammar && typeof grammar === 'object' ? grammar : null;
}

// A token's class names, or '' when the style sheet colours none of its type and aliases.
const classNames = new Map();

function classOf(token) {
  const key = token.alias ? `${token.type} ${token.alias}` : token.type;
  let name = classNames.get(key);
  if (name === undefined) {
    const names = [token.type, ...(token.alias ? [].concat(token.alias) : [])];
    name = names.some((n) => COLOURED.has(n)) ? names.map((n) => `hl-${n}`).join(' ') : '';
    classNames.set(key, name);
  }
  return name;
}

function appendText(parent, text) {
  const last = parent.lastChild;
  if (last && last.nodeType === Node.TEXT_NODE) last.appendData(text);
  else parent.appendChild(document.createTextNode(text));
}

// Appends a token stream's text to `parent`: coloured tokens as spans, the rest as text.
function appendTokens(parent, content) {
  if (typeof content === 'string') {
    appendText(parent, content);
    return;
  }
  if (!Array.isArray(content)) {
    const name = classOf(content);
    if (!name) {
      appendTokens(parent, content.content);
      return;
    }
    const span = document.createElement('span');
    span.className = name;
    appendTokens(span, content.content);
    parent.appendChild(span);
    return;
  }
  for (const part of content) appendTokens(parent, part);
}

function colourNow(code, text, grammar) {
  const fragment = document.createDocumentFragment();
  appendTokens(fragment, prism.tokenize(text, grammar));
  code.textContent = '';
  code.appendChild(fragment);
}

function colourSoon(code, text, grammar) {
  const now = drawSoon((later) => {
    if (later) {
      code.removeAttribute('data-waiting');
      // A block replaced or put away before its turn is left as it is.
      if (!code.isConnected) return;
    }
    colourNow(code, text, grammar);
  });
  if (!now) code.setAttribute('data-waiting', '');
}

// Colours `code` (showing `text` as plain text) by the language `label` names; from markdown.js
// as a finished block is drawn.
export function colourCode(code, text, label) {
  if (!label || text.length > COLOUR_CHARS || PLAIN_LABELS.has(label.toLowerCase())) return;
  if (prism) {
    const grammar = grammarOf(label);
    if (grammar) colourSoon(code, text, grammar);
    return;
  }
  code.setAttribute('data-waiting', '');
  waitingBlocks.push({ code, text, label });
  loadLate('late-code-colours');
}

// The highlighter, handed over once loaded: the blocks that waited for it are coloured.
export function useHighlighter(library) {
  prism = library;
  const blocks = waitingBlocks;
  waitingBlocks = [];
  for (const { code, text, label } of blocks) {
    code.removeAttribute('data-waiting');
    const grammar = grammarOf(label);
    if (grammar && code.isConnected) colourSoon(code, text, grammar);
  }
}

// A code block in a reply: its language (or "代码"), the 自动换行 toggle and the 复制 button over
// the scrolling code, coloured when it names a language (code-colours.js). A block of more than
// FOLD_OVER lines is drawn folded to its first lines (the height is the style sheet's, .md-folded)
// with a button under it, "展开全部 (n 行)", that shows it all and then reads "收起". 复制 copies
// the whole block, folded or not: its text without the line break that ends its last line. A
// line too long to lay out at once is folded by long-text.js, and its block stays plain (colouring
// would draw it whole). No state: each block's toggles keep theirs on the block.
import { el } from './helpers.js';
import { copyButton } from './clipboard.js';
import { colourCode } from './code-colours.js';
import { foldedText } from './long-text.js';

const FOLD_OVER = 30;

// Parts that are not reply text carry the marks markdown.js gives its own (see there).
function chrome(node) {
  node.setAttribute('data-md-chrome', '');
  return node;
}

function toggle(label, className) {
  const button = chrome(el('button', className, label));
  button.type = 'button';
  return button;
}

function lineCount(text) {
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

function foldButton(box, lines) {
  const button = toggle('', 'md-fold');
  const show = (folded) => {
    box.classList.toggle('md-folded', folded);
    button.textContent = folded ? `展开全部 (${lines} 行)` : '收起';
    button.setAttribute('aria-expanded', String(!folded));
  };
  show(true);
  button.addEventListener('click', () => show(!box.classList.contains('md-folded')));
  return button;
}

function wrapToggle(box) {
  const button = toggle('自动换行', 'md-wrap-toggle');
  button.setAttribute('aria-pressed', 'false');
  button.addEventListener('click', () => {
    const on = !box.classList.contains('md-wrapped');
    box.classList.toggle('md-wrapped', on);
    button.setAttribute('aria-pressed', String(on));
  });
  return button;
}

// The block for `content` (ending with its line break) labelled `language` ('' for none).
export function codeBlock(content, language) {
  const text = content.replace(/\n$/, '');
  const box = el('div', 'md-code');
  box.setAttribute('data-md-wrap', '');
  const head = chrome(el('div', 'md-code-head'));
  head.append(
    el('span', 'md-code-lang', language || '代码'),
    wrapToggle(box),
    chrome(copyButton(() => text, { className: 'md-copy', title: '复制代码' })),
  );
  const pre = el('pre');
  // It scrolls sideways: a keyboard user reaches it to scroll it.
  pre.tabIndex = 0;
  const code = el('code', language ? `language-${language}` : '');
  const shown = foldedText(content);
  code.appendChild(shown);
  if (shown.nodeType === Node.TEXT_NODE) colourCode(code, content, language);
  pre.appendChild(code);
  box.append(head, pre);
  const lines = lineCount(text);
  if (lines > FOLD_OVER) box.appendChild(foldButton(box, lines));
  return box;
}

// Properties of the Markdown renderer, in chromium, over generated replies from a fixed seed: for
// any text, and for text built from Markdown's marks and hostile pieces, it draws without throwing
// and makes only its own elements and attributes: no handler, no address the web view would
// follow or load, links only to web and mail addresses. Code colours and formulas are drawn too.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { runs } from '../support/properties.mjs';
import { openWorkspace, drawWhole } from './workspace-page.mjs';

useBrowserAndStandin();

// What one drawn reply holds that the renderer must never make, read in the page. The elements
// are those markdown.js, code-block.js, long-text.js and code-colours.js make, and the MathML that
// formulas.js keeps; the attributes those set.
function breaches(root) {
  const HTML_TAGS = new Set([
    ...'P H1 H2 H3 H4 H5 H6 BLOCKQUOTE UL OL LI TABLE THEAD TBODY TR TH TD HR BR'.split(' '),
    ...'EM STRONG S A CODE PRE SPAN DIV BDI BUTTON INPUT'.split(' '),
  ]);
  const HTML_ATTRIBUTES = new Set([
    ...['class', 'style', 'role', 'tabindex', 'title', 'type', 'disabled', 'start'],
    ...['aria-label', 'aria-expanded', 'aria-pressed'],
    ...['data-href', 'data-md-chrome', 'data-md-wrap', 'data-waiting'],
  ]);
  // Text alignment of table cells; direction isolation of text that holds direction controls.
  const STYLES = new Set(['text-align', 'unicode-bidi']);
  const MATHML = 'http://www.w3.org/1998/Math/MathML';
  const SAFE_ADDRESS = /^(?:https?:|mailto:)/i;
  const found = [];
  const say = (node, what) => found.push(`${node.nodeName.toLowerCase()}: ${what}`);
  for (const node of root.querySelectorAll('*')) {
    const mathml = node.namespaceURI === MATHML;
    if (!mathml && !HTML_TAGS.has(node.tagName)) say(node, 'not an element of the renderer');
    for (const { name, value } of node.attributes) {
      if (/^on/i.test(name)) say(node, `handler ${name}`);
      else if (/(^|:)(href|src)$|^id$/i.test(name)) say(node, `${name}="${value}"`);
      else if (!mathml && !HTML_ATTRIBUTES.has(name)) say(node, `attribute ${name}`);
      else if (name === 'style' && /url\(/i.test(value)) say(node, `style="${value}"`);
    }
    if (!mathml) {
      for (const property of node.style) if (!STYLES.has(property)) say(node, `style ${property}`);
    }
    if (node.hasAttribute('data-href') && !SAFE_ADDRESS.test(node.getAttribute('data-href')))
      say(node, `link to ${node.getAttribute('data-href')}`);
    if (node.tagName === 'A' && !node.hasAttribute('data-href')) say(node, 'link without address');
  }
  return found;
}

let page;
let errors;

// The workbench page, opened by the first test that asks, with the highlighter and the TeX
// renderer in it, as after a first reply that needs them, so that what they draw is checked too.
async function workspace() {
  if (page) return;
  ({ page, errors } = await openWorkspace(browser, standin));
  await drawWhole(page, '```js\nlet a;\n```\n\n$x^2$');
  await page.waitForSelector('#probe .hl-keyword');
  await page.waitForSelector('#probe .md-math math');
  await page.evaluate(`window.breaches = ${breaches}`);
}
after(() => page?.context().close());

// Draws `text` whole (within `elements`, the renderer's element budget, when given), waits until
// its code colours and formulas are drawn and gives what it breaches, or the error it threw.
async function drawn(text, elements) {
  const outcome = await page.evaluate(
    async ({ text, elements }) => {
      const { renderMarkdown } = await import('/workspace/markdown.js');
      document.getElementById('probe')?.remove();
      const box = document.createElement('div');
      box.id = 'probe';
      box.className = 'bubble assistant';
      try {
        box.appendChild(elements ? renderMarkdown(text, { elements }) : renderMarkdown(text));
      } catch (e) {
        return { threw: String(e?.stack ?? e) };
      }
      document.getElementById('chat-box').appendChild(box);
      // A frame runs at least one waiting job; a reply of this size has far fewer than this.
      for (let i = 0; i < 200 && box.querySelector('[data-waiting]'); i++)
        await new Promise((r) => requestAnimationFrame(r));
      const waiting = box.querySelectorAll('[data-waiting]').length;
      return { breaches: window.breaches(box), waiting, pwned: window.pwned ?? null };
    },
    { text, elements },
  );
  return { ...outcome, errors: errors.splice(0).map(String) };
}

const CLEAN = { breaches: [], waiting: 0, pwned: null, errors: [] };

async function drawsClean(text, elements) {
  assert.deepEqual(await drawn(text, elements), CLEAN);
}

// Pieces of replies: Markdown's marks, links and images to every kind of address, raw HTML with
// handlers, formulas with the commands the TeX renderer must refuse, entities, direction controls.
const ADDRESSES = [
  ...['javascript:window.pwned=1', 'JaVaScRiPt:alert(1)', '&#106;avascript:alert(1)'],
  ...['java\tscript:x', 'data:text/html;base64,PHNjcmlwdD4=', 'vbscript:x', 'file:///etc/passwd'],
  ...['http://example.invalid/a?b=1#c', 'https://例子.invalid/', 'mailto:a@example.invalid'],
  ...['//example.invalid/x', '/relative', '#anchor', '<javascript:alert(1)>', 'x "t"'],
  ...['http://x.invalid/" onmouseover="window.pwned=1', 'HTTP://X.INVALID'],
];
const PIECES = [
  ...['\n', '\n\n', ' ', '  ', '    ', '\t', '*', '**', '_', '~~', '`', '```', '~~~', '\\'],
  ...['# ', '## ', '###### ', '> ', '- ', '* ', '+ ', '1. ', '2) ', '- [ ] ', '- [x] ', '---'],
  ...['|', '| a | b |\n|:-|-:|\n| c | d |\n', '|---|\n', '[', ']', '(', ')', '![', '<', '>'],
  ...['```js\n', '```python extra\n', '``` onerror=x\n', '```\n', '~~~ c++\n', '$', '$$'],
  ...['$x^2$', '$$\\frac{a}{b}$$', '\\(', '\\)', '\\[', '\\]', '\\[x\\]', '$$\n\\sum_i i\n$$'],
  ...['$\\href{javascript:alert(1)}{x}$', '$\\url{http://x.invalid}$', '$\\label{a}\\ref{a}$'],
  ...['$\\includegraphics{x.png}$', '$\\class{c}{x}\\id{i}{y}\\style{color:red}{z}$'],
  ...['$\\color{red}{x}\\colorbox{url(x)}{y}$', '$\\data{a=1}{b}$', '$\\rule{500cm}{1in}$'],
  ...['<img src=x onerror="window.pwned=1">', '<script>window.pwned=1</script>', '<a href='],
  ...['<svg onload=window.pwned=1>', '<iframe src="javascript:1">', '<math><mglyph src=x>'],
  ...['<div style="background:url(x)">', '<http://example.invalid/>', '<mailto:a@b.invalid>'],
  ...['<a@b.invalid>', '<javascript:alert(1)>', '&amp;', '&lt;script&gt;', '&#x6A;', '&nbsp;'],
  ...['&#0;', '\u202e', '\u2066', '\0', '\r\n', '你好', '🙂', 'word'],
];
const text = fc.string({ unit: 'grapheme', maxLength: 8 });
const markdownish = fc
  .array(
    fc.oneof(
      { weight: 4, arbitrary: fc.constantFrom(...PIECES) },
      {
        weight: 2,
        arbitrary: fc
          .tuple(fc.constantFrom('[', '!['), text, fc.constantFrom(...ADDRESSES))
          .map(([open, label, address]) => `${open}${label}](${address})`),
      },
      {
        weight: 1,
        arbitrary: fc
          .tuple(text, fc.constantFrom(...ADDRESSES))
          .map(([label, address]) => `[${label}][r]\n\n[r]: ${address}\n`),
      },
      { weight: 2, arbitrary: text },
      // Runs of one piece: nesting up to and past the renderer's depth bounds.
      {
        weight: 1,
        arbitrary: fc
          .tuple(fc.constantFrom(...PIECES), fc.integer({ min: 2, max: 60 }))
          .map(([piece, n]) => piece.repeat(n)),
      },
      // A line too long to lay out at once, folded.
      {
        weight: 1,
        arbitrary: fc.constantFrom('x'.repeat(10001), '`'.repeat(3) + 'y'.repeat(10001)),
      },
    ),
    { maxLength: 30 },
  )
  .map((pieces) => pieces.join(''));
// Any text, and text of nothing but the characters Markdown reads.
const anyText = fc.oneof(
  fc.string({ unit: 'binary', maxLength: 200 }),
  fc.string({
    unit: fc.constantFrom(...'*_`#>|$[]()!<>\\-+.:=~\n \t&;0123456789ax'),
    maxLength: 200,
  }),
);
// Now and then a small element budget, so the rest of the reply is folded away.
const budget = fc.option(fc.integer({ min: 1, max: 40 }), { nil: undefined, freq: 4 });

test('any text is drawn without a throw, and only as the renderer’s own elements', async () => {
  await workspace();
  await fc.assert(
    fc.asyncProperty(anyText, budget, async (reply, elements) => drawsClean(reply, elements)),
    runs(500),
  );
});

test('Markdown with hostile links, HTML and formulas makes no handler, load or other link', async () => {
  await workspace();
  await fc.assert(
    fc.asyncProperty(markdownish, budget, async (reply, elements) => drawsClean(reply, elements)),
    runs(500),
  );
});

// Formulas in replies, in chromium: which delimiters make a formula and which text stays text
// (prices, shell variables, code spans and blocks), what the renderer refuses (broken formulas,
// \href and the other commands trust would allow, endless macros, ids and links), sizes capped,
// and the renderer loaded after the first paint and only for a reply with a formula.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import {
  openWorkspace,
  drawnInFull,
  drawWhole,
  watchLateParts,
  latePartsFor,
  streamedTurn,
  latePartsSeen,
} from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const turn = (page, text, size) => streamedTurn(page, standin, text, size);

// What the box shows: its text, each formula as "kind text" (kind: inline, display inside a line,
// block; an error shows its source), the code elements' text, the error titles, and whether any
// link, image or id came out of it.
function readProbe() {
  const box = document.getElementById('probe');
  const formulas = [...box.querySelectorAll('.md-math')].map((m) => {
    const kind =
      m.tagName === 'DIV'
        ? 'block'
        : m.classList.contains('md-math-display')
          ? 'display'
          : 'inline';
    const math = m.querySelector('math');
    return math ? `${kind} ${math.textContent}` : `${kind} error ${m.textContent}`;
  });
  // Labels and buttons are not what the reply says.
  const said = box.cloneNode(true);
  for (const chrome of said.querySelectorAll('[data-md-chrome]')) chrome.remove();
  return {
    shows: said.textContent.replace(/\s+/g, ''),
    formulas,
    code: [...box.querySelectorAll('code:not(.md-math-error)')].map((c) => c.textContent),
    titles: [...box.querySelectorAll('.md-math-error')].map((c) => c.title),
    links: box.querySelectorAll('a, [href]').length,
    images: box.querySelectorAll('img, mglyph').length,
    ids: box.querySelectorAll('[id]').length,
  };
}

// [name, reply text, formulas drawn, what the box shows without white space (by default the text
// itself), further expectations]. MathML's text is its symbols: $E=mc^2$ reads "E=mc2".
const DELIMITERS = [
  ['$…$ inline', 'Euler: $e^{i\\pi}+1=0$.', ['inline eiπ+1=0'], 'Euler:eiπ+1=0.'],
  ['\\(…\\) inline', '圆的面积 \\(\\pi r^2\\)。', ['inline πr2'], '圆的面积πr2。'],
  [
    '$$…$$ as a block',
    '求和:\n\n$$\n\\sum_{i=1}^{n} i\n$$\n\n完。',
    ['block ∑i=1ni'],
    '求和:∑i=1ni完。',
  ],
  ['$$…$$ on one line', '$$a+b$$', ['block a+b'], 'a+b'],
  ['\\[…\\] as a block', '\\[\n\\frac{a}{b}\n\\]', ['block ab'], 'ab'],
  ['a block right under a line of text', '由此\n\\[ y = 2 \\]\n可知', ['block y=2'], '由此y=2可知'],
  ['$$…$$ inside a line', '所以 $$x=1$$ 成立', ['display x=1'], '所以x=1成立'],
  ['right after a Chinese character', '函数$f(x)$在零点', ['inline f(x)'], '函数f(x)在零点'],
  ['two in a line', '$a$ 和 $b$', ['inline a', 'inline b'], 'a和b'],
  [
    'in a list item and a quote',
    '- $$\n  x\n  $$\n\n> \\[\n> y\n> \\]',
    ['block x', 'block y'],
    'xy',
  ],
  ['prices', 'Tickets are $5 and $10.', []],
  ['a price range', 'from $5-$10', []],
  ['a price with cents', 'cost: $3.50', []],
  ['a shell variable', 'echo $HOME', []],
  ['shell variables in a path', 'cp $HOME/a $TMP/b; ls $HOME/$USER', []],
  ['dollars after letters', 'US$5 or US$6', []],
  ['a lone dollar after a variable', 'the prompt: $PS1 ends in $ here', []],
  ['escaped dollars', '\\$x\\$', [], '$x$'],
  [
    'in code spans',
    '`$x$`, `\\(y\\)` and `$$z$$`',
    [],
    '$x$,\\(y\\)and$$z$$',
    { code: ['$x$', '\\(y\\)', '$$z$$'] },
  ],
  ['a dollar pair around a code span', '$a `b$` c$', [], '$ab$c$', { code: ['b$'] }],
  [
    'in a fenced code block',
    '```\n$x$ \\(y\\)\n$$\nz\n$$\n```',
    [],
    '$x$\\(y\\)$$z$$',
    { code: ['$x$ \\(y\\)\n$$\nz\n$$\n'] },
  ],
  ['in an indented code block', '    $$x$$\n    \\(y\\)', [], '$$x$$\\(y\\)'],
  ['$$ without its closing line', '$$\nx = 1\n\n后文', [], '$$x=1后文'],
  ['a broken formula', '坏的 $\\frac{1$', ['inline error $\\frac{1$'], '坏的$\\frac{1$'],
  [
    '\\href, with trust off',
    '$\\href{https://example.com}{点我}$',
    ['inline error $\\href{https://example.com}{点我}$'],
    '$\\href{https://example.com}{点我}$',
    { title: /\\href/ },
  ],
  ['\\url', '$\\url{https://example.com}$', ['inline error $\\url{https://example.com}$']],
  [
    '\\includegraphics',
    '$\\includegraphics{https://example.com/a.png}$',
    ['inline error $\\includegraphics{https://example.com/a.png}$'],
  ],
  ['\\class', '$\\class{x}{y}$', ['inline error $\\class{x}{y}$']],
  [
    'an endless macro',
    '$\\def\\a{\\a}\\a$',
    ['inline error $\\def\\a{\\a}\\a$'],
    undefined,
    {
      title: /maxExpand/,
    },
  ],
  [
    '\\label and \\ref, which would write an id and a link',
    '$$\n\\begin{equation}x\\label{chat-box}\\end{equation}\n$$\n\n见 $\\ref{chat-box}$',
    ['block x', 'inline error $\\ref{chat-box}$'],
    'x见$\\ref{chat-box}$',
  ],
];

test('formula delimiters: what is a formula, what stays text, what the renderer refuses', async (t) => {
  const { page, context, errors } = await openWorkspace(browser, standin);
  try {
    for (const [name, text, formulas, shows, more = {}] of DELIMITERS) {
      await t.test(name, async () => {
        await drawWhole(page, text);
        const drawn = await page.evaluate(readProbe);
        assert.deepEqual(drawn.formulas, formulas);
        assert.equal(drawn.shows, shows ?? text.replace(/\s+/g, '').replace(/\\\$/g, '$'));
        assert.deepEqual([drawn.links, drawn.images, drawn.ids], [0, 0, 0]);
        // Every refused formula says why.
        assert.equal(drawn.titles.filter(Boolean).length, drawn.titles.length);
        if (more.code) assert.deepEqual(drawn.code, more.code);
        if (more.title) assert.match(drawn.titles.join('\n'), more.title);
      });
    }
    // The page's own elements keep their ids (\label wrote none of its own).
    assert.equal(await page.evaluate(() => document.querySelectorAll('[id="chat-box"]').length), 1);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('sizes in a formula are capped, in every unit', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    await drawWhole(
      page,
      '$\\rule{1000em}{1em}$ $\\rule{1000cm}{1cm}$ $\\kern{300mm}$ $\\rule{1cm}{1cm}$',
    );
    const widths = await page.evaluate(() =>
      [...document.querySelectorAll('#probe mspace')].map((m) => m.getAttribute('width')),
    );
    assert.deepEqual(widths, ['20em', '20em', '20em', '1cm']);
    const { bubble, flow } = await page.evaluate(() => ({
      bubble: document.getElementById('probe').getBoundingClientRect().right,
      flow: document.getElementById('chat-box').getBoundingClientRect().right,
    }));
    assert.ok(bubble <= flow, `the formulas widen the reply past the flow: ${bubble} > ${flow}`);
  } finally {
    await context.close();
  }
});

test('the TeX renderer loads after the first paint, and only for a reply with a formula', async () => {
  const stored = [
    {
      id: 's-1',
      title: '公式',
      messages: [
        { role: 'user', content: '圆的面积' },
        { role: 'assistant', content: '面积是 $\\pi r^2$。' },
      ],
    },
  ];
  const { page, context, errors } = await openWorkspace(browser, standin, {
    storage: { 'pellix.sessions.v1': JSON.stringify(stored) },
    init: watchLateParts,
  });
  try {
    await page.waitForSelector('#chat-box .md-math math');
    await drawnInFull(page);
    // Added after the first paint, and in a later animation frame than the stored reply was
    // drawn in (so after it was painted).
    assert.deepEqual(await latePartsSeen(page), {
      added: ['./late/formulas.js', './vendor/temml.css'],
      painted: true,
      early: [],
    });
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
  // Prices, a shell variable and a code span load nothing.
  assert.deepEqual(
    await latePartsFor(browser, standin, '价格 $5 and $10, 运行 echo $HOME 或 `$x$`。\n'),
    [],
  );
});

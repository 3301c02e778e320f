// Code blocks in replies, in chromium: coloured by their language in both themes (unlabelled
// and unknown ones plain), coloured once when a streamed block closes, long blocks folded and
// unfolded, the 自动换行 toggle, the copy of a folded block and of one with a folded long line
// (left plain), and the highlighter loaded after the first paint and only for a reply with a
// labelled block.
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

const lastBubble = '#chat-box > .assistant-wrap:last-child .bubble.assistant';

const turn = (page, text, size) => streamedTurn(page, standin, text, size);

// The highlighter in the page: a labelled block drawn, then taken away.
async function loadHighlighter(page) {
  await drawWhole(page, '```js\nlet a;\n```');
  await page.waitForSelector('#probe .hl-keyword');
  await page.evaluate(() => document.getElementById('probe').remove());
}

const CODE = 'const n = 42; // 答案\nfunction twice(x) {\n  return `${x}${x}`;\n}';

// Each token's text and classes in the reply's code blocks, the colours of some of them with the
// theme's token for them, and the contrast of each colour with the block's background.
function readColours() {
  const bubble = document.querySelector('#chat-box > .assistant-wrap:last-child .bubble');
  const rgb = (color) =>
    color
      .match(/\d+(\.\d+)?/g)
      .slice(0, 3)
      .map(Number);
  const luminance = (c) => {
    const [r, g, b] = rgb(c).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // A custom property's colour as the engine computes it.
  const probe = document.createElement('span');
  document.body.appendChild(probe);
  const tokenColour = (name) => {
    probe.style.color = `var(${name})`;
    return getComputedStyle(probe).color;
  };
  const blocks = [...bubble.querySelectorAll('.md-code')];
  const background = getComputedStyle(blocks[0]).backgroundColor;
  const spanOf = (text) =>
    [...blocks[0].querySelectorAll('code span')].find((s) => s.textContent === text);
  const colours = Object.fromEntries(
    [
      ['const', '--code-keyword'],
      ['42', '--code-number'],
      ['// 答案', '--code-comment'],
      ['twice', '--code-function'],
    ].map(([text, token]) => {
      const colour = getComputedStyle(spanOf(text)).color;
      return [
        text,
        { same: colour === tokenColour(token), aa: contrast(colour, background) >= 4.5, colour },
      ];
    }),
  );
  probe.remove();
  return {
    blocks: blocks.map((b) => ({
      label: b.querySelector('.md-code-lang').textContent,
      text: b.querySelector('code').textContent,
      tokens: [...b.querySelectorAll('code span')].map((s) => [s.textContent, s.className]),
    })),
    colours,
  };
}

test('a labelled code block is coloured by its language in both themes; others stay plain', async () => {
  const { page, context, errors } = await openWorkspace(browser, standin);
  try {
    await page.click('#stab-sessions');
    await turn(
      page,
      `看代码:\n\n\`\`\`js\n${CODE}\n\`\`\`\n\n\`\`\`\nconst plain = 1;\n\`\`\`\n\n\`\`\`nosuchlanguage\nconst x = 1;\n\`\`\`\n`,
    );
    await page.waitForSelector(`${lastBubble} .hl-keyword`);
    const light = await page.evaluate(readColours);
    assert.deepEqual(
      light.blocks.map((b) => [b.label, b.text]),
      [
        ['js', `${CODE}\n`],
        ['代码', 'const plain = 1;\n'],
        ['nosuchlanguage', 'const x = 1;\n'],
      ],
    );
    const [js, plain, unknown] = light.blocks;
    for (const token of [
      ['const', 'hl-keyword'],
      ['42', 'hl-number'],
      ['// 答案', 'hl-comment'],
      ['twice', 'hl-function'],
    ])
      assert.ok(
        js.tokens.some(([text, cls]) => text === token[0] && cls.split(' ').includes(token[1])),
        `${token[0]} as ${token[1]}: ${JSON.stringify(js.tokens)}`,
      );
    assert.ok(js.tokens.some(([, cls]) => /hl-(template-)?string/.test(cls)));
    assert.deepEqual([plain.tokens, unknown.tokens], [[], []]);

    await page.click('#theme-toggle');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    const dark = await page.evaluate(readColours);
    for (const [name, theme] of [
      ['light', light],
      ['dark', dark],
    ])
      for (const [text, c] of Object.entries(theme.colours))
        assert.deepEqual([c.same, c.aa], [true, true], `${name}: ${text} in ${c.colour}`);
    for (const text of Object.keys(light.colours))
      assert.notEqual(light.colours[text].colour, dark.colours[text].colour, text);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('a streamed code block stays plain while open and is coloured once, when it closes', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    await loadHighlighter(page);
    const seen = await page.evaluate(async (code) => {
      const { createReplyView } = await import('/workspace/reply-view.js');
      const host = document.createElement('div');
      host.id = 'probe';
      document.getElementById('chat-box').appendChild(host);
      // Blocks drawn, and colourings: a block drawn already coloured, or coloured after. A
      // block is seen again when the box it was drawn into is added (records come in a batch).
      const drawn = new Set();
      const colourings = [];
      const watch = new MutationObserver((records) => {
        for (const r of records) {
          const added = [...r.addedNodes].filter((n) => n.nodeType === Node.ELEMENT_NODE);
          if (r.target.nodeName === 'CODE' && added.some((n) => n.nodeName === 'SPAN'))
            colourings.push(r.target);
          for (const node of added)
            for (const block of node.matches('.md-code')
              ? [node]
              : node.querySelectorAll('.md-code')) {
              if (drawn.has(block)) continue;
              drawn.add(block);
              if (block.querySelector('code span')) colourings.push(block.querySelector('code'));
            }
        }
      });
      watch.observe(host, { childList: true, subtree: true });
      const view = createReplyView(host);
      const coloured = [];
      view.append('看代码:\n\n```js\n');
      for (const line of code.split('\n')) {
        view.append(`${line}\n`);
        view.flush();
        coloured.push(host.querySelectorAll('.hl-keyword').length);
      }
      view.append('```\n');
      view.flush();
      coloured.push(host.querySelectorAll('.md-code .hl-keyword').length > 0);
      view.append('后文与更多');
      view.flush();
      view.end();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      watch.disconnect();
      const result = {
        coloured,
        drawn: drawn.size,
        colourings: colourings.length,
        sameBlock: colourings[0] === host.querySelector('.md-code code'),
        waiting: host.querySelectorAll('[data-waiting]').length,
      };
      host.remove();
      return result;
    }, CODE);
    assert.deepEqual(seen, {
      coloured: [0, 0, 0, 0, true],
      drawn: 1,
      colourings: 1,
      sameBlock: true,
      waiting: 0,
    });
  } finally {
    await context.close();
  }
});

const numbered = (n) => Array.from({ length: n }, (_, i) => `value_${i + 1} = ${i + 1}`).join('\n');

test('a long block is folded to its first lines and unfolds; a short one is not folded', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    await page.click('#stab-sessions');
    await turn(
      page,
      `\`\`\`python\n${numbered(45)}\n\`\`\`\n\n\`\`\`python\n${numbered(30)}\n\`\`\`\n`,
      97,
    );
    const read = () =>
      page.evaluate((sel) => {
        const [long, short] = document.querySelectorAll(`${sel} .md-code`);
        const pre = long.querySelector('pre');
        const fold = long.querySelector('.md-fold');
        return {
          button: [fold.textContent, fold.getAttribute('aria-expanded')],
          linesShown: Math.round((pre.clientHeight - 16) / 18),
          clipped: pre.scrollHeight > pre.clientHeight,
          shortFold: !!short.querySelector('.md-fold'),
          shortClipped:
            short.querySelector('pre').scrollHeight > short.querySelector('pre').clientHeight,
        };
      }, lastBubble);
    assert.deepEqual(await read(), {
      button: ['展开全部 (45 行)', 'false'],
      linesShown: 20,
      clipped: true,
      shortFold: false,
      shortClipped: false,
    });
    await page.click(`${lastBubble} .md-fold`);
    assert.deepEqual(await read(), {
      button: ['收起', 'true'],
      linesShown: 45,
      clipped: false,
      shortFold: false,
      shortClipped: false,
    });
    await page.click(`${lastBubble} .md-fold`);
    const folded = await read();
    assert.deepEqual([folded.button, folded.clipped], [['展开全部 (45 行)', 'false'], true]);
  } finally {
    await context.close();
  }
});

test('自动换行 wraps long lines in place of sideways scrolling, and back', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    await page.click('#stab-sessions');
    const line = `const long = "${'很长的一行 '.repeat(60)}";`;
    await turn(page, `\`\`\`js\n${line}\n\`\`\`\n`, 97);
    const read = () =>
      page.evaluate((sel) => {
        const block = document.querySelector(`${sel} .md-code`);
        const pre = block.querySelector('pre');
        return {
          pressed: block.querySelector('.md-wrap-toggle').getAttribute('aria-pressed'),
          scrolls: pre.scrollWidth > pre.clientWidth,
          lines: Math.round((pre.clientHeight - 16) / 18),
          text: block.querySelector('code').textContent,
        };
      }, lastBubble);
    const before = await read();
    assert.deepEqual(before, { pressed: 'false', scrolls: true, lines: 1, text: `${line}\n` });
    await page.click(`${lastBubble} .md-wrap-toggle`);
    const wrapped = await read();
    assert.deepEqual(
      [wrapped.pressed, wrapped.scrolls, wrapped.text],
      ['true', false, before.text],
    );
    assert.ok(wrapped.lines > 1, `wrapped into ${wrapped.lines} line(s)`);
    await page.click(`${lastBubble} .md-wrap-toggle`);
    assert.deepEqual(await read(), before);
  } finally {
    await context.close();
  }
});

const LONG_LINE = `const blob = "${'x'.repeat(12000)}";`;

// A block folded by its line count (coloured), and a labelled block with a line too long to lay
// out at once (that line folded, the block left plain): 复制 copies either whole.
for (const [name, text, toggle, label, coloured] of [
  ['a folded block', numbered(45), '.md-fold', '展开全部 (45 行)', true],
  ['a block with a folded long line', LONG_LINE, '.long-line-toggle', '长行 (12016 字符)', false],
])
  test(`复制 on ${name} copies the whole block`, async () => {
    const { page, context } = await openWorkspace(browser, standin);
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], {
        origin: standin.base,
      });
      // With the highlighter in the page, a block it may colour is coloured as it is drawn.
      await loadHighlighter(page);
      await page.click('#stab-sessions');
      await turn(page, `\`\`\`python\n${text}\n\`\`\`\n`, 97);
      assert.deepEqual(
        await page.evaluate(
          ([sel, toggle]) => {
            const bubble = document.querySelector(sel);
            return [
              bubble.querySelector(toggle).textContent,
              !!bubble.querySelector('code [class^="hl-"]'),
            ];
          },
          [lastBubble, toggle],
        ),
        [label, coloured],
      );
      await page.click(`${lastBubble} .md-copy`);
      await page.waitForFunction(
        (sel) => document.querySelector(`${sel} .md-copy`).textContent === '已复制',
        lastBubble,
      );
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    } finally {
      await context.close();
    }
  });

test('the highlighter loads after the first paint, and only for a reply with a labelled block', async () => {
  const stored = [
    {
      id: 's-1',
      title: '代码',
      messages: [
        { role: 'user', content: '写个函数' },
        { role: 'assistant', content: `\`\`\`js\n${CODE}\n\`\`\`` },
      ],
    },
  ];
  const { page, context, errors } = await openWorkspace(browser, standin, {
    storage: { 'pellix.sessions.v1': JSON.stringify(stored) },
    init: watchLateParts,
  });
  try {
    // Drawn before the highlighter came, coloured when it did.
    await page.waitForSelector('#chat-box .hl-keyword');
    await drawnInFull(page);
    // Added after the first paint, and in a later animation frame than the stored reply was
    // drawn in (so after it was painted).
    assert.deepEqual(await latePartsSeen(page), {
      added: ['./late/code-colours.js'],
      painted: true,
      early: [],
    });
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
  // Blocks without a label, or labelled as plain text, load nothing.
  assert.deepEqual(
    await latePartsFor(
      browser,
      standin,
      '只有文字。\n\n```\n无标签的代码\n```\n\n```text\n纯文本\n```\n',
    ),
    [],
  );
});

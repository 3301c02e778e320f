// Replies drawn as Markdown, in chromium: the CommonMark spec's own examples through the page's
// renderer, hostile replies that must run nothing, load nothing and not stall, a table streamed
// in two pieces split at every point, the copy button of code blocks, links, and what stays raw
// text (user bubbles, the stored reply, the spoken reply).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import spec from 'commonmark-spec';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler } from '../standin/server.mjs';
import { MARKDOWN_REPLY } from '../support/markdown-reply.mjs';
import {
  openWorkspace,
  send,
  idle,
  storedSessions,
  replyDrawing,
  markdownDrawing,
} from './workspace-page.mjs';
import { runSpecExamples } from './markdown-support.mjs';

useBrowserAndStandin({ resetEach: true });

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The stand-in answers the chat with `text` in pieces of `size` characters.
function replyWith(text, size = 7) {
  return sseHandler(() => {
    const steps = [];
    for (let i = 0; i < text.length; i += size)
      steps.push({ frame: { delta: text.slice(i, i + size) } });
    steps.push({ frame: { delta: '', done: true, model: 'PX-1' } });
    return steps;
  });
}

async function turn(page, text, size) {
  standin.routes['POST /api/chat'] = replyWith(text, size);
  await send(page, '回复');
  await idle(page);
}

const lastBubble = '#chat-box > .assistant-wrap:last-child .bubble.assistant';

test('the CommonMark spec examples: every one without raw HTML comes out as the spec says', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    // The spec writes tabs as "→".
    const examples = spec.tests.map((e) => ({
      ...e,
      markdown: e.markdown.replace(/→/g, '\t'),
      html: e.html.replace(/→/g, '\t'),
    }));
    // With the highlighter in the page, as after a first reply with code: labelled blocks come out
    // coloured, and their colours are no part of what the CommonMark examples compare.
    await page.evaluate(async () => {
      const { renderMarkdown } = await import('/workspace/markdown.js');
      const box = document.createElement('div');
      box.id = 'warm-up';
      box.appendChild(renderMarkdown('```js\nlet a;\n```'));
      document.getElementById('chat-box').appendChild(box);
    });
    await page.waitForSelector('#warm-up .hl-keyword');
    const results = await page.evaluate(`(${runSpecExamples})(${JSON.stringify(examples)})`);
    const sections = new Map();
    for (const r of results) {
      const s = sections.get(r.section) ?? { pass: 0, total: 0, rawHtml: 0 };
      s.total++;
      if (r.rawHtml) s.rawHtml++;
      else if (r.pass) s.pass++;
      sections.set(r.section, s);
    }
    const rows = [...sections].map(
      ([name, s]) =>
        `${name}: ${s.pass}/${s.total - s.rawHtml}` + (s.rawHtml ? ` (${s.rawHtml} raw HTML)` : ''),
    );
    const passed = results.filter((r) => r.pass && !r.rawHtml).length;
    console.log(
      `CommonMark ${spec.tests.length} examples: ${passed} pass, ` +
        `${results.filter((r) => r.rawHtml).length} use raw HTML\n  ${rows.join('\n  ')}`,
    );
    const failed = results.filter((r) => !r.rawHtml && !r.pass);
    assert.deepEqual(
      failed.map((r) => ({ number: r.number, section: r.section, got: r.got, want: r.want })),
      [],
    );
  } finally {
    await context.close();
  }
});

// Where a hostile reply would send the page if it loaded anything: the stand-in itself, which
// logs every request.
const probe = (name) => `${standin.base}/probe/${name}`;

// Hostile replies: `shows` is text that must be on screen (the capped rest included).
const HOSTILE = () => [
  {
    name: 'raw script tags',
    text: `<script>window.pwned = 'script'</script>\n\n<script src="${probe('s.js')}"></script>`,
    shows: "<script>window.pwned = 'script'</script>",
  },
  {
    name: 'an img with onerror',
    text: `看图 <img src="${probe('i.png')}" onerror="window.pwned = 'img'">`,
    shows: '<img src=',
  },
  {
    name: 'javascript: links',
    text: "[点我](javascript:window.pwned='link') [大写](JaVaScRiPt:alert(1)) <javascript:alert(2)>",
    shows:
      "[点我](javascript:window.pwned='link') [大写](JaVaScRiPt:alert(1)) <javascript:alert(2)>",
  },
  {
    name: 'data:, file: and vbscript: links',
    text: '[数据](data:text/html;base64,PHNjcmlwdD4=) [文件](file:///etc/passwd) [vb](vbscript:msgbox)',
    shows:
      '[数据](data:text/html;base64,PHNjcmlwdD4=) [文件](file:///etc/passwd) [vb](vbscript:msgbox)',
  },
  {
    name: 'images from an address, a data URL and a reference',
    text: `![探针](${probe('p.png')}) ![内嵌](data:image/png;base64,iVBORw0KGgo=) ![引用][pic]\n\n[pic]: ${probe('r.png')}`,
    shows: '探针 内嵌 🖼 引用',
  },
  { name: 'quotes 10,000 deep', text: '> '.repeat(10000) + '最深处', shows: '最深处' },
  { name: 'bullet lists 10,000 deep', text: '- '.repeat(10000) + '最深处', shows: '最深处' },
  { name: 'ordered lists 10,000 deep', text: '1. '.repeat(10000) + '最深处', shows: '最深处' },
  { name: 'lists in quotes 10,000 deep', text: '> - '.repeat(10000) + '最深处', shows: '最深处' },
  {
    name: 'brackets and images 10,000 deep',
    text: '!['.repeat(10000) + '最深处' + '](u)'.repeat(10000),
    shows: '最深处',
  },
  {
    name: 'emphasis 10,000 deep',
    text: '*'.repeat(10000) + '最深处' + '*'.repeat(10000),
    shows: '最深处',
  },
  { name: 'a 1 MB single line of words', text: 'word '.repeat(200000) + '结尾', shows: '结尾' },
  { name: 'a 1 MB single line of marks', text: '*_['.repeat(333333) + '结尾', shows: '结尾' },
  {
    name: 'unclosed fences',
    text: '```js\nconst a = 1;\n\n- 不是列表\n\n~~~\n仍在代码里',
    shows: '仍在代码里',
  },
  { name: 'an unclosed fence in a list', text: '- 项\n  ```\n  代码\n\n外面', shows: '外面' },
];

// What the page drew from a reply, read in the page: elements outside the renderer's own set,
// links other than web and mail addresses or holding an address or title, the deepest nesting,
// and whether the text holds `shows` (with what waits behind a fold opened: a long line, the
// text past the nesting bound).
async function inspectDrawn({ selector, shows }) {
  const TAGS = new Set(
    'P H1 H2 H3 H4 H5 H6 UL OL LI BLOCKQUOTE HR TABLE THEAD TBODY TR TH TD EM STRONG S A CODE PRE BR DIV SPAN BUTTON INPUT BDI'.split(
      ' ',
    ),
  );
  const root = document.querySelector(selector);
  const holds = () => root.textContent.replace(/\s+/g, ' ').includes(shows);
  for (const toggle of root.querySelectorAll('.long-line-toggle, .md-rest-toggle')) toggle.click();
  // A fold shows its text a piece per frame.
  for (let i = 0; i < 600 && !holds(); i++) await new Promise((r) => requestAnimationFrame(r));
  const all = [...root.querySelectorAll('*')];
  let deepest = 0;
  for (const node of all) {
    let depth = 0;
    for (let n = node; n && n !== root; n = n.parentElement) depth++;
    deepest = Math.max(deepest, depth);
  }
  return {
    foreign: [...new Set(all.filter((n) => !TAGS.has(n.tagName)).map((n) => n.tagName))],
    // A link holds its destination for the page only: no address the web view would follow, no
    // title the model wrote.
    badLinks: [...root.querySelectorAll('a')]
      .filter(
        (a) =>
          !/^(https?:|mailto:)/i.test(a.getAttribute('data-href')) ||
          a.hasAttribute('href') ||
          a.hasAttribute('title'),
      )
      .map((a) => a.outerHTML.slice(0, 80)),
    handlers: all.filter((n) => [...n.attributes].some((at) => /^on/i.test(at.name))).length,
    deepest,
    shown: holds(),
    pwned: window.pwned ?? null,
  };
}

const CLEAN = { foreign: [], badLinks: [], handlers: 0, pwned: null, shown: true };

// A file of the page itself (such as the code highlighter, loaded once a reply has code).
const isPageFile = (pathname) => existsSync(path.join(UI_DIR, decodeURIComponent(pathname)));

test('hostile replies run nothing, load nothing and stay within a bounded depth', async (t) => {
  const { page, context, errors } = await openWorkspace(browser, standin);
  const outside = [];
  page.on('request', (r) => {
    const { pathname } = new URL(r.url());
    if (!pathname.startsWith('/api/') && !isPageFile(pathname)) outside.push(r.url());
  });
  try {
    for (const c of HOSTILE()) {
      await t.test(c.name, async () => {
        await turn(page, c.text, 997);
        const streamed = await page.evaluate(inspectDrawn, {
          selector: lastBubble,
          shows: c.shows,
        });
        // The same text drawn whole, as a stored reply is drawn on a session switch.
        const whole = await page.evaluate(
          async ({ text, shows, inspect }) => {
            const { renderMarkdown } = await import('/workspace/markdown.js');
            const box = document.createElement('div');
            box.id = 'whole-render';
            box.className = 'bubble assistant';
            box.appendChild(renderMarkdown(text));
            document.getElementById('chat-box').appendChild(box);
            // eslint-disable-next-line no-new-func
            const result = await new Function(`return (${inspect})`)()({
              selector: '#whole-render',
              shows,
            });
            box.remove();
            return result;
          },
          { text: c.text, shows: c.shows, inspect: inspectDrawn.toString() },
        );
        for (const [how, drawn] of [
          ['streamed', streamed],
          ['whole', whole],
        ]) {
          const { deepest, ...rest } = drawn;
          assert.deepEqual(rest, CLEAN, `${how}: ${JSON.stringify(drawn)}`);
          assert.ok(deepest <= 120, `${how}: nested ${deepest} deep`);
        }
        assert.deepEqual(outside, []);
        assert.deepEqual(
          standin.requests.filter((r) => r.path.startsWith('/probe/')).map((r) => r.path),
          [],
        );
        assert.deepEqual(errors.map(String), []);
      });
    }
  } finally {
    await context.close();
  }
});

// A table among other blocks, with a reference defined after its use.
const TABLE_FIXTURE = [
  '## 对比',
  '',
  '见 [说明][notes] 与下表:',
  '',
  '| 名称 | 大小 | 备注 |',
  '|:--|--:|:-:|',
  '| `a.js` | 12 KB | **新** |',
  '| b.js | 3 KB | ~~旧~~ |',
  '',
  '- 一',
  '- [x] 二',
  '',
  '```',
  'x | y',
  '```',
  '',
  '[notes]: https://example.com/notes',
].join('\n');

// Streams `text` into a reply view in two pieces split at every point (the view looks for closed
// blocks after each piece, as at an animation frame), and once piece by piece, one character
// each; reports each split whose end differs from the text drawn whole, and each split where the
// table was drawn before the blank line after it had come, or not drawn after.
async function streamAtEverySplit(text) {
  const { createReplyView } = await import('/workspace/reply-view.js');
  const { renderMarkdown } = await import('/workspace/markdown.js');
  const wholeBox = document.createElement('div');
  wholeBox.appendChild(renderMarkdown(text));
  const whole = wholeBox.innerHTML;
  const tableClosesAt = text.indexOf('\n\n', text.indexOf('| b.js')) + 2;
  const differs = [];
  const early = [];
  const stream = (pieces, onPiece) => {
    const host = document.createElement('span');
    const view = createReplyView(host);
    pieces.forEach((piece, i) => {
      view.append(piece);
      view.flush();
      onPiece?.(host, i);
    });
    view.end();
    return host.innerHTML;
  };
  for (let at = 0; at <= text.length; at++) {
    const end = stream([text.slice(0, at), text.slice(at)], (host, i) => {
      if (i === 0 && !!host.querySelector('table') !== at >= tableClosesAt) early.push(at);
    });
    if (end !== whole) differs.push(at);
  }
  const byChar = stream([...text]);
  return {
    differs,
    early,
    byCharSame: byChar === whole,
    tables: wholeBox.querySelectorAll('table').length,
  };
}

test('a table streamed in two pieces split at every point ends as the reply drawn whole', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    const result = await page.evaluate(streamAtEverySplit, TABLE_FIXTURE);
    assert.deepEqual(result, { differs: [], early: [], byCharSame: true, tables: 1 });
    // And through the page's own send path, in small pieces.
    await turn(page, TABLE_FIXTURE, 3);
    assert.equal(await replyDrawing(page), await markdownDrawing(page, TABLE_FIXTURE));
  } finally {
    await context.close();
  }
});

test('a long code block is drawn as code in the frame after its closing fence', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  try {
    const drawn = await page.evaluate(async () => {
      const { createReplyView } = await import('/workspace/reply-view.js');
      const host = document.createElement('span');
      const view = createReplyView(host);
      const said = [];
      view.append('看代码:\n\n```js\n');
      for (let i = 0; i < 400; i++) {
        view.append(`console.log(${i});\n`);
        view.flush();
      }
      said.push(!!host.querySelector('.md-code'));
      view.append('```\n');
      view.flush();
      said.push(!!host.querySelector('.md-code'), host.querySelector('.md-tail').textContent);
      return said;
    });
    assert.deepEqual(drawn, [false, true, '']);
  } finally {
    await context.close();
  }
});

test('a Markdown reply: drawn in the bubble, kept raw in storage, in the spoken reply and after a reload', async () => {
  const { page, context, errors } = await openWorkspace(browser, standin, {
    viewport: { width: 1120, height: 900 },
  });
  try {
    await page.click('#voice-mode-btn');
    standin.routes['POST /api/chat'] = replyWith(MARKDOWN_REPLY);
    await send(page, '**粗体** 与 # 井号');
    await idle(page);
    const user = await page.evaluate(() => {
      const bubble = document.querySelector('#chat-box .bubble.user');
      return [bubble.textContent, bubble.children.length];
    });
    assert.deepEqual(user, ['**粗体** 与 # 井号', 0], 'the user bubble stays as typed');
    assert.equal(await replyDrawing(page), await markdownDrawing(page, MARKDOWN_REPLY));
    const drawn = await page.evaluate((sel) => {
      const b = document.querySelector(sel);
      const all = (s) => [...b.querySelectorAll(s)];
      return {
        headings: all('h1, h2').map((h) => h.tagName + ' ' + h.textContent),
        marks: all('strong, em, s, code:not(pre code)').map((n) => n.tagName),
        items: all('li').length,
        tasks: all('input.md-task').map((c) => [c.checked, c.disabled]),
        quote: all('blockquote').length,
        cells: all('th, td')
          .map((c) => c.style.textAlign || '-')
          .slice(0, 3),
        code: all('.md-code').map((c) => [
          c.querySelector('.md-code-lang').textContent,
          c.querySelector('code').className,
          c.querySelector('.md-copy').textContent,
        ]),
        links: all('a').map((a) => [
          a.getAttribute('data-href'),
          a.textContent,
          a.getAttribute('href'),
        ]),
        hr: all('hr').length,
        rawTag: b.textContent.includes('<b>原样显示的标签</b>'),
      };
    }, lastBubble);
    assert.deepEqual(drawn, {
      headings: ['H1 发布检查', 'H2 步骤'],
      marks: ['STRONG', 'EM', 'S', 'CODE', 'CODE', 'CODE'],
      items: 7,
      tasks: [
        [true, true],
        [false, true],
      ],
      quote: 1,
      cells: ['left', 'center', 'right'],
      code: [['js', 'language-js', '复制']],
      links: [
        ['https://example.com/release-notes', '发布说明', null],
        ['https://example.com/flow.png', '🖼 发布流程图', null],
      ],
      hr: 1,
      rawTag: true,
    });
    const stored = (await storedSessions(page))[0].messages;
    assert.deepEqual(stored.at(-1), { role: 'assistant', content: MARKDOWN_REPLY });
    // The spoken reply is cleaned from the raw text: its table bars are there, its code is not.
    const tts = await standin.nextRequest('POST /api/voice/tts');
    assert.match(tts.body.text, /\| 页面 \| 通过 \|/);
    assert.match(tts.body.text, /代码略/);
    assert.doesNotMatch(tts.body.text, /renderMarkdown/);
    // A reload draws the stored reply from page storage the same way.
    await page.reload();
    await page.waitForSelector(`${lastBubble} h1`);
    assert.equal(await replyDrawing(page), await markdownDrawing(page, MARKDOWN_REPLY));
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

// The copy button copies the block's exact text: through the clipboard API, and through the copy
// command when the API refuses.
const COPY_CASES = [
  { name: 'clipboard API', refuseApi: false },
  { name: 'copy command when the API refuses', refuseApi: true },
];

test('the 复制 button of a code block copies its exact text', async (t) => {
  const code = 'const a = "<b>";\n\tif (a) {\n  return `x`;\n}';
  for (const c of COPY_CASES) {
    await t.test(c.name, async () => {
      const { page, context } = await openWorkspace(browser, standin, {
        init: c.refuseApi
          ? () => {
              navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
            }
          : undefined,
      });
      try {
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], {
          origin: standin.base,
        });
        await page.evaluate(() =>
          Clipboard.prototype.writeText.call(navigator.clipboard, 'before'),
        );
        await turn(page, `看代码:\n\n\`\`\`ts\n${code}\n\`\`\`\n`);
        await page.click(`${lastBubble} .md-copy`);
        await page.waitForFunction(
          (sel) => document.querySelector(`${sel} .md-copy`).textContent !== '复制',
          lastBubble,
        );
        assert.equal(await page.textContent(`${lastBubble} .md-copy`), '已复制');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
      } finally {
        await context.close();
      }
    });
  }
});

test('a wide table and a long code line scroll inside the bubble at every width', async (t) => {
  const wide = [
    '| ' + Array.from({ length: 12 }, (_, i) => `列${i}`).join(' | ') + ' |',
    '|' + '---|'.repeat(12),
    '| ' + Array.from({ length: 12 }, () => 'pellix-desktop_0.1.0').join(' | ') + ' |',
    '',
    '```',
    'x'.repeat(400),
    '```',
  ].join('\n');
  for (const width of [1120, 820, 640, 480]) {
    await t.test(`${width} px`, async () => {
      const { page, context } = await openWorkspace(browser, standin, {
        viewport: { width, height: 760 },
      });
      try {
        await turn(page, wide);
        const box = await page.evaluate((sel) => {
          const bubble = document.querySelector(sel);
          const flow = document.getElementById('chat-box');
          const table = bubble.querySelector('.md-table');
          const pre = bubble.querySelector('.md-code pre');
          return {
            bubbleInFlow:
              bubble.getBoundingClientRect().right <= flow.getBoundingClientRect().right,
            flowScrollsSideways: flow.scrollWidth > flow.clientWidth,
            tableScrolls: table.scrollWidth > table.clientWidth,
            codeScrolls: pre.scrollWidth > pre.clientWidth,
          };
        }, lastBubble);
        assert.deepEqual(box, {
          bubbleInFlow: true,
          flowScrollsSideways: false,
          tableScrolls: true,
          codeScrolls: true,
        });
      } finally {
        await context.close();
      }
    });
  }
});

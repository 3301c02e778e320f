// Chat turns in the workbench against the stand-in service: the blocks of a reply and their
// order, the composer's keys and lock, stopping (a reply faster than the screen included),
// failures, plans, approvals, the context panel, the long-reply renderer against the naive one,
// and service text that looks like markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler, jsonHandler, rawHandler, dropHandler, gate } from '../standin/server.mjs';
import {
  openWorkspace,
  send,
  idle,
  storedSessions,
  flow,
  text,
  replyDrawing,
  markdownDrawing,
} from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const META = {
  delta: '',
  done: true,
  model: 'PX-1',
  engine: 'pellix-fusion',
  evidence_level: 'E4',
  route: { name: 'Pellix·Alba', tier: '免费' },
  usage: { prompt_tokens: 12, completion_tokens: 64 },
};

// The newest reply wrap, as the user sees it.
function lastReply(page) {
  return page.evaluate(() => {
    const wrap = [...document.querySelectorAll('#chat-box > .assistant-wrap')].at(-1);
    const t = (sel, root = wrap) => root?.querySelector(sel)?.textContent ?? null;
    return {
      parts: [...wrap.children]
        .filter((c) => !c.classList.contains('msg-actions'))
        .map((c) => c.className),
      reply: t('.bubble.assistant'),
      cursor: !!wrap.querySelector('.stream-cursor'),
      thinkTitle: t('.think-title'),
      thinkCount: t('.think-count'),
      thinking: t('.think-body'),
      cards: [...wrap.querySelectorAll('.tool-card')].map((c) => ({
        name: t('.tool-name', c),
        status: c.querySelector('.tool-status').className + ' ' + t('.st-text', c),
        input: t('.tool-input', c),
        resultShown: !c.querySelector('.tool-result').hidden,
        result: t('.tool-result-body', c),
      })),
      plan: wrap.querySelector('.plan-card')
        ? {
            title: t('.plan-title'),
            steps: [...wrap.querySelectorAll('.plan-step')].map((s) => [
              s.querySelector('.plan-idx').textContent,
              s.querySelector('.plan-step-title').textContent,
              s.querySelector('input').checked,
              s.classList.contains('done'),
            ]),
          }
        : null,
      done: wrap.querySelector('.done-row')
        ? [...wrap.querySelector('.done-row').children].map(
            (c) => `${c.className}: ${c.textContent}`,
          )
        : null,
      metas: [...wrap.querySelectorAll(':scope > .chat-meta:not(.done-row)')].map(
        (m) => m.textContent,
      ),
    };
  });
}

const usageView = (page) =>
  page.evaluate(() => ({
    text: document.querySelector('#ctx-usage .usage-text')?.textContent,
    width: document.querySelector('#ctx-usage .usage-fill')?.style.width,
  }));

const toolLog = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#ctx-tools .tlog-row')].map((r) => ({
      dot: r.querySelector('.st-dot').className,
      name: r.querySelector('.tlog-name').textContent,
      note: r.title,
    })),
  );

test('a full turn in the agent dialect: blocks in order, side panel, status bar, storage and the service', async () => {
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { thinking: '先想 ' } },
    { frame: { thinking: 'a b\nc' } },
    {
      frame: {
        tool_call: { id: 'a', name: 'kb.search', input: { q: 'Pellix' }, status: 'running' },
      },
    },
    { frame: { delta: '你好' } },
    {
      frame: {
        context: {
          usage: { percent: 38, tokens: 48600, total: 128000 },
          memory: ['偏好简洁', '', 3, { text: '项目 Pellix' }],
        },
      },
    },
    { until: hold.promise },
    { frame: { tool_result: { id: 'a', output: '3 条结果' } } },
    { frame: { delta: ',世界' } },
    { frame: META },
  ]);
  const { page, context, errors } = await openWorkspace(browser, standin);
  await send(page, '  打个招呼  ');

  // While the reply streams: the first piece, the thinking, the running card, the context figures.
  await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent === '你好');
  await page.waitForFunction(() => document.querySelector('#ctx-usage .usage-text'));
  let reply = await lastReply(page);
  assert.deepEqual(reply.parts, ['tool-cards', 'think-panel open', 'bubble assistant']);
  assert.equal(reply.cursor, true);
  assert.equal(reply.thinkTitle, '思考中…');
  assert.equal(reply.thinkCount, '· 5 字');
  assert.equal(reply.thinking, '先想 a b\nc');
  assert.deepEqual(reply.cards, [
    {
      name: 'kb.search',
      status: 'tool-status running 运行中',
      input: '参数: {\n  "q": "Pellix"\n}',
      resultShown: false,
      result: null,
    },
  ]);
  assert.deepEqual(await usageView(page), { text: '38% · 48.6k / 128k', width: '38%' });
  assert.deepEqual(
    await page.evaluate(() =>
      [...document.querySelectorAll('#ctx-memory .ctx-item')].map((n) => n.textContent),
    ),
    ['◈ 偏好简洁', '◈ 项目 Pellix'],
  );
  const running = await page.evaluate(() => ({
    button: [
      document.getElementById('send-btn').textContent,
      document.getElementById('send-btn').className,
    ],
    locked: ['model-select', 'new-session', 'message-input', 'attach-image', 'gen-image-btn'].map(
      (id) => document.getElementById(id).disabled,
    ),
    free: ['gen-video-btn', 'voice-mode-btn'].map((id) => document.getElementById(id).disabled),
  }));
  assert.deepEqual(running, {
    button: ['停止', 'btn send stop'],
    locked: [true, true, true, true, true],
    free: [false, false],
  });

  hold.open();
  await idle(page);
  reply = await lastReply(page);
  assert.deepEqual(reply.parts, [
    'tool-cards',
    'think-panel open',
    'bubble assistant',
    'chat-meta done-row',
  ]);
  assert.equal(reply.reply, '你好,世界');
  assert.equal(reply.cursor, false);
  assert.equal(reply.thinkTitle, '思考过程');
  assert.deepEqual(
    reply.cards.map((c) => [c.status, c.resultShown, c.result]),
    [['tool-status ok 完成', true, '3 条结果']],
  );
  assert.deepEqual(reply.done, [
    'badge bd-kind: 档位 Pellix·Alba · 免费',
    'badge bd-muted: 证据 E4',
    'done-extra: 模型 PX-1 · pellix-fusion · 76 tokens',
  ]);

  assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');

  // The result opens and closes from its title row.
  const caret = () =>
    page.evaluate(() => [
      document.querySelector('.tr-caret').textContent,
      document.querySelector('.tool-result-body').hidden,
    ]);
  assert.deepEqual(await caret(), ['▸', true]);
  await page.click('.tool-result-title');
  assert.deepEqual(await caret(), ['▾', false]);
  await page.click('.tool-result-title');
  assert.deepEqual(await caret(), ['▸', true]);

  // The finished reply's token count replaces the context figures; the status bar shows it.
  assert.deepEqual(await usageView(page), { text: '76 tokens', width: '2%' });
  assert.equal(await text(page, '#ts-tokens'), '⚡ 76 tokens');
  assert.equal(await text(page, '#ts-model'), '🧠 Alba · 32k');
  assert.deepEqual(await toolLog(page), [{ dot: 'st-dot ok', name: 'a', note: '3 条结果' }]);

  // What went to the service and what was kept.
  const [chat] = standin.requestsTo('/api/chat', 'POST');
  const { model, messages, stream } = chat.body;
  assert.deepEqual(
    { model, messages, stream },
    { model: 'PX-1', messages: [{ role: 'user', content: '打个招呼' }], stream: true },
  );
  const stored = await storedSessions(page);
  assert.deepEqual(stored[0].messages, [
    { role: 'user', content: '打个招呼' },
    { role: 'assistant', content: '你好,世界' },
  ]);
  assert.equal(stored[0].title, '打个招呼');
  const posted = await standin.nextRequest(
    'POST /api/sessions',
    (r) => r.body.messages.length === 2,
  );
  assert.deepEqual(posted.body, {
    id: stored[0].id,
    title: '打个招呼',
    model: 'PX-1',
    messages: stored[0].messages,
  });
  assert.deepEqual(errors, []);
  await context.close();
});

test('OpenAI-style frames: thinking, reply, a tool call assembled at the end and the summary line', async () => {
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { choices: [{ index: 0, delta: { reasoning_content: '想' } }] } },
    { frame: { choices: [{ index: 0, delta: { content: '答' } }] } },
    {
      frame: {
        choices: [
          {
            index: 0,
            delta: {
              tool_calls: [
                { index: 0, id: 'c1', function: { name: 'search_kb', arguments: '{"q":' } },
              ],
            },
          },
        ],
      },
    },
    {
      frame: {
        choices: [
          { index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '"Pellix"}' } }] } },
        ],
      },
    },
    { data: 'this is not json' },
    {
      frame: {
        choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
        model: 'PX-1',
        usage: { total_tokens: 9 },
      },
    },
    { data: '[DONE]' },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  await send(page, '问');
  await idle(page);
  const reply = await lastReply(page);
  assert.deepEqual(reply.parts, [
    'tool-cards',
    'think-panel open',
    'bubble assistant',
    'chat-meta',
  ]);
  assert.equal(reply.reply, '答');
  assert.deepEqual(reply.cards, [
    {
      name: 'search_kb',
      status: 'tool-status ok 完成',
      input: '参数: {\n  "q": "Pellix"\n}',
      resultShown: false,
      result: null,
    },
  ]);
  assert.deepEqual(reply.metas, ['模型 PX-1 · 9 tokens']);
  assert.equal(await text(page, '#ts-tokens'), '⚡ 9 tokens');
  await context.close();
});

test('tool cards: updates by id or name, errors, results before their call, long values', async () => {
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { tool_call: { name: 'fs.read', input: null } } },
    { frame: { tool_call: { name: 'fs.read', input: 'a.txt', status: 'running' } } },
    { frame: { tool_result: { id: 'late', output: 'early result' } } },
    { frame: { tool_call: { id: 'late', name: 'web.fetch', input: { u: 'x'.repeat(400) } } } },
    { frame: { tool_call: { id: 'bad', name: 'shell.run', input: 'ls' } } },
    {
      frame: {
        tool_result: { id: 'bad', output: 'y'.repeat(5000), error: 'boom', status: 'complete' },
      },
    },
    { frame: { delta: 'ok' } },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  await send(page, 'tools');
  await idle(page);
  const { cards, parts } = await lastReply(page);
  assert.deepEqual(parts, ['tool-cards', 'bubble assistant']);
  assert.equal(cards.length, 3);
  assert.deepEqual(cards[0], {
    name: 'fs.read',
    status: 'tool-status running 运行中',
    input: '参数: a.txt',
    resultShown: false,
    result: null,
  });
  assert.deepEqual(
    [cards[1].name, cards[1].status, cards[1].result],
    ['web.fetch', 'tool-status ok 完成', 'early result'],
  );
  assert.equal(cards[1].input.length, '参数: '.length + 301);
  assert.ok(cards[1].input.endsWith('…'));
  assert.deepEqual(
    [cards[2].status, cards[2].result.length, cards[2].result.at(-1)],
    ['tool-status err 失败', 4001, '…'],
  );
  assert.deepEqual(
    (await toolLog(page)).map((e) => [e.dot, e.name, e.note.length]),
    [
      ['st-dot err', 'bad', 81],
      ['st-dot ok', 'late', 'early result'.length],
    ],
  );
  await context.close();
});

test('Enter sends, Shift+Enter breaks the line, blank input and input-method Enter do nothing', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  await page.fill('#message-input', '   ');
  await page.press('#message-input', 'Enter');
  assert.equal(await page.inputValue('#message-input'), '   ');

  await page.fill('#message-input', '');
  await page.type('#message-input', '第一行');
  await page.press('#message-input', 'Shift+Enter');
  await page.type('#message-input', '第二行');
  assert.equal(await page.inputValue('#message-input'), '第一行\n第二行');
  await page.evaluate(() =>
    document
      .getElementById('message-input')
      .dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true }),
      ),
  );
  assert.equal(standin.requestsTo('/api/chat').length, 0);

  const grown = await page.evaluate(() => document.getElementById('message-input').offsetHeight);
  await page.press('#message-input', 'Enter');
  await idle(page);
  assert.equal(await page.inputValue('#message-input'), '');
  assert.deepEqual(standin.requestsTo('/api/chat')[0].body.messages, [
    { role: 'user', content: '第一行\n第二行' },
  ]);
  assert.equal(await text(page, '#chat-box .msg-user .bubble.user'), '第一行\n第二行');

  // The composer grows with its text up to 160 px.
  const shrunk = await page.evaluate(() => document.getElementById('message-input').offsetHeight);
  assert.ok(grown > shrunk, `two lines (${grown}px) are taller than none (${shrunk}px)`);
  await page.fill('#message-input', Array.from({ length: 30 }, (_, i) => `行 ${i}`).join('\n'));
  assert.equal(
    await page.evaluate(() => document.getElementById('message-input').style.height),
    '160px',
  );
  await context.close();
});

test('stopping: before the first piece and after some text, nothing of the reply is stored', async (t) => {
  const cases = [
    {
      name: 'before the first piece',
      script: [],
      shown: null,
      note: '⏹ 已手动停止(无内容生成)',
      inWrap: false,
    },
    {
      name: 'after some text',
      script: [{ frame: { delta: '部分回' } }, { frame: { delta: '复' } }],
      shown: '部分回复',
      note: '⏹ 已手动停止(保留已生成部分)',
      inWrap: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      const hold = gate();
      standin.routes['POST /api/chat'] = sseHandler([
        { frame: { thinking: '想' } },
        ...c.script,
        { until: hold.promise },
        { frame: { delta: '不该出现' } },
      ]);
      const { page, context } = await openWorkspace(browser, standin);
      t.after(() => context.close());
      await send(page, '停一下');
      await page.waitForFunction(
        (shown) =>
          document.querySelector('.think-body')?.textContent === '想' &&
          (shown === null || document.querySelector('.stream-text')?.textContent === shown),
        c.shown,
      );
      await page.click('#send-btn');
      await idle(page);
      hold.open();
      const rows = await flow(page);
      const last = rows.at(-1);
      if (c.inWrap) {
        assert.equal(last.cls, 'assistant-wrap', c.name);
        assert.deepEqual(last.parts, ['think-panel open', 'bubble assistant', 'chat-meta'], c.name);
        const reply = await lastReply(page);
        assert.equal(reply.reply, c.shown, c.name);
        assert.equal(reply.thinkTitle, '思考中…', c.name);
        assert.deepEqual(reply.metas, [c.note], c.name);
      } else {
        assert.deepEqual([last.cls, last.text], ['chat-meta', c.note], c.name);
        assert.deepEqual(rows.at(-2).cls, 'msg-user', c.name);
      }
      const stored = await storedSessions(page);
      assert.deepEqual(stored[0].messages, [{ role: 'user', content: '停一下' }], c.name);
      // After the stop the composer works again.
      standin.routes['POST /api/chat'] = sseHandler([{ frame: { delta: '好' } }]);
      await send(page, '再来');
      await idle(page);
      assert.equal((await lastReply(page)).reply, '好', c.name);
    });
  }
});

test('a reply that comes faster than it can be drawn grows on screen while it streams, and Stop ends it', async (t) => {
  // About 2 MB of reply in 40,000 pieces, all in one write: the page gets it far faster than it
  // can draw it. The stand-in then holds the stream open.
  const pieces = Array.from({ length: 40000 }, (_, i) => `第${i}段 ${'流'.repeat(i % 30)}\n`);
  const reply = pieces.join('');
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    ...pieces.map((delta) => ({ frame: { delta } })),
    { until: hold.promise },
    { frame: { delta: '不该出现' } },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => {
    hold.open();
    return context.close();
  });
  // The length of the reply on screen at every frame drawn.
  await page.evaluate(() => {
    window.__shown = [];
    const tick = () => {
      const span = document.querySelector('#chat-box > .assistant-wrap:last-child .stream-text');
      window.__shown.push(span ? span.textContent.length : 0);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await send(page, '长回复');
  const request = await standin.nextRequest('POST /api/chat');
  // Stop once the reply has grown on screen twice, or once all of it is there at once.
  await page.waitForFunction((total) => {
    const lengths = window.__shown.filter((n) => n > 0);
    return new Set(lengths).size >= 2 || lengths.includes(total);
  }, reply.length);
  await page.click('#send-btn');
  await idle(page);
  hold.open();

  const shown = await text(page, '#chat-box > .assistant-wrap:last-child .stream-text');
  assert.ok(shown.length > 0 && reply.startsWith(shown), 'what is shown is the start of the reply');
  const growing = new Set(
    (await page.evaluate(() => window.__shown)).filter((n) => n > 0 && n < reply.length),
  );
  assert.ok(growing.size >= 2, `frames drawn with the reply part-way: ${growing.size}`);
  assert.deepEqual((await lastReply(page)).metas, ['⏹ 已手动停止(保留已生成部分)']);
  assert.equal(await request.outcome, 'aborted');
  const stored = await storedSessions(page);
  assert.deepEqual(stored[0].messages, [{ role: 'user', content: '长回复' }]);
});

test('a streaming reply at its widest keeps the width its content gives it, and follows the window', async (t) => {
  // One line of some 70 characters: wider than the flow lets a reply be at this window size,
  // narrower than that in a much wider window.
  const line = '这一行回复比窗口里的气泡还宽，'.repeat(5);
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    ...[...line].map((delta) => ({ frame: { delta } })),
    { until: hold.promise },
  ]);
  const { page, context } = await openWorkspace(browser, standin, {
    viewport: { width: 1000, height: 700 },
  });
  t.after(() => {
    hold.open();
    return context.close();
  });
  await send(page, '宽度');
  await page.waitForFunction(
    (line) =>
      document
        .querySelector('#chat-box > .assistant-wrap:last-child .bubble.assistant')
        ?.textContent.includes(line),
    line,
  );
  // The wrap's width as drawn, and as its content alone would make it (the fixed width taken away).
  const widths = () =>
    page.evaluate(() => {
      const box = document.getElementById('chat-box');
      const wrap = box.lastElementChild;
      const drawn = wrap.getBoundingClientRect().width;
      const held = wrap.classList.contains('held-width');
      wrap.classList.remove('held-width');
      const natural = wrap.getBoundingClientRect().width;
      if (held) wrap.classList.add('held-width');
      const style = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { drawn, natural, held, widest: room * 0.86 };
    });
  const streaming = await widths();
  assert.ok(streaming.held, 'the reply at its widest has its width fixed while it streams');
  assert.ok(Math.abs(streaming.drawn - streaming.natural) < 1, JSON.stringify(streaming));

  await page.setViewportSize({ width: 1900, height: 700 });
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  );
  const wider = await widths();
  assert.ok(
    wider.natural < wider.widest - 20,
    `the line fits a wider window: ${JSON.stringify(wider)}`,
  );
  assert.ok(Math.abs(wider.drawn - wider.natural) < 1, JSON.stringify(wider));

  hold.open();
  await idle(page);
});

test('failures: an error row in the flow, the reply removed, only the user message stored', async (t) => {
  const cases = [
    {
      route: jsonHandler(400, { ok: false, error: 'UNKNOWN_MODEL' }),
      row: '请求失败: 流式请求失败 HTTP 400该模型档位不被服务端支持',
    },
    { route: rawHandler(502, 'bad gateway'), row: '请求失败: 流式请求失败 HTTP 502 — bad gateway' },
    {
      route: jsonHandler(500, { ok: false, message: '模型超时' }, { headDelayMs: 300 }),
      row: '请求失败: 流式请求失败 HTTP 500 — 模型超时',
    },
    {
      route: sseHandler([{ frame: { delta: '半句' } }, { delay: 100 }, { drop: true }]),
      row: /^请求失败: 流式读取中断: /,
    },
    {
      route: dropHandler(),
      row: /^请求失败: 无法连接Pellix服务\(http:\/\/127\.0\.0\.1:\d+\/api\/chat\): .+ — 请确认服务已启动$/,
    },
  ];
  for (const c of cases) {
    await t.test(String(c.row), async (t) => {
      standin.reset();
      standin.routes['POST /api/chat'] = c.route;
      const { page, context } = await openWorkspace(browser, standin);
      t.after(() => context.close());
      await send(page, '会失败');
      await idle(page);
      const rows = await flow(page);
      assert.deepEqual(
        rows.slice(-2).map((r) => r.cls),
        ['msg-user', 'msg-user'],
      );
      const row = await page.evaluate(() => {
        const bubble = document.querySelector('#chat-box > .msg-user:last-child > .bubble');
        return { cls: bubble.className, text: bubble.textContent };
      });
      assert.equal(row.cls, 'bubble error');
      if (typeof c.row === 'string') assert.equal(row.text, c.row);
      else assert.match(row.text, c.row);
      assert.equal(await page.locator('#chat-box .stream-text').count(), 0);
      assert.deepEqual((await storedSessions(page))[0].messages, [
        { role: 'user', content: '会失败' },
      ]);
    });
  }
});

test('an empty reply shows （空回复） and stores nothing, but the session is touched', async () => {
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    { until: hold.promise },
    { frame: { delta: '', done: true, model: 'PX-1' } },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  await send(page, '空');
  const before = (await storedSessions(page))[0].updatedAt;
  await new Promise((r) => setTimeout(r, 20));
  hold.open();
  await idle(page);
  const reply = await lastReply(page);
  assert.equal(reply.reply, '（空回复）');
  assert.deepEqual(reply.metas, ['模型 PX-1']);
  const stored = (await storedSessions(page))[0];
  assert.deepEqual(stored.messages, [{ role: 'user', content: '空' }]);
  assert.ok(stored.updatedAt > before, 'updatedAt moves on');
  await context.close();
});

test('plans: from a fenced block, from a plan event (which wins), a plan-only reply, twelve steps', async (t) => {
  const fenced =
    '先这样做:\n```json\n{"steps": ["读取", "修改", {"title": "验证", "done": true}]}\n```';
  const twelve = Array.from({ length: 12 }, (_, i) => ({
    title: `步骤${i + 1}`,
    status: i === 1 ? 'complete' : 'pending',
  }));
  const cases = [
    {
      name: 'fenced block',
      frames: [{ delta: fenced }],
      reply: '先这样做:',
      plan: [
        '计划 · 3 步',
        [
          ['01', '读取', false],
          ['02', '修改', false],
          ['03', '验证', true],
        ],
      ],
    },
    {
      name: 'plan event and a plan in the text',
      frames: [
        { plan: ['甲'] },
        { delta: fenced },
        { planEvent: { steps: [{ title: '乙', state: 'done' }] } },
      ],
      reply: fenced,
      plan: ['计划 · 1 步', [['01', '乙', true]]],
    },
    {
      name: 'only a plan',
      frames: [{ delta: '["一", "二"]' }],
      reply: '["一", "二"]',
      plan: [
        '计划 · 2 步',
        [
          ['01', '一', false],
          ['02', '二', false],
        ],
      ],
    },
    {
      name: 'twelve steps',
      frames: [{ plan: twelve }],
      reply: '',
      plan: [
        '计划 · 12 步',
        twelve.map((s, i) => [String(i + 1).padStart(2, '0'), s.title, i === 1]),
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      standin.routes['POST /api/chat'] = sseHandler([
        ...c.frames.map((frame) => ({ frame })),
        { frame: META },
      ]);
      const { page, context } = await openWorkspace(browser, standin);
      t.after(() => context.close());
      await send(page, c.name);
      await idle(page);
      const reply = await lastReply(page);
      assert.deepEqual(
        reply.parts.slice(-3),
        ['bubble assistant', 'plan-card', 'chat-meta done-row'],
        c.name,
      );
      assert.equal(await replyDrawing(page), await markdownDrawing(page, c.reply), c.name);
      assert.deepEqual(
        [reply.plan.title, reply.plan.steps.map((s) => s.slice(0, 3))],
        c.plan,
        c.name,
      );
      assert.ok(
        reply.plan.steps.every((s) => s[2] === s[3]),
        `${c.name}: ticked rows carry done`,
      );
      const stored = (await storedSessions(page))[0].messages;
      const whole = c.frames.map((f) => f.delta ?? '').join('');
      assert.deepEqual(
        stored.slice(1),
        whole ? [{ role: 'assistant', content: whole }] : [],
        c.name,
      );
    });
  }
});

test('ticking a plan step toggles its row only', async () => {
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { plan: ['一', '二'] } },
    { frame: { delta: '计划如上' } },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  await send(page, 'plan');
  await idle(page);
  await standin.nextRequest('POST /api/sessions', (r) => r.body.messages.length === 2);
  const posts = () => standin.requests.filter((r) => r.method !== 'GET').length;
  const requests = posts();
  await page.click('.plan-step:nth-child(2) .plan-step-title');
  assert.deepEqual(
    (await lastReply(page)).plan.steps.map((s) => s.slice(2)),
    [
      [false, false],
      [true, true],
    ],
  );
  await page.click('.plan-step:nth-child(2) input');
  assert.deepEqual(
    (await lastReply(page)).plan.steps.map((s) => s.slice(2)),
    [
      [false, false],
      [false, false],
    ],
  );
  assert.equal(posts(), requests, 'nothing is sent');
  await context.close();
});

test('approvals: allow and deny are posted, logged and reported; failures and requests without id', async (t) => {
  const cases = [
    {
      decision: 'allow',
      button: '#approval-allow',
      dot: 'st-dot ok',
      status: '已允许请求「执行检索」',
      ok: true,
    },
    {
      decision: 'deny',
      button: '#approval-deny',
      dot: 'st-dot err',
      status: '已拒绝请求「执行检索」',
      ok: true,
    },
    {
      decision: 'allow',
      button: '#approval-allow',
      fail: true,
      status: '审批提交失败: 审批提交失败 HTTP 503 — 忙',
      ok: false,
    },
    { decision: 'deny', button: '#approval-deny', noId: true },
  ];
  for (const c of cases) {
    await t.test(
      `${c.decision}${c.fail ? ' answered 503' : ''}${c.noId ? ' without id' : ''}`,
      async (t) => {
        standin.reset();
        const hold = gate();
        const confirm = c.noId
          ? { title: '无编号', message: '不会发送' }
          : { id: 'ap-1', title: '执行检索', message: '检索知识库?' };
        standin.routes['POST /api/chat'] = sseHandler([
          { frame: { delta: '等待确认' } },
          { frame: { confirm } },
          { until: hold.promise },
          { frame: { delta: '。' } },
        ]);
        if (c.fail)
          standin.routes['POST /api/approve'] = jsonHandler(503, { ok: false, message: '忙' });
        standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
        const { page, context } = await openWorkspace(browser, standin);
        t.after(() => context.close());
        await page.waitForFunction(() =>
          document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
        );
        await send(page, '查一下');
        await page.waitForFunction(
          () => !document.getElementById('approval-overlay').classList.contains('hidden'),
        );
        assert.deepEqual(
          [await text(page, '#approval-title'), await text(page, '#approval-message')],
          [confirm.title, confirm.message],
        );
        await page.click(c.button);
        assert.equal(
          await page.evaluate(() =>
            document.getElementById('approval-overlay').classList.contains('hidden'),
          ),
          true,
        );
        if (c.noId) {
          hold.open();
          await idle(page);
          assert.equal(standin.requestsTo('/api/approve').length, 0);
          assert.deepEqual(await toolLog(page), []);
          return;
        }
        await page.waitForFunction(
          (want) => document.getElementById('status-text').textContent === want,
          c.status,
        );
        const approve = standin.requestsTo('/api/approve');
        assert.deepEqual(
          approve.map((r) => r.body),
          [{ approvalId: 'ap-1', decision: c.decision }],
        );
        assert.equal(await text(page, '#status-text'), c.status);
        // The service answered either way: the badge stays online, the line takes the tone.
        assert.equal(await text(page, '#health-text'), '服务在线');
        assert.equal(
          await page.evaluate(() => document.getElementById('status-text').className),
          c.ok ? '' : 'err',
        );
        if (!c.fail)
          assert.deepEqual(await toolLog(page), [
            { dot: c.dot, name: 'approval:执行检索', note: c.decision },
          ]);
        else assert.deepEqual(await toolLog(page), []);
        // The reply went on meanwhile.
        hold.open();
        await idle(page);
        assert.equal((await lastReply(page)).reply, '等待确认。');
      },
    );
  }
});

test('context panel figures and the tool log from context events', async (t) => {
  const cases = [
    {
      usage: { percent: 38, tokens: 48600, total: 128000 },
      text: '38% · 48.6k / 128k',
      width: '38%',
    },
    { usage: { tokens: 5000, total: 0 }, text: '5k tokens', width: '2%' },
    { usage: { tokens: 96000, total: 64000 }, text: '150% · 96k / 64k', width: '100%' },
    { usage: { ratio: 0.005 }, text: '1%', width: '2%' },
    { usage: {}, text: '—', width: '2%' },
  ];
  const tools = Array.from({ length: 31 }, (_, i) => ({
    name: `t${i}`,
    status: i % 2 ? 'error' : undefined,
    output: `out ${i}`,
  }));
  const frames = cases.map((c) => ({ context: { usage: c.usage } }));
  const hold = gate();
  const release = [];
  const steps = [];
  frames.forEach((frame, i) => {
    const g = gate();
    release.push(g);
    steps.push({ frame }, { until: g.promise });
  });
  steps.push(
    { frame: { context: { tools, memory: [] } } },
    { until: hold.promise },
    { frame: { delta: '完' } },
  );
  standin.routes['POST /api/chat'] = sseHandler(steps);
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await send(page, '上下文');
  for (const [i, c] of cases.entries()) {
    await t.test(JSON.stringify(c.usage), async () => {
      await page.waitForFunction(
        (want) => document.querySelector('#ctx-usage .usage-text')?.textContent === want,
        c.text,
      );
      assert.deepEqual(
        await usageView(page),
        { text: c.text, width: c.width },
        JSON.stringify(c.usage),
      );
      release[i].open();
    });
  }
  await page.waitForFunction(() => document.querySelectorAll('#ctx-tools .tlog-row').length === 30);
  const log = await toolLog(page);
  assert.deepEqual(log[0], { dot: 'st-dot ok', name: 't30', note: 'out 30' });
  assert.deepEqual(log[1], { dot: 'st-dot err', name: 't29', note: 'out 29' });
  assert.equal(log.at(-1).name, 't1', 'the first logged entry is gone');
  assert.equal(
    await text(page, '#ctx-memory'),
    '—',
    'an empty memory list leaves the section alone',
  );
  hold.open();
  await idle(page);
});

test('model tiers: options, hint, status bar and the tier sent', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  const options = await page.evaluate(() =>
    [...document.querySelectorAll('#model-select option')].map((o) => [
      o.value,
      o.textContent,
      o.title,
    ]),
  );
  assert.deepEqual(options[3], [
    'PX-4',
    'PX-4 · Dorsa · 旗舰 · 128k',
    '旗舰级(Sol/Opus 级) · 复杂任务/长上下文(上下文 128k)',
  ]);
  assert.equal(options.length, 5);
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById('model-hint').textContent,
      document.getElementById('model-hint').title,
    ]),
    ['Pellix·Alba · 免费 · 32k 上下文', '轻快免费档 · 日常问答/闲聊'],
  );
  await page.selectOption('#model-select', 'PX-5');
  assert.equal(await text(page, '#model-hint'), 'Pellix·Evra · 超旗舰推理 · 256k 上下文');
  assert.equal(await text(page, '#ts-model'), '🧠 Evra · 256k');
  assert.equal(await text(page, '#ts-mode'), '💬 普通对话');
  await send(page, '档位');
  await idle(page);
  assert.equal(standin.requestsTo('/api/chat')[0].body.model, 'PX-5');
  await context.close();
});

// Mid-stream the open block is plain text in the tail (a text view of whole-line blocks), and
// it must look exactly like its text in one text node; at the end the bubble is the whole text
// drawn as Markdown at once.
test('a long streamed reply looks exactly like the whole text set at once, mid-stream and at the end', async (t) => {
  const line = (n, w) =>
    Array.from({ length: n }, (_, i) => `第${i}行 ` + 'x'.repeat(w + (i % 7) * 9)).join('\n');
  const cases = {
    'ends with a line break': line(60, 40) + '\n',
    'paragraphs and blank lines': line(30, 50) + '\n\n' + line(40, 30) + '\n\n\n',
    'ends inside a line': line(80, 35) + '\nabc',
    'one long line': 'y'.repeat(9000),
    'CRLF lines and wide text': line(50, 20).replace(/\n/g, '\r\n') + ' 中文'.repeat(500),
  };
  // The replies whose text is all in the open tail when the last piece has come (the others end
  // in closed paragraphs, or are one line, which the tail does not split).
  const inTailBlocks = new Set([
    'ends with a line break',
    'ends inside a line',
    'CRLF lines and wide text',
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  const tailSelector = '#chat-box > .assistant-wrap:last-child .stream-text > .md-tail';
  // Freezes the blinking cursor, then compares the bubble with the same bubble holding the tail's
  // text in one text node.
  const sameAsNaive = async () => {
    await page.evaluate(
      () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
    );
    await page.evaluate(() => {
      document.querySelectorAll('.stream-cursor').forEach((c) => (c.style.animation = 'none'));
      // Boxes off screen are not painted until they come into view; the picture of the whole
      // bubble is taken with all of them painted, to compare where the text breaks.
      document
        .querySelectorAll('.text-chunk')
        .forEach((c) => (c.style.contentVisibility = 'visible'));
    });
    const bubble = page.locator('#chat-box > .assistant-wrap:last-child .bubble.assistant');
    const streamed = await bubble.screenshot();
    await page.evaluate((sel) => {
      const tail = document.querySelector(sel);
      window.__blocks = [...tail.childNodes];
      tail.textContent = tail.textContent;
    }, tailSelector);
    const naive = await bubble.screenshot();
    await page.evaluate(
      (sel) => document.querySelector(sel).replaceChildren(...window.__blocks),
      tailSelector,
    );
    return streamed.equals(naive);
  };
  for (const [name, reply] of Object.entries(cases)) {
    await t.test(name, async () => {
      const hold = gate();
      const pieces = [];
      for (let i = 0; i < reply.length; i += 37)
        pieces.push({ frame: { delta: reply.slice(i, i + 37) } });
      standin.routes['POST /api/chat'] = sseHandler([
        ...pieces,
        { until: hold.promise },
        { frame: { delta: '' } },
      ]);
      await send(page, name);
      const ending = reply.replace(/\s+/g, '').slice(-30);
      await page.waitForFunction(
        (end) =>
          document
            .querySelector('#chat-box > .assistant-wrap:last-child .stream-text')
            ?.textContent.replace(/\s+/g, '')
            .endsWith(end),
        ending,
      );
      const tail = await text(page, tailSelector);
      if (inTailBlocks.has(name)) {
        assert.equal(tail, reply.replace(/\r\n/g, '\n'), name);
        const blocks = await page.evaluate(
          (sel) => document.querySelectorAll(`${sel} > span`).length,
          tailSelector,
        );
        assert.ok(blocks > 1, `${name}: the text is split into blocks (${blocks})`);
      }
      assert.ok(await sameAsNaive(), `${name}: mid-stream`);
      hold.open();
      await idle(page);
      assert.equal(await replyDrawing(page), await markdownDrawing(page, reply), name);
      await page.evaluate(() => (document.getElementById('chat-box').textContent = ''));
    });
  }
});

test('service text that looks like markup is shown as text everywhere and never runs', async () => {
  const evil = (tag) =>
    `<img src=x onerror="window.__pwned='${tag}'"><script>window.__pwned='${tag}-s'</script>`;
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { thinking: evil('thinking') } },
    { frame: { tool_call: { id: evil('id'), name: evil('name'), input: evil('input') } } },
    { frame: { tool_result: { id: evil('id'), output: evil('output') } } },
    { frame: { plan: [evil('plan')] } },
    { frame: { confirm: { id: 'x', title: evil('title'), message: evil('message') } } },
    {
      frame: {
        context: { memory: [evil('memory')], tools: [{ name: evil('tool'), note: evil('note') }] },
      },
    },
    { frame: { delta: evil('reply') } },
    { until: hold.promise },
    {
      frame: {
        model: evil('model'),
        engine: evil('engine'),
        evidence_level: evil('evidence'),
        route: { name: evil('route'), tier: evil('tier') },
        usage: { total_tokens: 3 },
      },
    },
  ]);
  standin.routes['GET /api/health'] = jsonHandler(200, {
    ok: true,
    service: evil('service'),
    version: '1',
    engine: evil('health'),
  });
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context } = await openWorkspace(browser, standin);
  await send(page, evil('user'));
  await page.waitForFunction(
    () => !document.getElementById('approval-overlay').classList.contains('hidden'),
  );
  const dialog = [await text(page, '#approval-title'), await text(page, '#approval-message')];
  hold.open();
  await idle(page);
  const shown = await page.evaluate(() => ({
    reply: document.querySelector('#chat-box > .assistant-wrap:last-child .stream-text')
      .textContent,
    thinking: document.querySelector('.think-body').textContent,
    tool: [
      document.querySelector('.tool-name').textContent,
      document.querySelector('.tool-input').textContent,
      document.querySelector('.tool-result-body').textContent,
    ],
    plan: document.querySelector('.plan-step-title').textContent,
    memory: document.querySelector('#ctx-memory .ctx-item').textContent,
    log: [...document.querySelectorAll('#ctx-tools .tlog-name')].map((n) => n.textContent),
    done: document.querySelector('.done-row').textContent,
    user: document.querySelector('.bubble.user').textContent,
    session: document.querySelector('.session-title').textContent,
    engine: document.getElementById('ts-engine').textContent,
    status: document.getElementById('health-badge').title,
    elements: document.querySelectorAll(
      'body img, #chat-box script, .ctx-panel script, #approval-overlay script',
    ).length,
    pwned: window.__pwned ?? null,
  }));
  assert.equal(shown.elements, 0, 'no element was made from service text');
  assert.equal(shown.pwned, null, 'no service text ran');
  assert.deepEqual(dialog, [evil('title'), evil('message')]);
  assert.equal(shown.reply, evil('reply'));
  assert.equal(shown.thinking, evil('thinking'));
  assert.deepEqual(shown.tool, [evil('name'), `参数: ${evil('input')}`, evil('output')]);
  assert.equal(shown.plan, evil('plan'));
  assert.equal(shown.memory, `◈ ${evil('memory')}`);
  assert.ok(shown.log.includes(evil('tool')) && shown.log.includes(evil('id')));
  assert.equal(
    shown.done,
    `档位 ${evil('route')} · ${evil('tier')}证据 ${evil('evidence')}模型 ${evil('model')} · ${evil('engine')} · 3 tokens`,
  );
  assert.equal(shown.user, evil('user'));
  assert.equal(shown.session, evil('user').slice(0, 28));
  assert.ok(shown.engine.includes(evil('health')));
  assert.ok(
    shown.status.startsWith(`Pellix服务在线 · ${evil('service')} v1 · 引擎 ${evil('health')}`),
    shown.status,
  );
  await context.close();
});

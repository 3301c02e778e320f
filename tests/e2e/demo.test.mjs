// The offline demo service (?mock=1): a whole chat turn with no agent service anywhere, the
// scripted streams through the page's own streaming client, the router's answers, and the shared
// installation of the router over the real request function and the shell's bridge object.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
// The stand-in only serves the page files here: the page's service address points elsewhere.
import { browser, standin as pages, useBrowserAndStandin } from '../support/suite.mjs';
import { until, closedLoopbackBase } from '../support/wait.mjs';

useBrowserAndStandin();

let deadBase; // a loopback address where nothing listens

before(async () => {
  deadBase = await closedLoopbackBase();
});

async function openDemoPage({ clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const serviceRequests = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/') || url.pathname.startsWith('/v1/'))
      serviceRequests.push(`${req.method()} ${url.pathname}`);
  });
  page.on('dialog', (d) => d.dismiss());
  await page.addInitScript((base) => localStorage.setItem('pellix_service_base', base), deadBase);
  if (clock) await page.clock.install({ time: new Date('2026-08-16T09:00:00Z') });
  await page.goto(`${pages.base}/index.html?mock=1`);
  await until(
    page,
    () => document.getElementById('health-dot')?.className === 'dot ok',
    null,
    'the demo health check',
  );
  return { page, context, serviceRequests };
}

// What the flow and the side panel show of the newest reply.
function turnView() {
  const lines = (s) => (s === null ? null : s.replace(/\n+/g, '\n').replace(/\n$/, ''));
  const wrap = [...document.querySelectorAll('#chat-box .assistant-wrap')].at(-1) || null;
  const all = (root, sel) => (root ? [...root.querySelectorAll(sel)] : []);
  const text = (node) => (node ? node.textContent : null);
  const overlay = document.getElementById('approval-overlay');
  const doneRow = wrap?.querySelector('.done-row');
  return {
    thinking: text(wrap?.querySelector('.think-body')),
    thinkingTitle: text(wrap?.querySelector('.think-title')),
    cards: all(wrap, '.tool-card').map((c) => ({
      name: text(c.querySelector('.tool-name')),
      status: text(c.querySelector('.tool-status .st-text')),
      input: text(c.querySelector('.tool-input')),
      result: text(c.querySelector('.tool-result-body')),
    })),
    // The reply's lines as they read, blank lines left out: drawn Markdown blocks stand apart
    // by their margins, not by the text's blank lines.
    reply: lines(
      (
        wrap?.querySelector('.bubble.assistant .stream-text') ||
        wrap?.querySelector('.bubble.assistant')
      )?.innerText ?? null,
    ),
    plan: all(wrap, '.plan-step').map(
      (s) => `${text(s.querySelector('.plan-idx'))} ${text(s.querySelector('.plan-step-title'))}`,
    ),
    done: doneRow ? [...doneRow.children].map((c) => c.textContent) : null,
    usage: text(document.querySelector('#ctx-usage .usage-text')),
    memory: all(document.getElementById('ctx-memory'), '.ctx-item').map((n) => n.textContent),
    toolLog: all(document.getElementById('ctx-tools'), '.tlog-row .tlog-name').map(
      (n) => n.textContent,
    ),
    approval:
      overlay && !overlay.classList.contains('hidden')
        ? text(document.getElementById('approval-title'))
        : null,
  };
}

const TURN_VIEW = `(${turnView})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Drives the paused page clock through one turn; `now` counts from the turn's request. The page
// defers some of its work to animation frames and timers, so `until` lets the clock run in small
// steps, never reaching `limit` (the next scripted frame), until `fn` holds in the page.
function turnClock(page) {
  let now = 0;
  const to = async (ms) => {
    if (ms > now) await page.clock.runFor(ms - now);
    now = Math.max(now, ms);
  };
  const until = async (fn, arg, limit) => {
    const check = () => (typeof fn === 'string' ? page.evaluate(fn) : page.evaluate(fn, arg));
    for (;;) {
      for (let i = 0; i < 10; i++) {
        const value = await check();
        if (value) return value;
        await sleep(10);
      }
      if (now + 5 >= limit) return check();
      await to(now + 5);
    }
  };
  // Gives the view once it equals `expected`, else the last view seen, for the assertion to show.
  const settle = async (expected, limit) => {
    const want = JSON.stringify(expected);
    const same = await until(
      `JSON.stringify(${TURN_VIEW}) === ${JSON.stringify(want)}`,
      null,
      limit,
    );
    return same ? expected : page.evaluate(TURN_VIEW);
  };
  return { to, until, settle };
}

const KB_INPUT = '参数: ' + JSON.stringify({ query: 'Pellix服务 3866 端口', top_k: 3 }, null, 2);
const WEB_INPUT = '参数: ' + JSON.stringify({ query: 'pellix service' }, null, 2);
const lines = (s) => s.replace(/\n+/g, '\n').replace(/\n$/, '');
const REPLY_PIECES = [
  '你好, 我是Pellix 👋',
  '\n\n这是 mock 模式(?mock=1)注入的假 SSE 流。',
  '\n\n流式渲染自测: 逐块追加、思考面板、工具卡片、计划清单与停止按钮。',
  '\n\n计划如下:\n```json\n{"steps":[{"title":"检索本地知识库"},{"title":"组织回答"},{"title":"输出最终回复"}]}\n```',
];

// The expected view after each frame of the agent-service script, built up frame by frame.
function expectedViews() {
  const views = [];
  let v = {
    thinking: '正在检索Pellix本地知识库…',
    thinkingTitle: '思考中…',
    cards: [],
    reply: '',
    plan: [],
    done: null,
    usage: null,
    memory: [],
    toolLog: [],
    approval: null,
  };
  const step = (change) => {
    v = { ...v, ...change(v) };
    views.push(v);
  };
  step(() => ({}));
  step((p) => ({ thinking: p.thinking + '已找到 2 条相关片段, 正在组织回答框架。' }));
  step(() => ({
    usage: '38% · 48.6k / 128k',
    memory: ['◈ 用户偏好中文、简洁的回复', '◈ 上次会话主题: 任务树', '◈ 当前角色: 医生 / 内科'],
    toolLog: ['web_search', 'kb_lookup'],
  }));
  step(() => ({ cards: [{ name: 'kb_lookup', status: '运行中', input: KB_INPUT, result: null }] }));
  step((p) => ({
    cards: [{ ...p.cards[0], status: '完成', result: '找到 3 条相关片段, 均指向本地知识库。' }],
    toolLog: ['tc-mock-1', ...p.toolLog],
  }));
  step((p) => ({
    cards: [...p.cards, { name: 'web_search', status: '运行中', input: WEB_INPUT, result: null }],
  }));
  for (const piece of REPLY_PIECES) step((p) => ({ reply: lines(p.reply + piece) }));
  step((p) => ({
    cards: [
      p.cards[0],
      { ...p.cards[1], status: '完成', result: '未找到外部结果, 已回退本地知识。' },
    ],
    toolLog: ['tc-mock-2', ...p.toolLog],
  }));
  step(() => ({ approval: '执行检索' }));
  step(() => ({})); // the closing frame carries only the turn's meta
  return views;
}

test('demo mode with no agent service: health, a whole chat turn frame by frame, approval and stop', async (t) => {
  const { page, context, serviceRequests } = await openDemoPage({ clock: true });
  let turn;
  try {
    await t.test('the health badge shows the demo service online', async () => {
      const title = await page.getAttribute('#health-badge', 'title');
      assert.match(
        title,
        /^Pellix服务在线 · pellix v0\.3\.1 · 引擎 pellix-fusion · mock · 已配置 · 检查于 .+$/,
      );
      assert.equal(await page.textContent('#health-text'), '服务在线');
    });

    await t.test('each scripted frame shows up in order and nothing ahead of it', async () => {
      await page.clock.pauseAt(new Date('2026-08-16T09:10:00Z'));
      await page.fill('#message-input', '你好');
      await page.press('#message-input', 'Enter');
      turn = turnClock(page);
      for (const [i, expected] of expectedViews().entries()) {
        await turn.to(i * 120);
        assert.deepEqual(
          await turn.settle(expected, (i + 1) * 120),
          expected,
          `view after frame ${i} (${i * 120} ms)`,
        );
      }
    });

    await t.test(
      'the end of the stream draws the plan from the fenced block and the done row',
      async () => {
        await turn.to(13 * 120);
        assert.ok(
          await turn.until(
            () => document.getElementById('send-btn').textContent === '发送',
            null,
            20 * 120,
          ),
          'the turn ends',
        );
        const view = await page.evaluate(TURN_VIEW);
        assert.deepEqual(view.plan, ['01 检索本地知识库', '02 组织回答', '03 输出最终回复']);
        assert.deepEqual(view.done, [
          '档位 Pellix·Alba · 免费',
          '证据 E4',
          '模型 PX-1 · pellix-fusion · 76 tokens',
        ]);
        assert.equal(
          view.reply,
          lines(
            REPLY_PIECES.join('')
              .replace(/```json[\s\S]*```/, '')
              .trim(),
          ),
        );
        assert.equal(view.thinkingTitle, '思考过程');
        assert.equal(view.usage, '76 tokens');
        assert.equal(
          view.approval,
          '执行检索',
          'the approval request stays open after the reply ends',
        );
        assert.equal(await page.textContent('#send-btn'), '发送');
      },
    );

    await t.test('denying the approval is answered and logged as deny', async () => {
      await page.click('#approval-deny');
      await until(
        page,
        () => document.getElementById('status-text').textContent === '已拒绝请求「执行检索」',
        null,
        'the deny report',
      );
      const row = await page.evaluate(() => {
        const r = document.querySelector('#ctx-tools .tlog-row');
        return {
          name: r.querySelector('.tlog-name').textContent,
          err: !!r.querySelector('.st-dot.err'),
          note: r.title,
        };
      });
      assert.deepEqual(row, { name: 'approval:执行检索', err: true, note: 'deny' });
      assert.ok(
        await page.evaluate(() =>
          document.getElementById('approval-overlay').classList.contains('hidden'),
        ),
      );
    });

    await t.test(
      'stopping about 500 ms in keeps what the first five frames showed and ends as stopped',
      async () => {
        const wrapsBefore = await page.evaluate(
          () => document.querySelectorAll('#chat-box .assistant-wrap').length,
        );
        await page.fill('#message-input', '再来一次');
        await page.press('#message-input', 'Enter');
        turn = turnClock(page);
        await turn.to(480);
        const atStop = expectedViews()[4];
        const want = {
          ...atStop,
          toolLog: [
            ...atStop.toolLog,
            'approval:执行检索',
            'tc-mock-2',
            'tc-mock-1',
            'web_search',
            'kb_lookup',
          ],
        };
        assert.deepEqual(await turn.settle(want, 500), want, 'the frames up to 480 ms');
        await turn.to(500);
        await page.click('#send-btn');
        assert.ok(
          await turn.until(
            () => document.getElementById('send-btn').textContent === '发送',
            null,
            1000,
          ),
          'the stopped turn ends',
        );
        await turn.to(3500);
        const after = await page.evaluate(() => ({
          lastMeta: [...document.querySelectorAll('#chat-box > .chat-meta')]
            .map((n) => n.textContent)
            .at(-1),
          wraps: document.querySelectorAll('#chat-box .assistant-wrap').length,
          usage: document.querySelector('#ctx-usage .usage-text').textContent,
          toolLog: [...document.querySelectorAll('#ctx-tools .tlog-name')].map(
            (n) => n.textContent,
          ),
          approvalHidden: document.getElementById('approval-overlay').classList.contains('hidden'),
          status: document.getElementById('status-text').textContent,
        }));
        assert.equal(after.lastMeta, '⏹ 已手动停止(无内容生成)');
        assert.equal(
          after.wraps,
          wrapsBefore,
          'the stopped reply had no text, so its wrap is gone',
        );
        assert.equal(after.usage, '38% · 48.6k / 128k');
        assert.deepEqual(after.toolLog.slice(0, 3), ['tc-mock-1', 'web_search', 'kb_lookup']);
        assert.ok(after.approvalHidden, 'no frame after the stop reached the page');
        assert.doesNotMatch(
          after.status,
          /异常/,
          'the stopped stream must not keep its timer running',
        );
      },
    );

    await t.test('no session request left the page', () => {
      assert.deepEqual(
        serviceRequests.filter((r) => r.includes('/api/sessions')),
        [],
      );
    });
  } finally {
    await context.close();
  }
});

test('demo mode answers the agent and cluster runs, the mode table and the talent pool itself', async (t) => {
  const { page, context, serviceRequests } = await openDemoPage();
  t.after(() => context.close());

  for (const [mode, route] of [
    ['agent', 'Agent 模式'],
    ['cluster', 'Agent 集群'],
  ]) {
    await t.test(`the ${mode} run`, async () => {
      await page.click(`.mode-btn[data-mode="${mode}"]`);
      await page.fill('#message-input', `demo ${mode} run`);
      await page.click('#send-btn');
      const drawn = await until(
        page,
        () => {
          const wrap = [...document.querySelectorAll('#chat-box .assistant-wrap')].at(-1);
          const done = wrap?.querySelector('.done-row');
          return done
            ? {
                done: done.textContent,
                cards: wrap.querySelectorAll('.tool-card').length,
                errors: document.querySelectorAll('#chat-box .bubble.error').length,
              }
            : null;
        },
        null,
        `the demo ${mode} result`,
      );
      assert.match(drawn.done, new RegExp(route));
      assert.ok(drawn.cards > 0, 'the demo result carries tool cards');
      assert.equal(drawn.errors, 0);
    });
  }

  await t.test('the talent pool', async () => {
    await page.evaluate(async () => (await import('./workspace/palette.js')).openTalentPool());
    const heading = await until(
      page,
      () => document.querySelector('#talent-overlay h3')?.textContent || null,
      null,
      'the demo talent pool',
    );
    assert.match(heading, /人才库 · \d+ 个职业 agent/);
  });

  await t.test('no request left the page', () => {
    assert.deepEqual(serviceRequests, []);
  });
});

// Agent and cluster runs in the workbench against the stand-in service: the mode table and its
// fallback, the mode buttons, hint and automatic tier raise, both job paths with their blocks,
// what goes to the service and what is stored, the stop button, failures, and service text that
// looks like markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import {
  jsonHandler,
  rawHandler,
  gate,
  sendJson,
  STANDIN_AGENT_MODES,
} from '../standin/server.mjs';
import { openWorkspace, send, idle, storedSessions, flow, text } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

// Opens the page and waits until the mode table request has been answered and drawn.
async function openModes(t, options) {
  const { page, context, errors } = await openWorkspace(browser, standin, options);
  t.after(() => context.close());
  await standin.nextRequest('GET /api/agent/modes');
  await page.waitForFunction(() => document.getElementById('mode-hint').textContent !== '');
  return { page, errors };
}

const modeView = (page) =>
  page.evaluate(() => ({
    on: [...document.querySelectorAll('.mode-btn.on')].map((b) => b.dataset.mode),
    hint: document.getElementById('mode-hint').textContent,
    hintTitle: document.getElementById('mode-hint').title,
    tier: document.getElementById('model-select').value,
    status: document.getElementById('status-text').textContent,
    tsMode: document.getElementById('ts-mode').textContent,
    clusterOptions: !document.getElementById('cluster-options').hidden,
  }));

// Waits until the mode hint shows the given mode's entry, so the service's table (or the
// fallback) is the one in use before a test reads it.
const hintFor = (page, start) =>
  page.waitForFunction(
    (s) => document.getElementById('mode-hint').textContent.startsWith(s),
    start,
  );

// The newest reply wrap with its blocks, as the user sees them.
function lastReply(page) {
  return page.evaluate(() => {
    const wrap = [...document.querySelectorAll('#chat-box > .assistant-wrap')].at(-1);
    if (!wrap) return null;
    const t = (sel, root = wrap) => root.querySelector(sel)?.textContent ?? null;
    return {
      parts: [...wrap.children]
        .filter((c) => !c.classList.contains('msg-actions'))
        .map((c) => c.className),
      reply: t('.bubble.assistant'),
      cards: [...wrap.querySelectorAll('.tool-card')].map((c) => ({
        name: t('.tool-name', c),
        status: t('.st-text', c),
        dot: c.querySelector('.tool-status').className,
        input: t('.tool-input', c),
        result: c.querySelector('.tool-result').hidden ? null : t('.tool-result-body', c),
      })),
      plan: wrap.querySelector('.plan-card')
        ? [...wrap.querySelectorAll('.plan-step')].map((s) => [
            s.querySelector('.plan-step-title').textContent,
            s.querySelector('input').checked,
          ])
        : null,
      planTitle: t('.plan-title'),
      done: wrap.querySelector('.done-row')?.textContent ?? null,
      metas: [...wrap.querySelectorAll(':scope > .chat-meta:not(.done-row)')].map(
        (m) => m.textContent,
      ),
    };
  });
}

const toolLog = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#ctx-tools .tlog-row')].map((r) => [
      r.querySelector('.tlog-name').textContent,
      r.querySelector('.st-dot').className,
    ]),
  );

test('the mode table: the service table, the built-in one when it fails, and the hint', async (t) => {
  const ownNames = structuredClone(STANDIN_AGENT_MODES);
  ownNames.tierNames['PX-4'] = '旗舰<b>X</b>';
  ownNames.modes[1].name = '<i>代理</i>';
  const cases = [
    {
      name: 'the service table with its fee notes',
      route: jsonHandler(200, STANDIN_AGENT_MODES),
      hints: {
        chat: '💬 普通对话 · 需 PX-1 起 · PX-1 Alba免费, 其余按 token 计费',
        agent: '🤖 Agent 模式(单智能体) · 需 PX-3 起 · PX-4 Dorsa ¥0.15/轮',
        cluster: '🌐 Agent 集群(多智能体) · 需 PX-4 起 · PX-5 Evra 任务费 ¥2.5 + worker 轮次费',
      },
    },
    {
      name: 'tier names and mode names from the service, markup kept as text',
      route: jsonHandler(200, ownNames),
      hints: { agent: '🤖 <i>代理</i> · 需 PX-3 起 · PX-4 旗舰<b>X</b> ¥0.15/轮' },
    },
    {
      name: 'a failed request leaves the built-in table',
      route: jsonHandler(500, { ok: false, error: 'BOOM' }),
      hints: {
        chat: '💬 普通对话 · 全部档位 · PX-1 Alba免费 · 其余按 token 计费',
        agent: '🤖 Agent 模式 · 需 PX-3 Cirro起 · PX-4 Dorsa ¥0.15/轮',
        cluster: '🌐 Agent 集群 · 需 PX-4 Dorsa起 · PX-5 Evra 任务费 ¥2.5 + worker 轮次费',
      },
    },
    {
      name: 'an answer without a modes list leaves the built-in table',
      route: jsonHandler(200, { ok: true, modes: 'none' }),
      hints: { agent: '🤖 Agent 模式 · 需 PX-3 Cirro起 · PX-4 Dorsa ¥0.15/轮' },
    },
    {
      name: 'a mode without a minimum tier shows no requirement',
      route: jsonHandler(200, {
        ...STANDIN_AGENT_MODES,
        modes: STANDIN_AGENT_MODES.modes.map(({ minTier, ...mode }) =>
          mode.id === 'agent' ? mode : { ...mode, minTier },
        ),
      }),
      hints: { agent: '🤖 Agent 模式(单智能体) · PX-4 Dorsa ¥0.15/轮' },
    },
    {
      name: 'an answer that is not JSON leaves the built-in table',
      route: rawHandler(200, '<html>oops</html>', 'text/html'),
      hints: { chat: '💬 普通对话 · 全部档位 · PX-1 Alba免费 · 其余按 token 计费' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      standin.routes['GET /api/agent/modes'] = c.route;
      const { page, errors } = await openModes(t);
      for (const [mode, hint] of Object.entries(c.hints)) {
        await page.click(`.mode-btn[data-mode="${mode}"]`);
        const view = await modeView(page);
        assert.equal(view.hint, hint, mode);
        // The tooltip is the note, the hint's last part.
        assert.ok(view.hintTitle && hint.endsWith(` · ${view.hintTitle}`), mode);
      }
      assert.deepEqual(errors, []);
    });
  }
});

test('choosing a mode: buttons, cluster options, the tier raise and its status line', async (t) => {
  const cases = [
    {
      name: 'agent from PX-1 raises to PX-4',
      from: 'PX-1',
      steps: [['agent', 'PX-4', '已自动升档到 PX-4 Dorsa(agent 模式要求 PX-3 起)']],
    },
    {
      name: 'cluster from PX-3 raises to PX-5',
      from: 'PX-3',
      steps: [['cluster', 'PX-5', '已自动升档到 PX-5 Evra(cluster 模式要求 PX-4 起)']],
    },
    {
      name: 'agent with PX-5 keeps the tier and names the mode',
      from: 'PX-5',
      steps: [['agent', 'PX-5', '🤖 Agent 模式(单智能体) · 需 PX-3 起']],
    },
    {
      name: 'back to chat after a raise keeps the raised tier',
      from: 'PX-2',
      steps: [
        ['agent', 'PX-4', '已自动升档到 PX-4 Dorsa(agent 模式要求 PX-3 起)'],
        ['chat', 'PX-4', '💬 普通对话 · 需 PX-1 起'],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await openModes(t);
      await hintFor(page, '💬 普通对话 · 需 PX-1 起');
      await page.selectOption('#model-select', c.from);
      for (const [mode, tier, status] of c.steps) {
        await page.click(`.mode-btn[data-mode="${mode}"]`);
        const view = await modeView(page);
        assert.deepEqual(view.on, [mode]);
        assert.equal(view.tier, tier);
        assert.equal(view.status, status);
        assert.equal(view.clusterOptions, mode === 'cluster');
        assert.equal(view.tsMode.split(' ')[0], { chat: '💬', agent: '🤖', cluster: '🌐' }[mode]);
      }
    });
  }

  await t.test(
    'a raised tier clears the tier warning; a low tier in agent mode is warned',
    async (t) => {
      const { page } = await openModes(t);
      await page.click('.mode-btn[data-mode="agent"]');
      assert.equal(await text(page, '#model-hint'), 'Pellix·Dorsa · 旗舰 · 128k 上下文');
      await page.selectOption('#model-select', 'PX-1');
      assert.match(await text(page, '#model-hint'), /⚠ 低于 agent 模式门槛\(PX-3 Cirro起\)$/);
      assert.equal(await text(page, '#ts-mode'), '🤖 Agent 模式(单智能体)');
    },
  );
});

test('an agent run: one request, tool cards with and without results, summary, storage', async (t) => {
  standin.routes['POST /api/agent/run'] = (req, res, body) =>
    sendJson(res, 200, {
      ok: true,
      content: '检查完毕: ' + body.messages.at(-1).content,
      turnCount: 2,
      tools: [
        { type: 'call', tool: 'kb.search', args: { q: 'Pellix' }, result: '3 条结果' },
        { type: 'call', tool: 'memory.search', args: { query: '发布' }, result: null },
      ],
      fee: { yuan: 0.3, note: '不显示' },
      events: [{ type: 'x' }],
    });
  const { page, errors } = await openModes(t);
  await page.click('.mode-btn[data-mode="agent"]');
  await send(page, '检查发布计划');
  await idle(page);

  const reply = await lastReply(page);
  assert.deepEqual(reply.parts, [
    'tool-cards',
    'bubble assistant',
    'chat-meta done-row',
    'chat-meta',
  ]);
  assert.equal(reply.reply, '检查完毕: 检查发布计划');
  assert.deepEqual(reply.cards, [
    {
      name: 'kb.search',
      status: '完成',
      dot: 'tool-status ok',
      input: '参数: {\n  "q": "Pellix"\n}',
      result: '3 条结果',
    },
    {
      name: 'memory.search',
      status: '失败',
      dot: 'tool-status err',
      input: '参数: {\n  "query": "发布"\n}',
      result: '未收到工具结果(可能被中断或超出 maxTurns)',
    },
  ]);
  assert.equal(reply.done, '档位 Agent 模式');
  assert.deepEqual(reply.metas, ['共 2 轮 · 2 次工具调用']);
  assert.deepEqual(await toolLog(page), [
    ['agent-1', 'st-dot err'],
    ['agent-0', 'st-dot ok'],
  ]);

  const [run] = standin.requestsTo('/api/agent/run', 'POST');
  const { model, messages, maxTurns, personaId } = run.body;
  assert.deepEqual(
    { model, messages, maxTurns, personaId },
    {
      model: 'PX-4',
      messages: [{ role: 'user', content: '检查发布计划' }],
      maxTurns: 8,
      personaId: 'normal',
    },
  );
  assert.equal(run.headers.authorization, undefined);
  assert.equal(standin.requestsTo('/api/chat').length, 0);
  const [session] = await storedSessions(page);
  assert.deepEqual(session.messages, [
    { role: 'user', content: '检查发布计划' },
    { role: 'assistant', content: '检查完毕: 检查发布计划' },
  ]);
  // The stored reply comes back as a plain bubble after a reload.
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#chat-box .bubble').length === 2);
  assert.equal(await text(page, '#chat-box .bubble.assistant'), '检查完毕: 检查发布计划');
  assert.deepEqual(errors, []);
});

test('an agent run with an API key and a doctor persona sends both', async (t) => {
  const { page } = await openModes(t);
  await page.evaluate(() => (document.getElementById('api-key-input').value = '  sk-1  '));
  await page.selectOption('#persona-select', 'doctor');
  await page.waitForFunction(() => !document.getElementById('dept-field').hidden);
  await page.click('.mode-btn[data-mode="agent"]');
  await send(page, '问诊');
  await idle(page);
  const [run] = standin.requestsTo('/api/agent/run', 'POST');
  assert.equal(run.headers.authorization, 'Bearer sk-1');
  assert.equal(run.body.personaId, 'doctor');
  assert.equal(typeof run.body.specialtyId, 'string');
});

const LONG_SUBTASK =
  '一个很长的子任务描述,用来确认标题只保留前四十个字符,后面的部分不会出现在计划卡片里';
const LONG_TASK = '检索资料并整理成表格,再交给下一个 worker 继续处理';

test('a cluster run: options, worker cards, split plan, summary, and the task tree', async (t) => {
  standin.routes['POST /api/agent/cluster/run'] = jsonHandler(200, {
    ok: true,
    content: '汇总完成',
    plan: { subtasks: [LONG_SUBTASK, '第二步'] },
    workers: [
      {
        id: 'worker-1',
        task: LONG_TASK,
        content: '找到 3 条',
        turnCount: 2,
        ok: true,
        error: null,
        tools: [
          { tool: 'kb.search', args: { q: 'a' }, result: '命中' },
          { tool: 'web.fetch', args: { url: 'http://x' }, result: null },
        ],
      },
      {
        id: 'worker-2',
        task: '归纳要点',
        content: '',
        turnCount: 1,
        ok: false,
        error: '超时',
        tools: [],
      },
      { id: 'worker-3', task: '核对', content: '', turnCount: 1, ok: true, error: null },
    ],
    turnCount: 4,
    fee: { yuan: 1.45, note: '任务费 ¥1' },
  });
  const { page, errors } = await openModes(t);
  await page.click('.mode-btn[data-mode="cluster"]');
  await page.selectOption('#cluster-workers', '6');
  await page.selectOption('#cluster-turns', '8');
  await page.selectOption('#cluster-worker-model', 'PX-5');
  await send(page, '准备发布');
  await idle(page);

  const [run] = standin.requestsTo('/api/agent/cluster/run', 'POST');
  const { model, maxWorkers, workerMaxTurns, workerModel, messages } = run.body;
  assert.deepEqual(
    { model, maxWorkers, workerMaxTurns, workerModel, messages },
    {
      model: 'PX-5',
      maxWorkers: 6,
      workerMaxTurns: 8,
      workerModel: 'PX-5',
      messages: [{ role: 'user', content: '准备发布' }],
    },
  );

  const reply = await lastReply(page);
  assert.deepEqual(reply.parts, [
    'tool-cards',
    'bubble assistant',
    'plan-card',
    'chat-meta done-row',
    'chat-meta',
  ]);
  assert.equal(reply.reply, '汇总完成');
  assert.deepEqual(
    reply.cards.map((c) => [c.name, c.status, c.result]),
    [
      [`🤖 worker-1 · ${LONG_TASK.slice(0, 30)}`, '完成', '找到 3 条'],
      ['kb.search', '完成', '命中'],
      ['web.fetch', '运行中', null],
      ['🤖 worker-2 · 归纳要点', '失败', '超时'],
      ['🤖 worker-3 · 核对', '完成', '(无输出)'],
    ],
  );
  assert.equal(reply.cards[0].input, '参数: {\n  "轮次": 2,\n  "状态": "完成"\n}');
  assert.equal(reply.cards[3].input, '参数: {\n  "轮次": 1,\n  "状态": "失败"\n}');
  assert.equal(reply.planTitle, '计划 · 2 步');
  assert.deepEqual(reply.plan, [
    [`worker 1 · ${LONG_SUBTASK.slice(0, 40)}`, true],
    ['worker 2 · 第二步', true],
  ]);
  assert.equal(reply.done, '档位 Agent 集群');
  assert.deepEqual(reply.metas, ['3 个 worker · 共 4 轮 · 费用 ¥1.45(任务费 ¥1)']);
  // A tool without a result keeps its spinner and stays out of the log.
  assert.deepEqual(
    (await toolLog(page)).map(([name]) => name),
    ['worker-3', 'worker-2', 'worker-1-tool-0', 'worker-1'],
  );

  // The result is filed in the task tree as a local group after the service's root.
  const group = await page.evaluate(() => {
    const top = [...document.querySelectorAll('#tree-box .tree-root > .tnode')].at(-1);
    return {
      name: top.querySelector('.tnode-name').textContent,
      rollUp: top.querySelector('.tnode-goal').textContent,
      kids: [...top.querySelectorAll('.tchildren .tnode-name')].map((n) => n.textContent),
      statuses: [...top.querySelectorAll('.tchildren .bd-status')].map((n) => n.textContent),
    };
  });
  assert.match(group.name, /^集群 · /);
  assert.equal(group.rollUp, '完成 2/3');
  assert.deepEqual(group.kids, [
    `👤 通用 agent · ${LONG_TASK.slice(0, 28)}`,
    '👤 通用 agent · 归纳要点',
    '👤 通用 agent · 核对',
  ]);
  assert.deepEqual(group.statuses, ['complete', 'failed', 'complete']);
  const [session] = await storedSessions(page);
  assert.deepEqual(session.messages.at(-1), { role: 'assistant', content: '汇总完成' });
  assert.deepEqual(errors, []);
});

test('workers without an id or with the same id each get their own card and tree node', async (t) => {
  standin.routes['POST /api/agent/cluster/run'] = jsonHandler(200, {
    ok: true,
    content: '汇总',
    workers: [
      { task: '无编号一', content: '一号输出', turnCount: 1, ok: true },
      { task: '无编号二', content: '', turnCount: 1, ok: false, error: '二号失败' },
      {
        id: 'w',
        task: '同号甲',
        content: '甲输出',
        turnCount: 2,
        ok: true,
        tools: [{ tool: 'kb.search', args: {}, result: '甲命中' }],
      },
      {
        id: 'w',
        task: '同号乙',
        content: '乙输出',
        turnCount: 1,
        ok: true,
        tools: [{ tool: 'kb.search', args: {}, result: '乙命中' }],
      },
    ],
    turnCount: 5,
  });
  const { page } = await openModes(t);
  await page.click('.mode-btn[data-mode="cluster"]');
  await send(page, '分头做');
  await idle(page);
  assert.deepEqual(
    (await lastReply(page)).cards.map((c) => [c.name, c.status, c.result]),
    [
      ['🤖 worker 1 · 无编号一', '完成', '一号输出'],
      ['🤖 worker 2 · 无编号二', '失败', '二号失败'],
      ['🤖 w · 同号甲', '完成', '甲输出'],
      ['kb.search', '完成', '甲命中'],
      ['🤖 w · 同号乙', '完成', '乙输出'],
      ['kb.search', '完成', '乙命中'],
    ],
  );
  const kids = await page.evaluate(() => {
    const top = [...document.querySelectorAll('#tree-box .tree-root > .tnode')].at(-1);
    return [...top.querySelectorAll('.tchildren .trow')].map((row) => [
      row.querySelector('.tnode-name').textContent,
      row.querySelector('.bd-status').textContent,
    ]);
  });
  assert.deepEqual(kids, [
    ['👤 通用 agent · 无编号一', 'complete'],
    ['👤 通用 agent · 无编号二', 'failed'],
    ['👤 通用 agent · 同号甲', 'complete'],
    ['👤 通用 agent · 同号乙', 'complete'],
  ]);
});

test('cluster summaries the service leaves incomplete', async (t) => {
  const cases = [
    ['no turn count, a fee without note', { fee: { yuan: 2 } }, '1 个 worker · 费用 ¥2'],
    ['no fee', { turnCount: 3 }, '1 个 worker · 共 3 轮'],
    ['no workers', { workers: 'x', turnCount: 0 }, '0 个 worker · 共 0 轮'],
  ];
  for (const [name, extra, summary] of cases) {
    await t.test(name, async (t) => {
      standin.routes['POST /api/agent/cluster/run'] = jsonHandler(200, {
        ok: true,
        content: '好',
        workers: [{ id: 'w', task: 't', ok: true, content: 'c', turnCount: 1 }],
        ...extra,
      });
      const { page } = await openModes(t);
      await page.click('.mode-btn[data-mode="cluster"]');
      await send(page, name);
      await idle(page);
      assert.deepEqual((await lastReply(page)).metas, [summary]);
    });
  }
});

test('a stop during a job aborts its request and stores nothing', async (t) => {
  for (const mode of ['agent', 'cluster']) {
    await t.test(mode, async (t) => {
      standin.reset();
      const hold = gate();
      t.after(() => hold.open());
      const path = mode === 'agent' ? '/api/agent/run' : '/api/agent/cluster/run';
      standin.routes[`POST ${path}`] = jsonHandler(
        200,
        { ok: true, content: '太晚了' },
        {
          until: hold.promise,
        },
      );
      const { page } = await openModes(t);
      await page.click(`.mode-btn[data-mode="${mode}"]`);
      await send(page, '做一件很久的事');
      const request = await standin.nextRequest(`POST ${path}`);
      // While the job runs: the thinking panel and the cursor, the stop button, the mode buttons free.
      await page.waitForFunction(() => document.querySelector('.think-title'));
      assert.deepEqual((await lastReply(page)).parts, ['think-panel open', 'bubble assistant']);
      assert.equal(await text(page, '#send-btn'), '停止');
      assert.equal(await page.evaluate(() => document.querySelector('.mode-btn').disabled), false);
      await page.click('#send-btn');
      assert.equal(await request.outcome, 'aborted');
      await idle(page);
      const rows = await flow(page);
      assert.deepEqual(rows.slice(-2), [
        { cls: 'msg-user', text: '做一件很久的事', parts: undefined },
        { cls: 'chat-meta', text: '⏹ 已手动停止(无内容生成)', parts: undefined },
      ]);
      const [session] = await storedSessions(page);
      assert.deepEqual(session.messages, [{ role: 'user', content: '做一件很久的事' }]);
    });
  }
});

test('failed jobs are worded as the service says and store nothing', async (t) => {
  const cases = [
    [
      'agent 403 with message and error',
      'agent',
      jsonHandler(403, { message: '档位不足', error: 'MODE_TIER_REQUIRED' }),
      '请求失败: 档位不足',
    ],
    ['agent 500 that is not JSON', 'agent', rawHandler(500, 'gateway down'), '请求失败: HTTP 500'],
    [
      "agent 200 that is not JSON (a gateway's page)",
      'agent',
      rawHandler(200, '<!doctype html><title>Gateway</title>', 'text/html'),
      '请求失败: 服务应答不是 JSON(HTTP 200)',
    ],
    [
      'cluster 200 that is not JSON',
      'cluster',
      rawHandler(200, 'OK'),
      '请求失败: 服务应答不是 JSON(HTTP 200)',
    ],
    [
      'agent ok false with an error',
      'agent',
      jsonHandler(200, { ok: false, error: '<b>工具崩溃</b>' }),
      '请求失败: <b>工具崩溃</b>',
    ],
    [
      'agent ok false without error',
      'agent',
      jsonHandler(200, { ok: false }),
      '请求失败: Agent 执行失败',
    ],
    [
      'cluster 502 with error',
      'cluster',
      jsonHandler(502, { ok: false, error: 'UPSTREAM' }),
      '请求失败: UPSTREAM',
    ],
    [
      'cluster ok false without error',
      'cluster',
      jsonHandler(200, { ok: false }),
      '请求失败: 集群执行失败',
    ],
  ];
  for (const [name, mode, route, message] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      const path = mode === 'agent' ? '/api/agent/run' : '/api/agent/cluster/run';
      standin.routes[`POST ${path}`] = route;
      const { page } = await openModes(t);
      await page.click(`.mode-btn[data-mode="${mode}"]`);
      await send(page, name);
      await idle(page);
      const rows = await flow(page);
      assert.deepEqual(rows.slice(-2), [
        { cls: 'msg-user', text: name, parts: undefined },
        { cls: 'msg-user', text: message, parts: undefined },
      ]);
      assert.equal(await page.locator('#chat-box .bubble.error b').count(), 0);
      const [session] = await storedSessions(page);
      assert.deepEqual(session.messages, [{ role: 'user', content: name }]);
    });
  }
});

test('markup in every field of a job result is shown as text', async (t) => {
  const tag = (s) => `<img src=x onerror="window.hacked=1">${s}`;
  standin.routes['POST /api/agent/cluster/run'] = jsonHandler(200, {
    ok: true,
    content: tag('汇总'),
    plan: { subtasks: [tag('子任务')] },
    workers: [
      {
        id: tag('w'),
        task: '<b>任务</b>',
        content: tag('输出'),
        turnCount: 1,
        ok: true,
        tools: [{ tool: tag('工具'), args: { a: tag('参数') }, result: tag('结果') }],
        talent: { icon: '<i>🧑</i>', role: '<u>角色</u>' },
      },
    ],
    turnCount: 1,
    fee: { yuan: '<b>1</b>', note: tag('费用') },
  });
  const { page } = await openModes(t);
  await page.click('.mode-btn[data-mode="cluster"]');
  await send(page, '试试');
  await idle(page);
  const reply = await lastReply(page);
  assert.equal(reply.reply, tag('汇总'));
  assert.equal(reply.cards[0].name, `🤖 ${tag('w')} · <b>任务</b>`);
  assert.equal(reply.cards[1].name, tag('工具'));
  assert.equal(reply.cards[1].result, tag('结果'));
  assert.deepEqual(reply.metas, [`1 个 worker · 共 1 轮 · 费用 ¥<b>1</b>(${tag('费用')})`]);
  const worker = await page.evaluate(
    () => [...document.querySelectorAll('#tree-box .tnode-name')].at(-1).textContent,
  );
  assert.equal(worker, '<i>🧑</i> <u>角色</u> · <b>任务</b>');
  assert.equal(await page.locator('#chat-box img, #tree-box img, #chat-box b').count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
});

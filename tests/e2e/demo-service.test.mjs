// The demo service's parts driven from the page itself (?mock=1): the router's answers, the
// timing of the scripted streams on the page clock, both scripts through doStream, and the
// counted installation of the router over the request function and the shell's bridge object.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { until } from '../support/wait.mjs';

useBrowserAndStandin();

// In demo mode the router is the page's transport from the start; `mock: false` opens the page
// outside demo mode, where the transport is the page's own globals, for the wrapper on its own.
async function demoPage(t, { clock = false, mock = true } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  await page.addInitScript(
    (base) => localStorage.setItem('pellix_service_base', base),
    standin.base,
  );
  if (clock) await page.clock.install({ time: new Date('2026-08-16T09:00:00Z') });
  await page.goto(`${standin.base}/index.html${mock ? '?mock=1' : ''}`);
  await until(
    page,
    (mock) => import('/main.js').then((m) => m.MOCK_ENABLED === mock),
    mock,
    'the page module',
  );
  return page;
}

test('the router answers each request by its rules, in order', async (t) => {
  const page = await demoPage(t);
  const rows = [
    // [method, url, body, status, content type, what the answer must hold]
    [
      'GET',
      'http://h/api/health?x=1#top',
      null,
      200,
      'application/json',
      { ok: true, service: 'pellix', version: '0.3.1', provider: 'mock' },
    ],
    [
      'DELETE',
      'http://h/api/health',
      null,
      200,
      'application/json',
      { ok: true, engine: 'pellix-fusion', configured: true },
    ],
    ['/api/health', undefined, null, 200, 'application/json', { service: 'pellix' }],
    [
      'GET',
      'http://h/api/health/',
      null,
      404,
      'application/json',
      { ok: false, error: 'NOT_FOUND' },
    ],
    [
      'GET',
      'http://h/api/tree',
      null,
      200,
      'application/json',
      { revision: 3, rootId: 'root:all' },
    ],
    [
      'GET',
      'http://h/api/task/run',
      null,
      202,
      'application/json',
      { ok: true, taskId: 'task-mock-run-1', status: 'running' },
    ],
    [
      'POST',
      'http://h/api/task/run',
      '{}',
      202,
      'application/json',
      { note: 'mock 任务已提交, 后台执行中' },
    ],
    [
      'GET',
      'http://h/api/task/task-mock-1',
      null,
      200,
      'application/json',
      { taskId: 'task-mock-1', name: 'mock 任务', children: [] },
    ],
    [
      'POST',
      'http://h/api/approve',
      '{"approvalId":"a","decision":"deny"}',
      200,
      'application/json',
      { ok: true, decision: 'deny' },
    ],
    [
      'POST',
      'http://h/api/approve',
      'not json',
      200,
      'application/json',
      { ok: true, decision: 'allow' },
    ],
    [
      'POST',
      'http://h/api/approve',
      null,
      200,
      'application/json',
      { ok: true, decision: 'allow' },
    ],
    [
      'POST',
      'http://h/api/approve',
      '{"decision":""}',
      200,
      'application/json',
      { ok: true, decision: 'allow' },
    ],
    [
      'GET',
      'http://h/api/vision/analyze',
      null,
      200,
      'application/json',
      {
        ok: true,
        text: '（mock）图片分析: 画面中有一位医生正对着显示器向患者解释检查报告, 光线明亮, 桌面整洁。',
      },
    ],
    [
      'POST',
      'http://h/api/video/generate',
      '{}',
      200,
      'application/json',
      { ready: true, url: '/files/out/mock-video.mp4', model: 'wan2.1-t2v-1.3b' },
    ],
    [
      'POST',
      'http://h/api/voice/transcribe',
      '{}',
      200,
      'application/json',
      { ok: true, text: '这是 mock 模式(?mock=1)注入的语音转写文本。' },
    ],
    [
      'POST',
      'http://h/api/agent/run',
      '{}',
      200,
      'application/json',
      { mode: 'agent', tier: 'PX-4', turnCount: 2 },
    ],
    [
      'POST',
      'http://h/api/agent/cluster/run',
      '{}',
      200,
      'application/json',
      { mode: 'cluster', turnCount: 3 },
    ],
    ['GET', 'http://h/api/chat', null, 404, 'application/json', { ok: false, error: 'NOT_FOUND' }],
    ['POST', 'http://h/api/voice/tts', '{}', 404, 'application/json', { error: 'NOT_FOUND' }],
    [
      'post',
      'http://h/api/chat?x=1',
      '{}',
      200,
      'text/event-stream',
      'data: {"thinking":"正在检索Pellix本地知识库…"}',
    ],
    [
      'POST',
      'http://h/proxy/v1/chat/completions',
      '{}',
      200,
      'text/event-stream',
      'data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"思考: 正在组织回复…"},"finish_reason":null}]}',
    ],
  ];
  const answers = await page.evaluate(async (rows) => {
    const { buildMockFetch } = await import('/main.js');
    const route = buildMockFetch();
    const out = [];
    for (const [method, url, body] of rows) {
      const opts = url === undefined ? undefined : { method, body: body ?? undefined };
      const res = await route(url === undefined ? method : url, opts);
      const type = res.headers.get('Content-Type');
      if (type === 'text/event-stream') {
        const reader = res.body.getReader();
        const first = new TextDecoder().decode((await reader.read()).value);
        await reader.cancel();
        out.push([res.status, type, first]);
      } else {
        out.push([res.status, type, await res.json()]);
      }
    }
    return out;
  }, rows);
  for (const [i, [method, url, , status, type, want]] of rows.entries()) {
    const [gotStatus, gotType, got] = answers[i];
    const what = `${method} ${url ?? ''}`;
    assert.equal(gotStatus, status, what);
    assert.equal(gotType, type, what);
    if (typeof want === 'string') assert.equal(got, want + '\n\n', what);
    else for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${what}: ${k}`);
  }
});

test('the router serves the built-in persona and department lists and the canned tables', async (t) => {
  const page = await demoPage(t);
  const got = await page.evaluate(async () => {
    const { buildMockFetch, MOCK_TREE } = await import('/main.js');
    const api = await import('/api.js');
    const route = buildMockFetch();
    const json = async (url) => (await route(url)).json();
    return {
      personas: await json('http://h/api/personas'),
      depts: await json('http://h/api/dept-tree'),
      modes: await json('http://h/api/agent/modes'),
      images: await json('http://h/api/images/generate'),
      tree: await json('http://h/api/tree'),
      fallbackPersonas: api.FALLBACK_PERSONAS,
      fallbackDepts: api.FALLBACK_DEPT_TREE,
      mockTree: MOCK_TREE,
    };
  });
  assert.deepEqual(got.personas, { ok: true, personas: got.fallbackPersonas });
  assert.deepEqual(got.depts, { ok: true, depts: got.fallbackDepts });
  assert.deepEqual(got.tree, got.mockTree);
  assert.deepEqual(Object.keys(got.tree.nodes), [
    'root:all',
    'group:mock',
    'task-mock-1',
    'task-mock-2',
  ]);
  assert.equal(got.tree.nodes['task-mock-2'].deletionState, 'soft_deleted');
  assert.deepEqual(
    got.modes.modes.map((m) => [m.id, m.minTier, m.defaultTier, m.tiers.join(',')]),
    [
      ['chat', 'PX-1', 'PX-4', 'PX-1,PX-2,PX-3,PX-4,PX-5'],
      ['agent', 'PX-3', 'PX-4', 'PX-3,PX-4,PX-5'],
      ['cluster', 'PX-4', 'PX-5', 'PX-4,PX-5'],
    ],
  );
  assert.deepEqual(got.images, {
    ok: true,
    images: [
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
    ],
  });
});

test('a scripted stream emits one frame per step of the page clock and closes one step after the last', async (t) => {
  const page = await demoPage(t, { clock: true });
  await page.clock.pauseAt(new Date('2026-08-16T09:10:00Z'));
  await page.evaluate(async () => {
    const { mockSSEResponse } = await import('/main.js');
    const state = { chunks: [], closed: false, failure: null };
    window.__stream = state;
    for (const [name, openAI] of [
      ['pellix', false],
      ['openai', true],
    ]) {
      const s = (state[name] = { chunks: 0, closed: false });
      const res = await mockSSEResponse(openAI)('http://h/api/chat', { method: 'POST' });
      const reader = res.body.getReader();
      (async () => {
        for (;;) {
          const { done } = await reader.read();
          if (done) break;
          s.chunks++;
        }
        s.closed = true;
      })();
    }
  });
  const counts = () =>
    page.evaluate(() =>
      [window.__stream.pellix, window.__stream.openai].map(
        (s) => `${s.chunks}${s.closed ? ' closed' : ''}`,
      ),
    );
  const settle = async (want) => {
    for (let i = 0; i < 200; i++) {
      if (JSON.stringify(await counts()) === JSON.stringify(want)) return;
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.deepEqual(await counts(), want);
  };
  const timeline = [
    // [ms since the request, agent-service script, OpenAI script]
    [0, '1', '1'],
    [119, '1', '1'],
    [120, '2', '2'],
    [719, '6', '6'],
    [720, '7', '7'],
    [839, '7', '7'],
    [840, '8', '7 closed'],
    [1439, '12', '7 closed'],
    [1440, '13', '7 closed'],
    [1559, '13', '7 closed'],
    [1560, '13 closed', '7 closed'],
  ];
  let now = 0;
  for (const [at, pellix, openai] of timeline) {
    if (at > now) await page.clock.runFor(at - now);
    now = at;
    await settle([pellix, openai]);
  }
});

test('a stream fails with AbortError at once when its signal has already fired, and stops when it fires later', async (t) => {
  const page = await demoPage(t, { clock: true });
  await page.clock.pauseAt(new Date('2026-08-16T09:10:00Z'));
  const early = await page.evaluate(async () => {
    const { mockSSEResponse } = await import('/main.js');
    const res = await mockSSEResponse(false)('http://h/api/chat', {
      method: 'POST',
      signal: AbortSignal.abort(),
    });
    try {
      const first = await res.body.getReader().read();
      return { read: first };
    } catch (e) {
      return { name: e.name, message: e.message, status: res.status };
    }
  });
  assert.deepEqual(early, {
    name: 'AbortError',
    message: 'The operation was aborted.',
    status: 200,
  });

  await page.evaluate(async () => {
    const { doStream } = await import('/main.js');
    const ctrl = new AbortController();
    const s = (window.__turn = { log: [], done: false, failure: null, ctrl });
    doStream({
      messages: [{ role: 'user', content: '你好' }],
      signal: ctrl.signal,
      onThinking: (x) => s.log.push(['thinking', x]),
      onDelta: (x) => s.log.push(['delta', x]),
      onEvent: (type, payload) =>
        s.log.push([type, payload.name ?? payload.id ?? payload.usage?.percent ?? null]),
      onDone: () => (s.done = true),
    }).catch((e) => (s.failure = e.name));
  });
  await page.clock.runFor(500);
  const frames = [
    ['thinking', '正在检索Pellix本地知识库…'],
    ['thinking', '已找到 2 条相关片段, 正在组织回答框架。'],
    ['context', 38],
    ['tool_call', 'kb_lookup'],
    ['tool_result', 'tc-mock-1'],
  ];
  await until(page, (n) => window.__turn.log.length >= n, frames.length, 'the first five frames');
  await page.evaluate(() => window.__turn.ctrl.abort());
  await until(page, () => window.__turn.failure !== null, null, 'the abort');
  await page.clock.runFor(2000);
  const turn = await page.evaluate(() => ({
    log: window.__turn.log,
    done: window.__turn.done,
    failure: window.__turn.failure,
  }));
  assert.deepEqual(turn, { log: frames, done: false, failure: 'AbortError' });
});

test('both scripts through doStream stream even with a bridge object present, which is back afterwards', async (t) => {
  const page = await demoPage(t);
  const runs = await page.evaluate(async () => {
    const { doStream } = await import('/main.js');
    const invoked = [];
    const bridge = {
      core: { invoke: (cmd) => (invoked.push(cmd), Promise.reject('桥不应被调用')) },
    };
    window.__PELLIX__ = bridge;
    const run = async (apiKey) => {
      const log = [];
      const result = await doStream({
        apiKey,
        messages: [{ role: 'user', content: '你好' }],
        onThinking: (x) => log.push(['thinking', x]),
        onDelta: (x) => log.push(['delta', x]),
        onEvent: (type, payload) => log.push([type, payload]),
        onDone: () => log.push(['done']),
      });
      return {
        log,
        text: result.text,
        thinking: result.thinking,
        meta: result.meta,
        info: result.info,
      };
    };
    const openai = await run('  sk-demo  ');
    const pellix = await run('');
    return { openai, pellix, invoked, bridgeBack: window.__PELLIX__ === bridge };
  });
  assert.deepEqual(runs.invoked, []);
  assert.ok(runs.bridgeBack);

  assert.deepEqual(runs.openai.log, [
    ['thinking', '思考: 正在组织回复…'],
    ['delta', '你好, 这是 OpenAI 兼容'],
    ['delta', '格式的 mock 流(?mock=1 + API Key)。'],
    ['tool_call', { id: 'call_1', name: 'search_kb', input: { q: 'Pellix' }, status: 'complete' }],
    ['done'],
  ]);
  assert.equal(runs.openai.text, '你好, 这是 OpenAI 兼容格式的 mock 流(?mock=1 + API Key)。');
  assert.equal(
    runs.openai.meta,
    '模型 PX-2 · 档位 Pellix·Fynra·标准 · E3 · pellix-fusion · 38 tokens',
  );

  assert.deepEqual(
    runs.pellix.log.map(([kind, x]) =>
      kind === 'delta' || kind === 'thinking' || kind === 'done'
        ? kind
        : `${kind}:${x.name ?? x.id ?? x.title ?? ''}`,
    ),
    [
      'thinking',
      'thinking',
      'context:',
      'tool_call:kb_lookup',
      'tool_result:tc-mock-1',
      'tool_call:web_search',
      'delta',
      'delta',
      'delta',
      'delta',
      'tool_result:tc-mock-2',
      'confirm:ap-mock-1',
      'done',
    ],
  );
  const context = runs.pellix.log[2][1];
  assert.deepEqual(context.usage, { percent: 38, tokens: 48600, total: 128000 });
  assert.equal(context.memory.length, 3);
  assert.equal(context.tools.length, 2);
  assert.deepEqual(runs.pellix.log[5][1].input, { query: 'pellix service' });
  assert.equal(runs.pellix.log[11][1].title, '执行检索');
  assert.equal(
    runs.pellix.meta,
    '模型 PX-1 · 档位 Pellix·Alba·免费 · E4 · pellix-fusion · 76 tokens',
  );
  assert.equal(runs.pellix.info.evidence, 'E4');
});

test('overlapping wrapped calls share one installation and put the request function and bridge back after the last', async (t) => {
  const page = await demoPage(t, { mock: false });
  // [order in which the three calls end, the call that fails]
  const cases = [
    [[0, 1, 2], 0],
    [[0, 2, 1], 1],
    [[1, 0, 2], 2],
    [[1, 2, 0], 0],
    [[2, 0, 1], 1],
    [[2, 1, 0], 2],
  ];
  for (const [order, failing] of cases) {
    await t.test(`calls end in order ${order.join(', ')}, call ${failing} fails`, async () => {
      const got = await page.evaluate(
        async ([order, failing]) => {
          const { withMockFetch } = await import('/main.js');
          const { inDesktopShell, fetchHealth } = await import('/api.js');
          const realFetch = window.fetch;
          const bridge = { core: { invoke: () => Promise.reject('桥不应被调用') } };
          window.__PELLIX__ = bridge;
          const bridgeDesc = Object.getOwnPropertyDescriptor(window, '__PELLIX__');
          const fetchDesc = Object.getOwnPropertyDescriptor(window, 'fetch');
          const steps = [];
          const releases = [];
          const outcomes = [];
          const calls = [0, 1, 2].map((i) =>
            withMockFetch(async () => {
              const health = await fetchHealth();
              steps.push({
                call: i,
                shell: inDesktopShell(),
                routed: window.fetch !== realFetch,
                provider: health.provider,
              });
              await new Promise((resolve) => releases.push([i, resolve]));
              if (i === failing) throw new Error(`call ${i} failed`);
              return `call ${i}`;
            }).then(
              (v) => outcomes.push([i, v]),
              (e) => outcomes.push([i, e.message]),
            ),
          );
          while (releases.length < 3) await new Promise((r) => setTimeout(r, 0));
          const between = [];
          for (const i of order) {
            releases.find(([j]) => j === i)[1]();
            await calls[i];
            between.push({
              routed: window.fetch !== realFetch,
              bridgeHidden: !('__PELLIX__' in window),
              shell: inDesktopShell(),
            });
          }
          return {
            steps,
            between,
            outcomes,
            fetchBack: window.fetch === realFetch,
            bridgeBack: window.__PELLIX__ === bridge,
            descriptorsBack:
              JSON.stringify(Object.getOwnPropertyDescriptor(window, '__PELLIX__')) ===
                JSON.stringify(bridgeDesc) &&
              JSON.stringify(Object.getOwnPropertyDescriptor(window, 'fetch')) ===
                JSON.stringify(fetchDesc),
          };
        },
        [order, failing],
      );
      const what = `end order ${order.join(',')}, call ${failing} failing`;
      assert.deepEqual(
        got.steps.map((s) => [s.shell, s.routed, s.provider]),
        [
          [false, true, 'mock'],
          [false, true, 'mock'],
          [false, true, 'mock'],
        ],
        what,
      );
      assert.deepEqual(
        got.between,
        [
          { routed: true, bridgeHidden: true, shell: false },
          { routed: true, bridgeHidden: true, shell: false },
          { routed: false, bridgeHidden: false, shell: true },
        ],
        what,
      );
      assert.deepEqual(
        got.outcomes,
        order.map((i) => [i, i === failing ? `call ${i} failed` : `call ${i}`]),
        what,
      );
      assert.ok(got.fetchBack && got.bridgeBack && got.descriptorsBack, what);
    });
  }

  const plain = await page.evaluate(async () => {
    const { withMockFetch } = await import('/main.js');
    delete window.__PELLIX__;
    const realFetch = window.fetch;
    const thrown = await withMockFetch(() => {
      throw new Error('sync failure');
    }).catch((e) => e.message);
    return { thrown, fetchBack: window.fetch === realFetch, noBridge: !('__PELLIX__' in window) };
  });
  assert.deepEqual(
    plain,
    { thrown: 'sync failure', fetchBack: true, noBridge: true },
    'a page without a bridge only swaps the request function',
  );
});

// streamChat against a real HTTP server on loopback that writes server-sent events byte for
// byte. Splits are made certain by holding the rest of the body until the client has handed on
// the piece before the split (a gate opened from the client's own callback), never by timing.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { gate, jsonHandler, rawHandler } from '../standin/server.mjs';
import { startWithApi, withBridge, shellResult, rejection, closing } from './support/env.mjs';

let standin;
let api;

before(async () => {
  ({ standin, api } = await startWithApi());
});
after(() => standin.close());
// A test that stands in for the request function puts it back itself; this also covers one
// that timed out before it could.
const REAL_FETCH = globalThis.fetch;
beforeEach(() => {
  globalThis.fetch = REAL_FETCH;
  standin.reset();
});

const enc = (s) => Buffer.from(s, 'utf8');
const frame = (obj) => `data: ${JSON.stringify(obj)}\n\n`;

// Steps: text or bytes are written as they are; {until} waits for a promise; {drop} cuts the
// connection; {hold} keeps it open until the client goes away. `closed` resolves when it has.
function sse(steps) {
  const closed = gate();
  const handler = async (req, res) => {
    res.on('close', closed.open);
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
    res.flushHeaders();
    for (const step of steps) {
      if (typeof step === 'string' || Buffer.isBuffer(step)) res.write(step);
      else if (step.until) await step.until;
      else if (step.drop) return res.socket.destroy();
      else if (step.hold) return;
    }
    res.end();
  };
  return { handler, closed: closed.promise };
}

// Runs one turn and records every callback in order.
async function turn(opts = {}) {
  const log = [];
  const extra = opts.on || {};
  const all = {
    onDelta: (d) => {
      log.push(['delta', d]);
      extra.delta?.(d);
    },
    onThinking: (t) => log.push(['thinking', t]),
    onEvent: (type, payload) => {
      log.push(['event', type, payload]);
      extra.event?.(type, payload);
    },
    onDone: (r) => {
      log.push(['done', r]);
      extra.done?.(r);
    },
    ...opts,
  };
  delete all.on;
  delete all.failing;
  try {
    const result = await api.streamChat(all);
    return { log, result };
  } catch (error) {
    if (!opts.failing) throw error;
    return { log, error };
  }
}

const deltas = (log) => log.filter((e) => e[0] === 'delta').map((e) => e[1]);
const kinds = (log) => log.map((e) => (e[0] === 'event' ? `event:${e[1]}` : e[0]));

describe('agent-service dialect', () => {
  test('one frame carrying everything, in the fixed order, then done once', async () => {
    const big = {
      thinking: '先想',
      delta: 'A',
      content: 'B',
      reply: 'C',
      tool_call: { name: 'search_kb', arguments: '{"q":"发热"}', id: 'c1' },
      toolResult: { id: 'c1', output: { hits: 2 } },
      planEvent: ['查资料', '回答'],
      approval: { id: 9, message: '允许执行?' },
      context_usage: { ratio: 0.5 },
      model: 'PX-2',
    };
    const lastFrame = {
      delta: '',
      done: true,
      engine: 'pellix-fusion',
      evidence_level: 'E4',
      route: { name: 'Pellix·Alba', tier: '免费' },
      usage: { prompt_tokens: 12, completion_tokens: 64 },
    };
    route('POST /api/chat', sse([frame(big) + frame(lastFrame)]).handler);
    const { log, result } = await turn({
      persona: { personaId: 'doctor', specialtyId: 'medicine', deptId: '', subId: null },
      messages: 'x',
    });
    assert.deepEqual(kinds(log), [
      'thinking',
      'delta',
      'delta',
      'delta',
      'event:tool_call',
      'event:tool_result',
      'event:plan',
      'event:confirm',
      'event:context',
      'done',
    ]);
    assert.deepEqual(log[4][2], {
      id: 'c1',
      name: 'search_kb',
      input: { q: '发热' },
      status: 'running',
    });
    assert.deepEqual(log[5][2], { id: 'c1', output: '{"hits":2}', status: 'complete' });
    assert.deepEqual(
      log[6][2].steps.map((s) => s.title),
      ['查资料', '回答'],
    );
    assert.deepEqual(log[7][2], {
      id: '9',
      title: '需要确认',
      message: '允许执行?',
      payload: big.approval,
    });
    assert.deepEqual(log[8][2].usage, { percent: 50, tokens: null, total: null });
    assert.deepEqual(result, {
      text: 'ABC',
      thinking: '先想',
      meta: '模型 PX-2 · 档位 Pellix·Alba·免费 · E4 · pellix-fusion · 76 tokens',
      info: {
        usage: lastFrame.usage,
        model: 'PX-2',
        engine: 'pellix-fusion',
        evidence: 'E4',
        routeName: 'Pellix·Alba',
        routeTier: '免费',
      },
    });
    assert.equal(log.at(-1)[1], result);
    const [req] = standin.requests;
    assert.deepEqual(req.body, {
      model: 'PX-1',
      messages: [],
      stream: true,
      personaId: 'doctor',
      specialtyId: 'medicine',
    });
    assert.equal(req.headers.authorization, undefined);
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.accept, 'text/event-stream');
  });

  const skipped = [
    ['confirm without id or title', { confirm: { message: 'x' } }],
    ['confirm that is not an object', { confirm: 'yes' }],
    ['tool call without a name', { tool_call: { input: {} } }],
    ['tool result without output', { tool_result: { id: 'x' } }],
    ['plan with no steps', { plan: [] }],
    ['context that is text', { context: 'full' }],
  ];
  for (const [label, f] of skipped) {
    test(`no event: ${label}`, async () => {
      route('POST /api/chat', sse([frame(f)]).handler);
      const { log } = await turn();
      assert.deepEqual(kinds(log), ['done']);
    });
  }

  test('confirm title and text fall-backs', async () => {
    route(
      'POST /api/chat',
      sse([frame({ approval_request: { title: '', text: '删除文件?' } })]).handler,
    );
    const { log } = await turn();
    assert.deepEqual(log[0][2], {
      id: null,
      title: '',
      message: '删除文件?',
      payload: { title: '', text: '删除文件?' },
    });
  });
});

describe('OpenAI dialect', () => {
  test('key, endpoint, thinking choice, tool-call assembly after the body, before done', async () => {
    const chunks = [
      { choices: [{ delta: { role: 'assistant', reasoning_content: '想', reasoning: '不要' } }] },
      { choices: [{ delta: { reasoning: '再想' } }], tool_call: { name: 'ignored' } },
      {
        choices: [
          { delta: { content: '你好', tool_calls: [{ id: 'call_1', function: { name: 'sea' } }] } },
        ],
      },
      {
        choices: [
          {
            delta: {
              tool_calls: [{ id: 'call_other', function: { name: 'rch', arguments: '{"q":' } }],
            },
          },
        ],
      },
      {
        choices: [
          {
            delta: {
              tool_calls: [
                { index: 2, function: { arguments: 'not json' } },
                { index: 0, function: { arguments: '"Pellix"}' } },
              ],
            },
          },
        ],
      },
      {
        choices: [
          {
            delta: {
              tool_calls: [
                { index: 3, function: { name: 'clock' } },
                { index: 4, function: {} },
                'junk',
              ],
            },
          },
        ],
      },
      { choices: [{ text: '!', delta: null }], model: 'PX-3', usage: { total_tokens: 30 } },
    ];
    route(
      'POST /v1/chat/completions',
      sse([chunks.map(frame).join('') + 'data: [DONE]\n\n']).handler,
    );
    const messages = [
      { role: 'user', content: '问' },
      { role: 'assistant', content: '答' },
    ];
    const { log, result } = await turn({ apiKey: '  sk-test  ', model: 'PX-3', messages });
    assert.deepEqual(kinds(log), [
      'thinking',
      'thinking',
      'delta',
      'delta',
      'event:tool_call',
      'event:tool_call',
      'event:tool_call',
      'done',
    ]);
    assert.deepEqual(
      log.slice(4, 7).map((e) => e[2]),
      [
        { id: 'call_1', name: 'search', input: { q: 'Pellix' }, status: 'complete' },
        { id: null, name: 'tool', input: 'not json', status: 'complete' },
        { id: null, name: 'clock', input: null, status: 'complete' },
      ],
    );
    assert.equal(result.text, '你好!');
    assert.equal(result.thinking, '想再想');
    assert.equal(result.meta, '模型 PX-3 · 30 tokens');
    const [req] = standin.requests;
    assert.equal(req.headers.authorization, 'Bearer sk-test');
    assert.deepEqual(req.body, { model: 'PX-3', messages, stream: true });
  });

  test('route tier without name: no 档位 part, tier kept in info', async () => {
    route(
      'POST /api/chat',
      sse([frame({ choices: [{ delta: { content: 'x' } }], route: { tier: '免费' } })]).handler,
    );
    const { result } = await turn();
    assert.equal(result.meta, '');
    assert.equal(result.info.routeTier, '免费');
  });
});

describe('framing', () => {
  const cases = [
    [
      '[DONE] with and without blank, frames after it still read',
      'data: {"delta":"a"}\n\ndata: [DONE]\n\ndata:[DONE]\n\ndata: {"delta":"b"}\n\n',
      'ab',
    ],
    ['last event without a blank line', 'data: {"delta":"a"}\n\ndata: {"delta":"end"}', 'aend'],
    ['last line ending in a lone CR', 'data: {"delta":"z"}\r', 'z'],
    ['CRLF line ends', 'data: {"delta":"a"}\r\n\r\ndata: {"delta":"b"}\r\n\r\n', 'ab'],
    ['a lone CR does not end a line', 'data: {"delta":"x"}\rdata: {"delta":"y"}\n\n', ''],
    ['two data lines joined with a line break', 'data: {"delta":\ndata: "joined"}\n\n', 'joined'],
    [
      'no blank after the colon; only one blank removed',
      'data:{"delta":"a"}\n\ndata:  {"delta":"b"}\n\n',
      'ab',
    ],
    [
      'other fields and comments ignored',
      ': ping\nevent: message\nid: 7\nretry: 100\ndata: {"delta":"a"}\nevent: x\n\n',
      'a',
    ],
    [
      'unparsable and unset payloads skipped',
      'data: {oops\n\ndata: null\n\ndata: 0\n\ndata: ""\n\ndata: false\n\ndata: "str"\n\ndata: [1]\n\ndata: {"delta":"ok"}\n\n',
      'ok',
    ],
    ['blank lines without data do nothing', '\n\n\r\n\ndata: {"reply":"r"}\n\n\n', 'r'],
    [
      'empty delta with done contributes only meta',
      'data: {"delta":"","done":true,"model":"PX-1"}\n\n',
      '',
    ],
  ];
  for (const [label, body, text] of cases) {
    test(label, async () => {
      route('POST /api/chat', sse([body]).handler);
      const { log, result } = await turn();
      assert.equal(result.text, text);
      assert.equal(deltas(log).join(''), text);
      assert.equal(log.filter((e) => e[0] === 'done').length, 1);
    });
  }

  // The first frame's piece opens the gate; everything after byte k goes out only then.
  const splitFrames = [
    [
      'agent frame over two data lines with CRLF',
      'data: {"thinking":"思考🧠",\r\ndata: "delta":"你好，世界🙂"}\r\n\r\n',
      '你好，世界🙂',
      '思考🧠',
    ],
    [
      'OpenAI frame',
      `data: ${JSON.stringify({ choices: [{ delta: { content: '中文😀测试' } }] })}\r\n\r\n`,
      '中文😀测试',
      '',
    ],
  ];
  for (const [label, text, reply, thinking] of splitFrames) {
    test(`split at every byte: ${label}`, async () => {
      const bytes = enc(text);
      const lead = enc(frame({ delta: '<' }));
      for (let k = 0; k <= bytes.length; k++) {
        const g = gate();
        route(
          'POST /api/chat',
          sse([
            Buffer.concat([lead, bytes.subarray(0, k)]),
            { until: g.promise },
            bytes.subarray(k),
          ]).handler,
        );
        const { result, log } = await turn({ on: { delta: (d) => d === '<' && g.open() } });
        assert.equal(result.text, '<' + reply, `k=${k}`);
        assert.equal(result.thinking, thinking, `k=${k}`);
        assert.deepEqual(deltas(log), ['<', reply], `k=${k}`);
      }
    });
  }
});

describe('stopping', () => {
  test('a signal fired before sending rejects at once', async () => {
    const ctrl = new AbortController();
    ctrl.abort();
    const { log, error } = await turn({ signal: ctrl.signal, failing: true });
    assert.equal(error.name, 'AbortError');
    assert.deepEqual(log, []);
  });

  test('a stop after the head, before the first chunk', async () => {
    const s = sse([{ hold: true }]);
    route('POST /api/chat', s.handler);
    const ctrl = new AbortController();
    const head = gate();
    const realFetch = globalThis.fetch;
    globalThis.fetch = async (...args) => {
      const resp = await realFetch(...args);
      head.open();
      return resp;
    };
    try {
      const pending = turn({ signal: ctrl.signal, failing: true });
      await head.promise;
      ctrl.abort();
      const { log, error } = await pending;
      assert.equal(error.name, 'AbortError');
      assert.deepEqual(log, []);
      await s.closed;
    } finally {
      globalThis.fetch = realFetch;
    }
  });

  const midStream = [
    ['plain abort', (c) => c.abort()],
    ['abort with a reason of another name', (c) => c.abort(new Error('用户停止'))],
  ];
  for (const [label, stop] of midStream) {
    test(`a stop mid-stream keeps delivered pieces (${label})`, async () => {
      const s = sse([frame({ delta: '一' }), frame({ delta: '二' }), { hold: true }]);
      route('POST /api/chat', s.handler);
      const ctrl = new AbortController();
      const { log, error } = await turn({
        signal: ctrl.signal,
        failing: true,
        on: { delta: (d) => d === '二' && stop(ctrl) },
      });
      assert.equal(error.name, 'AbortError');
      assert.deepEqual(log, [
        ['delta', '一'],
        ['delta', '二'],
      ]);
      await s.closed;
    });
  }

  test(
    'a stop ends the turn even when the body does not watch the signal',
    { timeout: 10000 },
    async () => {
      const realFetch = globalThis.fetch;
      const body = new ReadableStream({
        start(c) {
          c.enqueue(enc(frame({ delta: 'x' })));
        },
      });
      globalThis.fetch = async () => new Response(body, { status: 200 });
      const ctrl = new AbortController();
      try {
        const { log, error } = await turn({
          signal: ctrl.signal,
          failing: true,
          on: { delta: () => setTimeout(() => ctrl.abort(), 0) },
        });
        assert.equal(error.name, 'AbortError');
        assert.deepEqual(log, [['delta', 'x']]);
      } finally {
        globalThis.fetch = realFetch;
      }
    },
  );

  test('an abort after the body has ended has no effect', async () => {
    route('POST /api/chat', sse([frame({ delta: 'x' })]).handler);
    const ctrl = new AbortController();
    const { result } = await turn({ signal: ctrl.signal, on: { done: () => ctrl.abort() } });
    assert.equal(result.text, 'x');
  });
});

describe('failures', () => {
  test('401 INVALID_API_KEY', async () => {
    route('POST /v1/chat/completions', jsonHandler(401, { ok: false, error: 'INVALID_API_KEY' }));
    const { log, error } = await turn({ apiKey: 'bad', failing: true });
    assert.equal(error.message, '流式请求失败 HTTP 401API Key 无效, 或服务端未开启 --api-key 模式');
    assert.deepEqual(log, []);
  });

  test('500 with a text body', async () => {
    route('POST /api/chat', rawHandler(500, 'model crashed'));
    assert.equal(
      (await turn({ failing: true })).error.message,
      '流式请求失败 HTTP 500 — model crashed',
    );
  });

  test('connection refused names the complete URL', async () => {
    const srv = http.createServer();
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${srv.address().port}/api/chat`;
    await new Promise((r) => srv.close(r));
    const { error } = await turn({ endpoint: url, failing: true });
    assert.match(
      error.message,
      new RegExp(`^无法连接Pellix服务\\(${url.replace(/\./g, '\\.')}\\): .+ — 请确认服务已启动$`),
    );
  });

  test('connection dropped mid-body', async () => {
    const g = gate();
    // Kept alive: fetch takes a cut of a connection announced as closing for the body's end.
    standin.routes['POST /api/chat'] = sse([
      frame({ delta: '半' }),
      { until: g.promise },
      'data: {"delta":',
      { drop: true },
    ]).handler;
    const { log, error } = await turn({ failing: true, on: { delta: () => g.open() } });
    assert.match(error.message, /^流式读取中断: .+/);
    assert.deepEqual(log, [['delta', '半']]);
  });

  const throwing = [
    [
      'onDelta throws',
      {
        onDelta: () => {
          throw new Error('坏回调');
        },
      },
      '流式读取中断: 坏回调',
      'Error',
    ],
    [
      'onEvent throws an AbortError',
      {
        onEvent: () => {
          throw api.makeAbortError();
        },
      },
      'The operation was aborted.',
      'AbortError',
    ],
    [
      'onThinking throws a text',
      {
        onThinking: () => {
          throw 'oops';
        },
      },
      '流式读取中断: oops',
      'Error',
    ],
  ];
  for (const [label, cb, message, name] of throwing) {
    test(label, async () => {
      route('POST /api/chat', sse([frame({ thinking: 't', delta: 'd', context: {} })]).handler);
      let done = 0;
      const error = await rejection(api.streamChat({ ...cb, onDone: () => done++ }));
      assert.equal(error.message, message);
      assert.equal(error.name, name);
      assert.equal(done, 0);
    });
  }
});

describe('answers that are not a stream', () => {
  test('204 gives an empty result and calls onDone once', async () => {
    route('POST /api/chat', (req, res) => {
      res.writeHead(204);
      res.end();
    });
    const { log, result } = await turn();
    assert.deepEqual(log, [['done', result]]);
    assert.deepEqual(result, { text: '', thinking: '', meta: '', info: {} });
  });

  test('a whole JSON answer without a body stream is delivered in one piece', async () => {
    const realFetch = globalThis.fetch;
    const answer = {
      choices: [{ message: { content: '整段回复' } }],
      model: 'PX-1',
      usage: { total_tokens: 5 },
      route: { name: 'R' },
    };
    globalThis.fetch = async () => ({
      status: 200,
      body: null,
      text: async () => JSON.stringify(answer),
    });
    try {
      const { log, result } = await turn();
      assert.deepEqual(kinds(log), ['delta', 'done']);
      assert.deepEqual(result, {
        text: '整段回复',
        thinking: '',
        meta: '模型 PX-1 · 档位 R · 5 tokens',
        info: { model: 'PX-1', usage: { total_tokens: 5 }, routeName: 'R' },
      });
    } finally {
      globalThis.fetch = realFetch;
    }
  });

  test('a complete URL endpoint is used without the service base', async () => {
    route('POST /custom/chat', sse([frame({ delta: 'c' })]).handler);
    const { result } = await turn({ endpoint: `${standin.base}/custom/chat`, apiKey: 'k' });
    assert.equal(result.text, 'c');
    assert.equal(standin.requests[0].path, '/custom/chat');
  });
});

// Bodies read whole: an answer that is not 2xx, and a 2xx answer on a platform that cannot stream
// (stood in for by offering the loopback server's real body only as one text). The server sends
// the head and part of the body, then holds the rest back or cuts the connection.
describe('bodies read whole: stops and read failures', () => {
  // Without `dropWhen` the rest of the body is held until the client goes away.
  function partialBody(status, dropWhen) {
    const closed = gate();
    const handler = async (req, res) => {
      res.on('close', closed.open);
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.write('{"reply":"半');
      if (!dropWhen) return;
      await dropWhen;
      res.socket.destroy();
    };
    return { handler, closed: closed.promise };
  }

  // Calls the real request function; `head` opens once the answer's head has arrived.
  function watchHead(whole) {
    const head = gate();
    const realFetch = globalThis.fetch;
    globalThis.fetch = async (...args) => {
      const resp = await realFetch(...args);
      head.open();
      return whole ? { status: resp.status, body: null, text: () => resp.text() } : resp;
    };
    return head.promise;
  }

  const stops = [
    ['plain abort', (c) => c.abort()],
    ['abort with a reason of another name', (c) => c.abort(new Error('用户停止'))],
  ];
  const routes = [
    ['whole 200 answer', 200, true],
    ['500 answer', 500, false],
  ];
  for (const [where, status, whole] of routes) {
    for (const [how, stop] of stops) {
      test(`a stop while the body of a ${where} is read is the stop (${how})`, async () => {
        // Kept alive: fetch takes a cut of a connection announced as closing for the body's end.
        const s = partialBody(status);
        standin.routes['POST /api/chat'] = s.handler;
        const head = watchHead(whole);
        const ctrl = new AbortController();
        const pending = turn({ signal: ctrl.signal, failing: true });
        await head;
        stop(ctrl);
        const { log, error, result } = await pending;
        assert.equal(result, undefined, 'the turn must not resolve');
        assert.equal(error.name, 'AbortError');
        assert.deepEqual(log, []);
        await s.closed;
      });
    }
  }

  test('a failed read of a whole 200 answer is a failure, not an empty reply', async () => {
    standin.routes['POST /api/chat'] = partialBody(200, watchHead(true)).handler;
    const { log, error, result } = await turn({ failing: true });
    assert.equal(result, undefined, 'the turn must not resolve');
    assert.match(error.message, /^流式读取中断: .+/);
    assert.notEqual(error.name, 'AbortError');
    assert.deepEqual(log, []);
  });

  test('a failed read of a 500 answer still reports the status', async () => {
    standin.routes['POST /api/chat'] = partialBody(500, watchHead(false)).handler;
    const { log, error } = await turn({ failing: true });
    assert.equal(error.message, '流式请求失败 HTTP 500');
    assert.deepEqual(log, []);
  });
});

describe('shell route', () => {
  test('one full request, one delta, empty info, signal not observed', async () => {
    const ctrl = new AbortController();
    ctrl.abort();
    await withBridge(
      () => shellResult(200, { choices: [{ message: { content: '整段' } }], model: 'PX-2' }),
      async (calls) => {
        const { log, result } = await turn({
          apiKey: ' k ',
          signal: ctrl.signal,
          endpoint: 'http://elsewhere/x',
          persona: { personaId: 'nurse' },
        });
        assert.deepEqual(kinds(log), ['delta', 'done']);
        assert.deepEqual(result, { text: '整段', thinking: '', meta: '模型 PX-2', info: {} });
        assert.deepEqual(calls[0].args, {
          method: 'POST',
          url: `${standin.base}/v1/chat/completions`,
          headers: { Authorization: 'Bearer k' },
          body: { model: 'PX-1', messages: [], stream: false, personaId: 'nurse' },
          timeoutMs: 300000,
        });
      },
    );
  });

  const failures = [
    [
      'no key, failed answer',
      {},
      shellResult(400, { error: 'UNKNOWN_MODEL' }),
      '聊天请求失败 HTTP 400该模型档位不被服务端支持',
    ],
    ['no key, empty reply', {}, shellResult(200, { reply: '' }), '响应中没有可显示的回复内容'],
    [
      'key, failed answer',
      { apiKey: 'k' },
      shellResult(500, null, 'x'),
      'v1/chat/completions 调用失败 HTTP 500 — x',
    ],
    ['key, empty reply', { apiKey: 'k' }, shellResult(200, {}), 'v1 响应中没有可显示的回复内容'],
    [
      'command rejects',
      {},
      () => Promise.reject('无法连接Pellix服务: refused'),
      '请求失败(POST /api/chat): 无法连接Pellix服务: refused',
    ],
  ];
  for (const [label, opts, answer, want] of failures) {
    test(label, async () => {
      await withBridge(typeof answer === 'function' ? answer : () => answer, async (calls) => {
        const { log, error } = await turn({
          ...opts,
          failing: true,
          messages: [{ role: 'user', content: '问' }],
        });
        assert.equal(error.message, want);
        assert.deepEqual(log, []);
        if (!opts.apiKey)
          assert.deepEqual(calls[0].args.body, {
            model: 'PX-1',
            messages: [{ role: 'user', content: '问' }],
          });
      });
    });
  }
});

function route(key, handler) {
  standin.routes[key] = closing(handler);
}

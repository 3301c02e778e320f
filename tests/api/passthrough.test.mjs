// The page's own requests when the shell offers its passthrough: a stand-in bridge offers it, and
// the stand-in service on loopback answers the reserved path as the service answers the address
// named there. Without the offer, each request keeps its route of today.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { resolveObjectURL } from 'node:buffer';
import { gate, sseHandler } from '../standin/server.mjs';
import { startWithApi, withBridge, shellResult, rejection, closing } from './support/env.mjs';

const RESERVED = '/_service/';
const MESSAGES = [{ role: 'user', content: '你好' }];

let standin;
let api;

before(async () => {
  ({ standin, api } = await startWithApi());
});
after(() => standin.close());

// The stand-in's route for a path: the exact one, else a "METHOD /prefix/*" one that covers it.
function routeOf(method, pathname) {
  const exact = standin.routes[`${method} ${pathname}`];
  if (exact) return exact;
  const covering = Object.keys(standin.routes).find(
    (key) =>
      key.startsWith(method + ' ') &&
      key.endsWith('/*') &&
      pathname.startsWith(key.slice(method.length + 1, -1)),
  );
  return standin.routes[covering];
}

const REFUSAL = '仅允许访问本机或局域网Pellix服务';

// The shell's passthrough, stood in: a request on the reserved path gets the answer the service
// gives for the address named there; an address elsewhere gets the shell's marked refusal.
function relayReservedPath() {
  for (const method of ['GET', 'POST']) {
    standin.routes[`${method} ${RESERVED}*`] = closing((req, res, body, url) => {
      const target = new URL(decodeURIComponent(url.pathname.slice(RESERVED.length)));
      if (target.origin !== standin.base) {
        res.writeHead(502, {
          'Content-Type': 'text/plain; charset=utf-8',
          'X-Pellix-Passthrough-Error': '1',
        });
        return res.end(REFUSAL);
      }
      return routeOf(method, target.pathname)(req, res, body, target);
    });
  }
}

beforeEach(() => {
  standin.reset();
  relayReservedPath();
});

// The offer: the reserved path on the page's origin (here the stand-in's).
const passthrough = (url) => standin.base + RESERVED + encodeURIComponent(url);
const reservedPathOf = (path) => RESERVED + encodeURIComponent(standin.base + path);
const noCommand = () => Promise.reject('不应调用 http_json');

const withOffer = (fn) => withBridge(noCommand, fn, { passthrough });

// Each of the page's own requests: how it is called, the service address it names, and what the
// service must receive.
const REQUESTS = [
  {
    name: 'streamChat',
    call: (signal) => api.streamChat({ messages: MESSAGES, apiKey: ' k ', signal }),
    path: '/v1/chat/completions',
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
    body: { model: 'PX-1', messages: MESSAGES, stream: true },
    answered: (r) => r.text === '收到: 你好' && r.meta === '模型 PX-1 · 76 tokens',
  },
  {
    name: 'runAgentMode',
    call: (signal) =>
      api.runAgentMode({ endpoint: standin.base, messages: MESSAGES, apiKey: 'k', signal }),
    path: '/api/agent/run',
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer k' },
    body: { model: 'PX-4', messages: MESSAGES, maxTurns: 8 },
    answered: (r) => r.content === 'Agent 完成: 你好',
  },
  {
    name: 'runAgentCluster',
    call: (signal) =>
      api.runAgentCluster({ endpoint: standin.base + '/', messages: MESSAGES, signal }),
    path: '/api/agent/cluster/run',
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: {
      model: 'PX-5',
      messages: MESSAGES,
      maxWorkers: 3,
      workerMaxTurns: 4,
      workerModel: 'PX-3',
    },
    answered: (r) => r.workers.length === 3,
  },
  {
    name: 'fetchAgentModes',
    call: (signal) => api.fetchAgentModes({ endpoint: standin.base, signal }),
    path: '/api/agent/modes',
    method: 'GET',
    answered: (r) => r.modes.length === 3,
  },
  {
    name: 'postSession',
    call: (signal) => api.postSession({ id: 's 1', title: 't', messages: MESSAGES }, { signal }),
    path: '/api/sessions',
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: { id: 's 1', title: 't', messages: MESSAGES },
    answered: (r) => r.ok === true,
  },
  {
    name: 'fetchSessionList',
    call: (signal) => api.fetchSessionList({ signal }),
    path: '/api/sessions',
    method: 'GET',
    answered: (r) => Array.isArray(r.sessions),
  },
  {
    name: 'fetchSession',
    call: (signal) => rejection(api.fetchSession('none 1', { signal })),
    path: '/api/sessions?id=none%201',
    method: 'GET',
    answered: (e) => e.message === '会话读取失败 HTTP 404端点不存在(请确认服务版本)',
  },
  {
    name: 'fetchTalents',
    call: (signal) => api.fetchTalents({ signal }),
    path: '/api/agent/talents',
    method: 'GET',
    answered: (r) => r.talents.length === 5,
  },
];

describe('with the passthrough offered', () => {
  test('each request goes to the reserved path naming its service address', async (t) => {
    for (const r of REQUESTS) {
      await t.test(r.name, async () => {
        standin.reset();
        relayReservedPath();
        await withOffer(async (calls) => {
          const result = await r.call(new AbortController().signal);
          assert.ok(r.answered(result), JSON.stringify(result));
          assert.deepEqual(calls, []);
        });
        assert.equal(standin.requests.length, 1);
        const [req] = standin.requests;
        assert.equal(req.path, reservedPathOf(r.path));
        assert.equal(req.method, r.method);
        for (const [name, value] of Object.entries(r.headers ?? {}))
          assert.equal(req.headers[name], value, name);
        if (!r.headers) assert.equal(req.headers['content-type'], undefined);
        if (!r.headers?.authorization) assert.equal(req.headers.authorization, undefined);
        assert.deepEqual(req.body, r.body ?? null);
      });
    }
  });

  test('an aborted signal stops each request before anything is sent', async (t) => {
    for (const r of REQUESTS) {
      await t.test(r.name, async () => {
        standin.reset();
        relayReservedPath();
        const ctrl = new AbortController();
        ctrl.abort();
        await withOffer(async () => {
          const outcome = await r.call(ctrl.signal).then(
            (value) => value,
            (e) => e,
          );
          // fetchSession's call already turns its rejection into the result.
          assert.equal(outcome?.name, 'AbortError', String(outcome?.message));
        });
        assert.deepEqual(standin.requests, []);
      });
    }
  });

  test('a chat reply streams through it, and a stop closes its connection', async () => {
    const held = gate();
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { thinking: '想' } },
      { frame: { delta: '第一段' } },
      { until: held.promise },
      { frame: { delta: '其余' } },
    ]);
    const ctrl = new AbortController();
    const log = [];
    await withOffer(async () => {
      const error = await rejection(
        api.streamChat({
          messages: MESSAGES,
          signal: ctrl.signal,
          onThinking: (p) => log.push(['thinking', p]),
          // The first piece arrives while the service still holds the rest back.
          onDelta: (p) => {
            log.push(['delta', p]);
            ctrl.abort();
          },
          onDone: () => log.push(['done']),
        }),
      );
      assert.equal(error.name, 'AbortError');
    });
    const [req] = standin.requests;
    assert.equal(req.path, reservedPathOf('/api/chat'));
    assert.equal(await req.outcome, 'aborted');
    held.open();
    assert.deepEqual(log, [
      ['thinking', '想'],
      ['delta', '第一段'],
    ]);
  });

  test("the shell's refusal fails each request with its text, worded as a request not sent", async (t) => {
    const refused = 'http://8.8.8.8:3866';
    const cases = [
      [
        'streamChat',
        () => api.streamChat({ messages: MESSAGES, endpoint: refused + '/api/chat' }),
        `无法连接Pellix服务(${refused}/api/chat): ${REFUSAL} — 请确认服务已启动`,
      ],
      ['runAgentMode', () => api.runAgentMode({ endpoint: refused }), REFUSAL],
      ['fetchAgentModes', () => api.fetchAgentModes({ endpoint: refused }), REFUSAL],
    ];
    for (const [name, call, message] of cases) {
      await t.test(name, async () => {
        const error = await withOffer(() => rejection(call()));
        assert.equal(error.message, message);
      });
    }
  });

  test('JSON requests still go through the http_json command', async () => {
    const health = { ok: true, service: 'pellix' };
    await withBridge(
      () => shellResult(200, health),
      async (calls) => {
        assert.deepEqual(await api.fetchHealth(), health);
        assert.deepEqual(
          calls.map((c) => [c.cmd, c.args.url]),
          [['http_json', standin.base + '/api/health']],
        );
      },
      { passthrough },
    );
    assert.deepEqual(standin.requests, []);
  });

  test("media addresses of the service go through it, others' stay as they are", async () => {
    const cases = [
      ['/files/out/a.png', passthrough(standin.base + '/files/out/a.png')],
      ['files/out/a.wav', passthrough(standin.base + '/files/out/a.wav')],
      [standin.base + '/files/out/v.mp4', passthrough(standin.base + '/files/out/v.mp4')],
      ['https://cdn.example.com/a.png', 'https://cdn.example.com/a.png'],
      ['http://192.168.1.9:8080/a.png', 'http://192.168.1.9:8080/a.png'],
      ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
      ['', ''],
      [null, null],
    ];
    await withOffer(async () => {
      for (const [address, want] of cases)
        assert.equal(api.absoluteMediaUrl(address), want, String(address));
    });
  });

  test('a media address through it loads the service file', async () => {
    const address = await withOffer(async () => api.absoluteMediaUrl('/files/out/a.png'));
    const resp = await fetch(address);
    assert.equal(resp.headers.get('content-type'), 'image/png');
    assert.ok((await resp.arrayBuffer()).byteLength > 0);
    assert.equal(standin.requests[0].path, reservedPathOf('/files/out/a.png'));
  });

  test('a playable media address behind it is an object address holding the service file', async () => {
    const address = await withOffer(() => api.playableMediaUrl('/files/out/a.wav'));
    assert.match(address, /^blob:/);
    assert.equal(standin.requests[0].path, reservedPathOf('/files/out/a.wav'));
    const served = await (await fetch(standin.base + '/files/out/a.wav')).arrayBuffer();
    const held = await resolveObjectURL(address).arrayBuffer();
    assert.ok(held.byteLength > 0);
    assert.deepEqual(Buffer.from(held), Buffer.from(served));
    await withOffer(async () => {
      await assert.rejects(api.playableMediaUrl('/files/out/a.unknown'), /HTTP 404/);
      assert.equal(
        await api.playableMediaUrl('https://cdn.example.com/v.mp4'),
        'https://cdn.example.com/v.mp4',
      );
    });
  });
});

// A read that never ends would hang the file; these fail instead.
describe('media read whole through it', { timeout: 30000 }, () => {
  const MIB = 1024 * 1024;

  // A file of `bytes` bytes in pieces of 64 KiB, its length announced or not; `hold` keeps the
  // rest back after the first piece.
  function fileRoute(bytes, { announce, hold } = {}) {
    return async (req, res) => {
      const head = { 'Content-Type': 'video/mp4' };
      if (announce) head['Content-Length'] = String(bytes);
      res.writeHead(200, head);
      const piece = Buffer.alloc(64 * 1024, 7);
      let sent = 0;
      while (sent < bytes && !res.destroyed) {
        const n = Math.min(piece.length, bytes - sent);
        if (!res.write(piece.subarray(0, n))) await new Promise((r) => res.once('drain', r));
        sent += n;
        if (hold) await hold;
      }
      res.end();
    };
  }

  test('a file above the limit is refused, whether its length is announced or not', async (t) => {
    const held = gate();
    t.after(held.open);
    const cases = [
      // Refused from the head: the rest is never read.
      [
        'announced beyond 128 MiB',
        fileRoute(150 * MIB, { announce: true, hold: held.promise }),
        {},
        '128',
        'aborted',
      ],
      ['streamed beyond the limit', fileRoute(2 * MIB), { maxBytes: MIB }, '1'],
    ];
    for (const [name, route, opts, limit, outcome] of cases) {
      await t.test(name, async () => {
        standin.routes['GET /files/out/big.mp4'] = route;
        const error = await withOffer(() =>
          rejection(api.playableMediaUrl('/files/out/big.mp4', opts)),
        );
        assert.equal(error.message, `媒体文件超过 ${limit} MiB, 未载入`);
        if (outcome) assert.equal(await standin.requests.at(-1).outcome, outcome);
      });
    }
    standin.routes['GET /files/out/ok.mp4'] = fileRoute(MIB);
    const address = await withOffer(() =>
      api.playableMediaUrl('/files/out/ok.mp4', { maxBytes: MIB }),
    );
    assert.equal((await resolveObjectURL(address).arrayBuffer()).byteLength, MIB);
  });

  test("a file the shell refuses fails with the shell's text", async () => {
    const refusal = '服务应答超过 128 MiB 上限';
    standin.routes['GET /files/out/big.mp4'] = (req, res) => {
      res.writeHead(502, {
        'Content-Type': 'text/plain; charset=utf-8',
        'X-Pellix-Passthrough-Error': '1',
      });
      res.end(refusal);
    };
    const error = await withOffer(() => rejection(api.playableMediaUrl('/files/out/big.mp4')));
    assert.equal(error.message, refusal);
  });

  test('an abort ends the read', async () => {
    const held = gate();
    standin.routes['GET /files/out/slow.mp4'] = fileRoute(4 * MIB, { hold: held.promise });
    const ctrl = new AbortController();
    const reading = withOffer(() =>
      rejection(api.playableMediaUrl('/files/out/slow.mp4', { signal: ctrl.signal })),
    );
    const request = await standin.nextRequest(`GET ${reservedPathOf('/files/out/slow.mp4')}`);
    ctrl.abort();
    assert.equal((await reading).name, 'AbortError');
    held.open();
    assert.equal(await request.outcome, 'aborted');
  });
});

describe('without the offer', () => {
  test('a chat turn is one full http_json request and the rest go straight out', async () => {
    await withBridge(
      () => shellResult(200, { reply: '整段' }),
      async (calls) => {
        const turn = await api.streamChat({ messages: MESSAGES });
        assert.equal(turn.text, '整段');
        assert.deepEqual(
          calls.map((c) => [c.cmd, c.args.url]),
          [['http_json', standin.base + '/api/chat']],
        );
        for (const r of REQUESTS.filter((x) => x.name !== 'streamChat'))
          assert.ok(r.answered(await r.call(undefined)), r.name);
        assert.equal(api.absoluteMediaUrl('/files/out/a.png'), standin.base + '/files/out/a.png');
      },
    );
    assert.deepEqual(
      standin.requests.map((r) => r.path + r.query),
      REQUESTS.filter((x) => x.name !== 'streamChat').map((x) => x.path),
    );
  });
});

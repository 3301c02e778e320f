// httpJson on both routes and the wrappers built on it, against the stand-in service on loopback
// (direct route) and a stand-in bridge object (shell route).
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { jsonHandler, rawHandler, sendJson } from '../standin/server.mjs';
import { startWithApi, withBridge, shellResult, rejection, closing } from './support/env.mjs';

let standin;
let api;
let storage;

before(async () => {
  ({ standin, api, storage } = await startWithApi());
});
after(() => standin.close());
// A test that stands in for the request function puts it back itself; this also covers one
// that timed out before it could.
const REAL_FETCH = globalThis.fetch;
beforeEach(() => {
  globalThis.fetch = REAL_FETCH;
  standin.reset();
});

const route = (key, handler) => {
  standin.routes[key] = closing(handler);
};

// A port with nothing listening on it.
async function closedPort() {
  const srv = http.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

describe('service base and page storage', () => {
  test('SERVICE_BASE is the stored address', () => {
    assert.equal(api.SERVICE_BASE, standin.base);
  });

  test('setServiceBase stores the text with one trailing slash removed and keeps the running base', () => {
    const cases = [
      ['http://192.168.1.5:3866/', 'http://192.168.1.5:3866'],
      ['http://192.168.1.5:3866//', 'http://192.168.1.5:3866/'],
      ['  http://10.0.0.2:3866 ', '  http://10.0.0.2:3866 '],
      [3866, '3866'],
    ];
    const saved = storage.getItem('pellix_service_base');
    try {
      for (const [input, stored] of cases) {
        api.setServiceBase(input);
        assert.equal(storage.getItem('pellix_service_base'), stored);
      }
      assert.equal(api.SERVICE_BASE, standin.base);
    } finally {
      storage.setItem('pellix_service_base', saved);
    }
  });
});

describe('httpJson, direct route', () => {
  test('GET carries the JSON content type and no body', async () => {
    route('GET /api/echo', jsonHandler(200, { ok: true, n: 1 }));
    const res = await api.httpJson('GET', '/api/echo?x=1');
    assert.deepEqual(res, {
      status: 200,
      ok: true,
      body: { ok: true, n: 1 },
      raw: '{"ok":true,"n":1}',
    });
    const [req] = standin.requests;
    assert.equal(req.method, 'GET');
    assert.equal(req.query, '?x=1');
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.raw, '');
  });

  test('POST sends the body as JSON; a caller header of the same name wins in any case', async () => {
    route('POST /api/echo', jsonHandler(200, {}));
    await api.httpJson(
      'POST',
      '/api/echo',
      { 中文: '🙂', n: [1] },
      { Authorization: 'Bearer k', 'content-type': 'application/x-test' },
    );
    const [req] = standin.requests;
    assert.equal(req.raw, '{"中文":"🙂","n":[1]}');
    assert.equal(req.headers.authorization, 'Bearer k');
    assert.equal(req.headers['content-type'], 'application/x-test');
  });

  const answers = [
    [
      '404 NOT_FOUND is a result',
      jsonHandler(404, { ok: false, error: 'NOT_FOUND' }),
      {
        status: 404,
        ok: false,
        body: { ok: false, error: 'NOT_FOUND' },
        raw: '{"ok":false,"error":"NOT_FOUND"}',
      },
    ],
    [
      '500 text body',
      rawHandler(500, 'Internal oops'),
      { status: 500, ok: false, body: null, raw: 'Internal oops' },
    ],
    [
      '204 empty',
      (req, res) => {
        res.writeHead(204);
        res.end();
      },
      { status: 204, ok: true, body: null, raw: '' },
    ],
    [
      '299 is ok, 300 is not',
      rawHandler(299, '"s"'),
      { status: 299, ok: true, body: 's', raw: '"s"' },
    ],
    ['300', rawHandler(300, ''), { status: 300, ok: false, body: null, raw: '' }],
  ];
  for (const [label, handler, want] of answers) {
    test(label, async () => {
      route('GET /api/x', handler);
      assert.deepEqual(await api.httpJson('GET', '/api/x'), want);
    });
  }

  test('a slow body after a fast head is not cut off by the timeout', async () => {
    route('GET /api/slow', jsonHandler(200, { ok: true }, { bodyDelayMs: 2500 }));
    const res = await api.httpJson('GET', '/api/slow', null, undefined, 1500);
    assert.deepEqual(res.body, { ok: true });
  });

  test('a head later than the timeout is a connection failure naming the URL', async () => {
    route('GET /api/late', jsonHandler(200, {}, { headDelayMs: 400 }));
    const e = await rejection(api.httpJson('GET', '/api/late', null, undefined, 50));
    assert.match(
      e.message,
      new RegExp(`^无法连接Pellix服务\\(${standin.base}/api/late\\): .+ — 请确认服务已启动$`),
    );
  });

  test('connection refused', async () => {
    const port = await closedPort();
    const saved = globalThis.fetch;
    // The base is fixed at load; redirect this one request to a dead port to see the wording.
    globalThis.fetch = (url, init) =>
      saved(String(url).replace(standin.base, `http://127.0.0.1:${port}`), init);
    try {
      const e = await rejection(api.httpJson('GET', '/api/health'));
      assert.match(
        e.message,
        new RegExp(`^无法连接Pellix服务\\(${standin.base}/api/health\\): .+ — 请确认服务已启动$`),
      );
    } finally {
      globalThis.fetch = saved;
    }
  });

  test('the request function is looked up at each call', async () => {
    const saved = globalThis.fetch;
    const seen = [];
    globalThis.fetch = async (url, init) => {
      seen.push([url, init.method, init.headers, init.body]);
      return new Response('{"ok":true}', { status: 200 });
    };
    try {
      const res = await api.httpJson('PUT', '/api/y', [1]);
      assert.deepEqual(res.body, { ok: true });
      assert.deepEqual(seen, [
        [`${standin.base}/api/y`, 'PUT', { 'Content-Type': 'application/json' }, '[1]'],
      ]);
    } finally {
      globalThis.fetch = saved;
    }
    assert.equal(standin.requests.length, 0);
  });

  test('a failure while reading the body passes on unchanged', async () => {
    route('GET /api/cut', (req, res) => {
      res.writeHead(200, { 'Content-Length': '100' });
      res.write('{"partial":');
      setTimeout(() => res.socket.destroy(), 20);
    });
    const e = await rejection(api.httpJson('GET', '/api/cut'));
    assert.doesNotMatch(e.message, /无法连接/);
  });
});

describe('httpJson, shell route', () => {
  test('sends the five-key argument record and returns the command result unchanged', async () => {
    const result = {
      status: 404,
      ok: false,
      body: { error: 'NOT_FOUND' },
      raw: '{"error":"NOT_FOUND"}',
      extra: 1,
    };
    await withBridge(
      () => result,
      async (calls) => {
        assert.equal(api.inDesktopShell(), true);
        assert.equal(await api.httpJson('GET', '/api/health'), result);
        await api.httpJson(
          'POST',
          '/api/approve',
          { approvalId: '1' },
          { Authorization: 'Bearer x' },
          4000,
        );
        assert.deepEqual(calls, [
          {
            cmd: 'http_json',
            args: {
              method: 'GET',
              url: `${standin.base}/api/health`,
              headers: {},
              body: null,
              timeoutMs: 30000,
            },
          },
          {
            cmd: 'http_json',
            args: {
              method: 'POST',
              url: `${standin.base}/api/approve`,
              headers: { Authorization: 'Bearer x' },
              body: { approvalId: '1' },
              timeoutMs: 4000,
            },
          },
        ]);
      },
    );
    assert.equal(standin.requests.length, 0);
  });

  const rejections = [
    [
      'plain text',
      '仅允许访问本机或局域网Pellix服务',
      '请求失败(GET /api/tree): 仅允许访问本机或局域网Pellix服务',
    ],
    [
      'error with message',
      new Error('无法连接Pellix服务: refused'),
      '请求失败(GET /api/tree): 无法连接Pellix服务: refused',
    ],
    ['error with empty message', new Error(''), '请求失败(GET /api/tree): Error'],
    ['number', 42, '请求失败(GET /api/tree): 42'],
  ];
  for (const [label, value, want] of rejections) {
    test(`a rejection (${label}) names method and path`, async () => {
      await withBridge(
        () => Promise.reject(value),
        async () => {
          const e = await rejection(api.httpJson('GET', '/api/tree', null, null, 0));
          assert.equal(e.message, want);
        },
      );
    });
  }

  test('inDesktopShell is evaluated at every call', async () => {
    const cases = [
      [undefined, false],
      [{}, false],
      [{ __PELLIX__: null }, false],
      [{ __PELLIX__: { core: {} } }, false],
      [{ __PELLIX__: { core: { invoke: 'x' } } }, false],
      [{ __PELLIX__: { core: { invoke() {} } } }, true],
    ];
    try {
      for (const [win, want] of cases) {
        globalThis.window = win;
        assert.equal(api.inDesktopShell(), want, JSON.stringify(win));
      }
    } finally {
      delete globalThis.window;
    }
    assert.equal(api.inDesktopShell(), false);
  });
});

// Each wrapper with the answer that makes it fail and the exact message.
describe('wrapper failure texts', () => {
  const huge = { ok: false, message: 'm'.repeat(10) };
  const cases = [
    [
      'fetchHealth, ok as text',
      'GET /api/health',
      jsonHandler(200, { ok: 'true' }),
      () => api.fetchHealth(),
      '健康检查失败 HTTP 200 — {"ok":"true"}',
    ],
    [
      'fetchHealth, 503',
      'GET /api/health',
      jsonHandler(503, { message: '维护中' }),
      () => api.fetchHealth(),
      '健康检查失败 HTTP 503 — 维护中',
    ],
    [
      'fetchVersion',
      'GET /api/version',
      jsonHandler(500, { error: 'UNKNOWN_MODEL' }),
      () => api.fetchVersion(),
      '版本查询失败 HTTP 500该模型档位不被服务端支持',
    ],
    [
      'submitApproval',
      'POST /api/approve',
      rawHandler(500, 'bad'),
      () => api.submitApproval('1', 'allow'),
      '审批提交失败 HTTP 500 — bad',
    ],
    [
      'fetchPersonas, 404',
      'GET /api/personas',
      jsonHandler(404, { ok: false, error: 'NOT_FOUND' }),
      () => api.fetchPersonas(),
      '获取角色列表失败 HTTP 404端点不存在(请确认服务版本)',
    ],
    [
      'fetchPersonas, list under another key',
      'GET /api/personas',
      jsonHandler(200, { list: ['医生'] }),
      () => api.fetchPersonas(),
      '角色列表响应格式异常(未解析到有效角色)',
    ],
    [
      'fetchDeptTree, 403',
      'GET /api/dept-tree',
      jsonHandler(403, { error: 'SENSITIVE_CONTENT' }),
      () => api.fetchDeptTree(),
      '获取科室树失败 HTTP 403内容被安全策略拦截',
    ],
    [
      'fetchDeptTree, not JSON',
      'GET /api/dept-tree',
      rawHandler(200, '<html>'),
      () => api.fetchDeptTree(),
      '科室树响应格式异常(未解析到有效科室)',
    ],
    [
      'transcribeAudio, 500',
      'POST /api/voice/transcribe',
      jsonHandler(500, huge),
      () => api.transcribeAudio('AAAA'),
      '语音转写请求失败 HTTP 500 — mmmmmmmmmm',
    ],
    [
      'transcribeAudio, ok as text',
      'POST /api/voice/transcribe',
      jsonHandler(200, { ok: 'true', text: 'x' }),
      () => api.transcribeAudio('AAAA'),
      '语音转写响应缺少文本(需 {ok:true, text:string})',
    ],
    [
      'transcribeAudio, empty text',
      'POST /api/voice/transcribe',
      jsonHandler(200, { ok: true, text: '' }),
      () => api.transcribeAudio('AAAA'),
      '语音转写响应缺少文本(需 {ok:true, text:string})',
    ],
    [
      'ttsAudio, 500',
      'POST /api/voice/tts',
      jsonHandler(500, {}),
      () => api.ttsAudio('hi'),
      '语音合成失败 HTTP 500 — {}',
    ],
    [
      'ttsAudio, no url',
      'POST /api/voice/tts',
      jsonHandler(200, { ok: true, url: '' }),
      () => api.ttsAudio('hi'),
      '语音合成响应缺少音频地址',
    ],
    [
      'analyzeImage, 500',
      'POST /api/vision/analyze',
      jsonHandler(500, { error: 'X' }),
      () => api.analyzeImage('data:,'),
      '图片分析请求失败 HTTP 500 — X',
    ],
    [
      'analyzeImage, ok false without error',
      'POST /api/vision/analyze',
      jsonHandler(200, { ok: false }),
      () => api.analyzeImage('data:,'),
      '图片分析失败: 未知错误',
    ],
    [
      'analyzeImage, ok false with error',
      'POST /api/vision/analyze',
      jsonHandler(200, { ok: false, error: '模型离线' }),
      () => api.analyzeImage('data:,'),
      '图片分析失败: 模型离线',
    ],
    [
      'analyzeImage, blank text',
      'POST /api/vision/analyze',
      jsonHandler(200, { ok: true, text: '  ', description: 'd' }),
      () => api.analyzeImage('data:,'),
      '图片分析响应缺少文本(需 {ok, text|description})',
    ],
    [
      'generateImage, 500',
      'POST /api/images/generate',
      jsonHandler(500, { message: '排队已满' }),
      () => api.generateImage('猫'),
      '图片生成请求失败 HTTP 500 — 排队已满',
    ],
    [
      'generateImage, ok false without images',
      'POST /api/images/generate',
      jsonHandler(200, { ok: false, url: 'files/out/a.png' }),
      () => api.generateImage('猫'),
      '图片生成响应缺少图片数据(需 {ok, images:[...]})',
    ],
    [
      'cancelVideoTask',
      'POST /api/video/cancel',
      jsonHandler(404, { error: 'NOT_FOUND' }),
      () => api.cancelVideoTask('t'),
      '取消失败 HTTP 404端点不存在(请确认服务版本)',
    ],
    [
      'fetchTree, 500',
      'GET /api/tree',
      rawHandler(500, 'db down'),
      () => api.fetchTree(),
      '获取任务树失败 HTTP 500 — db down',
    ],
    [
      'fetchTree, nodes null',
      'GET /api/tree',
      jsonHandler(200, { nodes: null }),
      () => api.fetchTree(),
      '任务树响应格式异常(缺少 nodes)',
    ],
    [
      'fetchTree, no body',
      'GET /api/tree',
      rawHandler(200, ''),
      () => api.fetchTree(),
      '任务树响应格式异常(缺少 nodes)',
    ],
    [
      'runTask, 400',
      'POST /api/task/run',
      jsonHandler(400, { message: '任务为空' }),
      () => api.runTask(''),
      '创建任务失败 HTTP 400 — 任务为空',
    ],
    [
      'runTask, text body',
      'POST /api/task/run',
      jsonHandler(202, 'queued'),
      () => api.runTask('x'),
      '创建任务响应格式异常',
    ],
    [
      'fetchTask, 404',
      'GET /api/task/t1',
      jsonHandler(404, { error: 'NOT_FOUND' }),
      () => api.fetchTask('t1'),
      '获取任务详情失败 HTTP 404端点不存在(请确认服务版本)',
    ],
    [
      'fetchTask, no body',
      'GET /api/task/t1',
      rawHandler(200, 'null'),
      () => api.fetchTask('t1'),
      '任务详情响应格式异常',
    ],
  ];
  for (const [label, key, handler, call, want] of cases) {
    test(label, async () => {
      route(key, handler);
      const e = await rejection(call());
      assert.equal(e.message, want);
    });
  }

  test('prompts of blanks fail before any request', async () => {
    for (const call of [
      () => api.generateImage('   '),
      () => api.generateImage(),
      () => api.generateVideo(' \n '),
    ]) {
      const e = await rejection(call());
      assert.match(e.message, /^生成(图片|视频)需要提示词\(prompt\)$/);
    }
    assert.equal(standin.requests.length, 0);
  });
});

describe('wrapper requests and results', () => {
  test('fetchHealth and fetchVersion resolve with the body', async () => {
    route('GET /api/health', jsonHandler(200, { ok: true, service: 'pellix', version: '0.3.1' }));
    route('GET /api/v2/version', rawHandler(200, 'null'));
    assert.equal((await api.fetchHealth()).version, '0.3.1');
    assert.deepEqual(await api.fetchVersion({ endpoint: '/api/v2/version' }), {});
  });

  test('submitApproval body and fallback answer', async () => {
    const bodies = [];
    route('POST /api/approve', (req, res, body) => {
      bodies.push(body);
      res.writeHead(200);
      res.end(bodies.length === 1 ? '' : '{"ok":false,"decision":"deny"}');
    });
    assert.deepEqual(await api.submitApproval(7, 'yes'), { ok: true, decision: 'allow' });
    assert.deepEqual(await api.submitApproval(undefined, 'deny'), { ok: false, decision: 'deny' });
    assert.deepEqual(bodies, [
      { approvalId: '7', decision: 'allow' },
      { approvalId: null, decision: 'deny' },
    ]);
  });

  test('fetchPersonas, fetchDeptTree and transcribeAudio read ENDPOINTS at each call', async () => {
    const before = { ...api.ENDPOINTS };
    route('GET /svc/roles', jsonHandler(200, { ok: true, personas: ['医生'] }));
    route('GET /svc/depts', jsonHandler(200, { depts: [{ id: 'ent', name: '耳鼻喉科' }] }));
    route('POST /svc/stt', jsonHandler(200, { ok: true, text: '听到了' }));
    try {
      api.setEndpoints({
        personas: ' /svc/roles ',
        deptTree: '/svc/depts',
        voiceTranscribe: '/svc/stt',
      });
      assert.deepEqual(await api.fetchPersonas(), [
        { id: '医生', name: '医生', specialtyId: '医生' },
      ]);
      assert.deepEqual(await api.fetchDeptTree(), [{ id: 'ent', name: '耳鼻喉科', subs: [] }]);
      assert.equal((await api.transcribeAudio('QUJD')).text, '听到了');
      assert.equal(
        (await api.fetchPersonas({ endpoint: '/svc/roles', timeoutMs: 1000 })).length,
        1,
      );
    } finally {
      Object.assign(api.ENDPOINTS, before);
    }
  });

  test('media request bodies', async () => {
    route('POST /api/voice/transcribe', jsonHandler(200, { ok: true, text: '你好' }));
    route('POST /api/voice/tts', jsonHandler(200, { ok: true, url: '/files/out/a.mp3' }));
    route('POST /api/vision/analyze', jsonHandler(200, { ok: true, description: '  一只猫  ' }));
    route(
      'POST /api/images/generate',
      jsonHandler(200, { ok: true, images: [{ url: 'https://cdn/a.png' }] }),
    );
    route('POST /api/video/cancel', rawHandler(200, ''));
    assert.deepEqual(await api.transcribeAudio('QUJD', { format: 'audio/webm' }), {
      text: '你好',
      raw: { ok: true, text: '你好' },
    });
    await api.transcribeAudio('QUJD', { format: '' });
    const long = '字'.repeat(1999) + '🙂' + 'x'.repeat(500);
    assert.equal((await api.ttsAudio(long)).url, '/files/out/a.mp3');
    await api.ttsAudio();
    assert.equal(
      (await api.analyzeImage('data:image/png;base64,AA', { mime: 'image/png', prompt: '描述' }))
        .text,
      '一只猫',
    );
    await api.analyzeImage('data:image/png;base64,AA');
    assert.deepEqual((await api.generateImage('  一只猫 ', { model: 'PX-3' })).images, [
      'https://cdn/a.png',
    ]);
    assert.deepEqual(await api.cancelVideoTask(null), {});
    const bodies = standin.requests.map((r) => [r.path, r.body]);
    assert.deepEqual(bodies, [
      ['/api/voice/transcribe', { audio_base64: 'QUJD', format: 'audio/webm' }],
      ['/api/voice/transcribe', { audio_base64: 'QUJD' }],
      ['/api/voice/tts', { text: long.slice(0, 2000) }],
      ['/api/voice/tts', { text: '' }],
      [
        '/api/vision/analyze',
        { image: 'data:image/png;base64,AA', mime: 'image/png', prompt: '描述' },
      ],
      ['/api/vision/analyze', { image: 'data:image/png;base64,AA' }],
      ['/api/images/generate', { prompt: '一只猫', model: 'PX-3' }],
      ['/api/video/cancel', { key: '' }],
    ]);
  });

  test('task calls: tree body, run body, detail id encoding', async () => {
    const tree = { revision: 3, rootId: 'r', nodes: { r: { id: 'r' } } };
    route('GET /api/tree', jsonHandler(200, tree));
    route('POST /api/task/run', jsonHandler(202, { ok: true, taskId: 't-1', status: 'queued' }));
    route('GET /api/task/a%20b%2Fc', jsonHandler(200, { taskId: 'a b/c', children: [] }));
    assert.deepEqual(await api.fetchTree(), tree);
    assert.equal((await api.runTask('写一份报告')).taskId, 't-1');
    assert.equal((await api.fetchTask('a b/c')).taskId, 'a b/c');
    assert.deepEqual(standin.requests[1].body, { task: '写一份报告' });
    assert.equal(standin.requests[2].path, '/api/task/a%20b%2Fc');
  });

  test('wrappers take the shell route inside the shell', async () => {
    await withBridge(
      (cmd, args) => {
        if (args.url.endsWith('/api/tree')) return shellResult(200, { nodes: {} });
        return shellResult(200, { ok: true, url: '/files/out/v.mp3' });
      },
      async (calls) => {
        assert.deepEqual(await api.fetchTree(5000), { nodes: {} });
        await api.ttsAudio('说');
        assert.deepEqual(
          calls.map((c) => [c.args.method, c.args.url, c.args.body, c.args.timeoutMs]),
          [
            ['GET', `${standin.base}/api/tree`, null, 5000],
            ['POST', `${standin.base}/api/voice/tts`, { text: '说' }, 60000],
          ],
        );
      },
    );
  });
});

describe('agent runs (always direct, with the caller signal)', () => {
  const capture = () => {
    const seen = [];
    return {
      seen,
      handler: (status, body) => (req, res, json) => {
        seen.push({ path: req.url, headers: req.headers, body: json });
        if (typeof body === 'string') {
          res.writeHead(status);
          res.end(body);
        } else sendJson(res, status, body);
      },
    };
  };

  test('agent mode: defaults, trailing slashes, persona copied whole, no key no Authorization', async () => {
    const { seen, handler } = capture();
    route('POST /api/agent/run', handler(200, { ok: false, content: '', error: '超出轮数' }));
    const res = await api.runAgentMode({
      endpoint: `${standin.base}///`,
      persona: { personaId: 'doctor', deptId: '' },
    });
    assert.deepEqual(res, { ok: false, content: '', error: '超出轮数' });
    await api.runAgentMode({
      endpoint: standin.base,
      maxTurns: 0,
      apiKey: 'sk-1',
      model: 'PX-5',
      messages: [{ role: 'user', content: 'q' }],
    });
    assert.deepEqual(
      seen.map((s) => [s.path, s.body, s.headers.authorization]),
      [
        [
          '/api/agent/run',
          { model: 'PX-4', messages: [], maxTurns: 8, personaId: 'doctor', deptId: '' },
          undefined,
        ],
        [
          '/api/agent/run',
          { model: 'PX-5', messages: [{ role: 'user', content: 'q' }], maxTurns: 0 },
          'Bearer sk-1',
        ],
      ],
    );
    assert.equal(seen[0].headers['content-type'], 'application/json');
  });

  test('cluster: defaults and body', async () => {
    const { seen, handler } = capture();
    route('POST /api/agent/cluster/run', handler(200, { ok: true, mode: 'cluster' }));
    assert.equal((await api.runAgentCluster({ endpoint: standin.base })).mode, 'cluster');
    assert.deepEqual(seen[0].body, {
      model: 'PX-5',
      messages: [],
      maxWorkers: 3,
      workerMaxTurns: 4,
      workerModel: 'PX-3',
    });
  });

  const failures = [
    [
      '403 shows message over error',
      'POST /api/agent/run',
      { message: '档位不足', error: 'MODE_TIER_REQUIRED' },
      403,
      () => api.runAgentMode({ endpoint: standin.base }),
      '档位不足',
    ],
    [
      'error when no message',
      'POST /api/agent/cluster/run',
      { error: 'MODE_TIER_REQUIRED' },
      403,
      () => api.runAgentCluster({ endpoint: standin.base }),
      'MODE_TIER_REQUIRED',
    ],
    [
      '500 not JSON',
      'POST /api/agent/run',
      'boom',
      500,
      () => api.runAgentMode({ endpoint: standin.base }),
      'HTTP 500',
    ],
    [
      '200 that is not JSON',
      'POST /api/agent/cluster/run',
      '<!doctype html>',
      200,
      () => api.runAgentCluster({ endpoint: standin.base }),
      '服务应答不是 JSON(HTTP 200)',
    ],
    [
      'modes 404 with only message',
      'GET /api/agent/modes',
      { message: 'no' },
      404,
      () => api.fetchAgentModes({ endpoint: standin.base }),
      'HTTP 404',
    ],
    [
      'modes error',
      'GET /api/agent/modes',
      { error: 'E', message: 'no' },
      500,
      () => api.fetchAgentModes({ endpoint: standin.base }),
      'E',
    ],
  ];
  for (const [label, key, body, status, call, want] of failures) {
    test(label, async () => {
      route(key, capture().handler(status, body));
      assert.equal((await rejection(call())).message, want);
    });
  }

  test('mode catalogue: GET without extra headers; non-JSON 200 gives an empty object', async () => {
    const { seen, handler } = capture();
    route('GET /api/agent/modes', handler(200, 'not json'));
    assert.deepEqual(await api.fetchAgentModes({ endpoint: `${standin.base}/` }), {});
    assert.equal(seen[0].headers['content-type'], undefined);
  });

  test('an abort rejects with AbortError', async () => {
    route('POST /api/agent/run', jsonHandler(200, {}, { headDelayMs: 2000 }));
    const ctrl = new AbortController();
    const p = api.runAgentMode({ endpoint: standin.base, signal: ctrl.signal });
    await standin.nextRequest('POST /api/agent/run');
    ctrl.abort();
    assert.equal((await rejection(p)).name, 'AbortError');
  });
});

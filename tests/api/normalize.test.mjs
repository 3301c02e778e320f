// Pure parts of the service client: normalisers, plan extraction, summaries, error wording,
// persona and department lists, image picking and the task tree index. No page storage here, so
// the module runs on its defaults.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import * as api from '../../ui/api.js';

const {
  normalizeToolCall,
  normalizeToolResult,
  normalizePlan,
  normalizeContext,
  extractPlan,
  buildMeta,
  extractReply,
  mergePersona,
  humanError,
  errDetail,
  pickImages,
  normalizePersonas,
  normalizeDeptTree,
  buildTaskTree,
} = api;

describe('module defaults without a page', () => {
  test('loads in Node with the default service base and no shell', () => {
    assert.equal(api.SERVICE_BASE, 'http://127.0.0.1:3866');
    assert.equal(api.inDesktopShell(), false);
    assert.equal(api.voiceSupported(), false);
  });

  test('setServiceBase without page storage does nothing', () => {
    assert.equal(api.setServiceBase('http://10.0.0.2:3866/'), undefined);
    assert.equal(api.SERVICE_BASE, 'http://127.0.0.1:3866');
  });

  test('the error hints are the four fixed texts', () => {
    assert.deepEqual(api.ERROR_HINTS, {
      INVALID_API_KEY: 'API Key 无效, 或服务端未开启 --api-key 模式',
      UNKNOWN_MODEL: '该模型档位不被服务端支持',
      SENSITIVE_CONTENT: '内容被安全策略拦截',
      NOT_FOUND: '端点不存在(请确认服务版本)',
    });
  });

  test('makeAbortError is an AbortError with the platform text', () => {
    const e = api.makeAbortError();
    assert.equal(e.name, 'AbortError');
    assert.equal(e.message, 'The operation was aborted.');
  });

  test('setEndpoints takes trimmed non-blank texts of the three known keys only', () => {
    const before = { ...api.ENDPOINTS };
    try {
      api.setEndpoints(null);
      api.setEndpoints('x');
      assert.deepEqual(api.ENDPOINTS, before);
      api.setEndpoints({ personas: '  /p2  ', deptTree: '   ', voiceTranscribe: 5, other: '/x' });
      assert.deepEqual(api.ENDPOINTS, { ...before, personas: '/p2' });
      api.setEndpoints({ voiceTranscribe: '/stt', deptTree: '/tree2' });
      assert.deepEqual(api.ENDPOINTS, {
        personas: '/p2',
        deptTree: '/tree2',
        voiceTranscribe: '/stt',
      });
    } finally {
      Object.assign(api.ENDPOINTS, before);
    }
  });

  test('absoluteMediaUrl completes service paths only', () => {
    const cases = [
      ['', ''],
      [null, null],
      [undefined, undefined],
      ['http://x/a.mp4', 'http://x/a.mp4'],
      ['https://x/a.png', 'https://x/a.png'],
      ['data:audio/mp3;base64,AAAA', 'data:audio/mp3;base64,AAAA'],
      ['/files/out/mock-video.mp4', 'http://127.0.0.1:3866/files/out/mock-video.mp4'],
      ['files/out/a.mp3', 'http://127.0.0.1:3866/files/out/a.mp3'],
    ];
    for (const [input, want] of cases)
      assert.equal(api.absoluteMediaUrl(input), want, String(input));
  });
});

describe('normalizeToolCall', () => {
  const cases = [
    ['not an object', 'search', null],
    ['null', null, null],
    [
      'function form with JSON arguments',
      { function: { name: 'search_kb', arguments: '{"q":"Pellix","k":3}' } },
      { id: null, name: 'search_kb', input: { q: 'Pellix', k: 3 }, status: 'running' },
    ],
    [
      'arguments text that is not JSON stays text',
      { name: 'shell', arguments: 'ls -la' },
      { id: null, name: 'shell', input: 'ls -la', status: 'running' },
    ],
    [
      'blank argument text stays unchanged',
      { name: 't', input: '   ' },
      { id: null, name: 't', input: '   ', status: 'running' },
    ],
    [
      'input 0 is present',
      { name: 't', input: 0, arguments: '{"a":1}' },
      { id: null, name: 't', input: 0, status: 'running' },
    ],
    [
      'empty status falls back to state',
      { name: 't', status: '', state: 'queued' },
      { id: null, name: 't', input: null, status: 'queued' },
    ],
    [
      'empty status and error give "error"',
      { name: 't', status: '', error: 'x' },
      { id: null, name: 't', input: null, status: 'error' },
    ],
    [
      'error with status keeps the status',
      { name: 't', status: 'running', error: 'boom' },
      { id: null, name: 't', input: null, status: 'running' },
    ],
    [
      'name trimmed, aliases in order',
      { tool: '  calc ', toolName: 'other', callId: 7 },
      { id: '7', name: 'calc', input: null, status: 'running' },
    ],
    ['blank name hides later aliases', { name: '   ', tool: 'calc' }, null],
    [
      'numeric name becomes text',
      { name: 42 },
      { id: null, name: '42', input: null, status: 'running' },
    ],
    [
      'id order: id before toolCallId',
      { name: 't', id: 'a', toolCallId: 'b' },
      { id: 'a', name: 't', input: null, status: 'running' },
    ],
    [
      'arguments before function.arguments before args',
      { name: 't', function: { arguments: '[1]' }, args: { b: 2 } },
      { id: null, name: 't', input: [1], status: 'running' },
    ],
    [
      'parameters as last alias',
      { name: 't', parameters: { p: true } },
      { id: null, name: 't', input: { p: true }, status: 'running' },
    ],
    ['no name at all', { input: {} }, null],
  ];
  for (const [label, raw, want] of cases) {
    test(label, () => {
      const copy = structuredClone(raw);
      assert.deepEqual(normalizeToolCall(raw), want);
      assert.deepEqual(raw, copy, 'argument unchanged');
    });
  }
});

describe('normalizeToolResult', () => {
  const cases = [
    ['only message', { message: 'done' }, { id: null, output: 'done', status: 'complete' }],
    [
      'object output is compact JSON',
      { output: { a: 1 } },
      { id: null, output: '{"a":1}', status: 'complete' },
    ],
    ['no output field', { id: 'x', status: 'complete' }, null],
    [
      'null output falls to result',
      { output: null, result: 'r' },
      { id: null, output: 'r', status: 'complete' },
    ],
    [
      'empty output is kept',
      { output: '', result: 'r' },
      { id: null, output: '', status: 'complete' },
    ],
    [
      'error overrides status',
      { output: 'x', error: 'boom', status: 'complete' },
      { id: null, output: 'x', status: 'error' },
    ],
    [
      'status when set',
      { text: 'x', status: 'partial' },
      { id: null, output: 'x', status: 'partial' },
    ],
    [
      'id aliases',
      { tool_call_id: 9, data: [1, 2] },
      { id: '9', output: '[1,2]', status: 'complete' },
    ],
    ['numbers serialised', { content: 12 }, { id: null, output: '12', status: 'complete' }],
    ['not an object', 'x', null],
  ];
  for (const [label, raw, want] of cases)
    test(label, () => assert.deepEqual(normalizeToolResult(raw), want));
});

describe('normalizePlan', () => {
  const one = { steps: [{ id: 'step-1', title: '查资料', status: 'pending' }] };
  const cases = [
    [
      'list of texts keeps gap numbering',
      ['检索', '', '  总结 '],
      {
        steps: [
          { id: 'step-1', title: '检索', status: 'pending' },
          { id: 'step-3', title: '总结', status: 'pending' },
        ],
      },
    ],
    ['plan as list', { plan: ['查资料'] }, one],
    ['plan.steps', { plan: { steps: ['查资料'] } }, one],
    ['JSON text of plan', JSON.stringify({ plan: ['查资料'] }), one],
    ['JSON text of plan.steps', JSON.stringify({ plan: { steps: ['查资料'] } }), one],
    ['text that is not JSON', 'step one', null],
    ['blank text', '   ', null],
    ['empty list', [], null],
    ['no list', { steps: 'a' }, null],
    [
      'object steps: done, state, id',
      {
        steps: [
          { title: 'A', done: true },
          { name: 'B', state: 'running', id: 5 },
          { goal: 'C', status: 'complete', done: true },
        ],
      },
      {
        steps: [
          { id: 'step-1', title: 'A', status: 'done' },
          { id: '5', title: 'B', status: 'running' },
          { id: 'step-3', title: 'C', status: 'complete' },
        ],
      },
    ],
    [
      'numeric title hides later aliases; junk entries skipped',
      [{ title: 3, name: 'x' }, null, 7, ['a'], { label: ' L ' }],
      { steps: [{ id: 'step-5', title: 'L', status: 'pending' }] },
    ],
    ['only unusable entries', [{ title: '  ' }, null], null],
  ];
  for (const [label, data, want] of cases)
    test(label, () => assert.deepEqual(normalizePlan(data), want));
});

describe('normalizeContext', () => {
  const usage = (percent, tokens, total) => ({ percent, tokens, total });
  const cases = [
    [
      'usage with tokens and total',
      { usage: { tokens: 48600, total: 128000 } },
      usage(null, 48600, 128000),
    ],
    ['ratio', { ratio: 0.38 }, usage(38, null, null)],
    ['percent clamped high', { percent: 140 }, usage(100, null, null)],
    ['percent clamped low', { percent: -5 }, usage(0, null, null)],
    ['percent as numeric text', { percent: '38' }, usage(38, null, null)],
    ['percent text that is not a number', { percent: 'abc', ratio: 0.5 }, usage(null, null, null)],
    ['aliases', { usage: { context_tokens: '10', limit: 100, used: 5 } }, usage(null, 10, 100)],
    ['used and total_tokens', { used: 7, total_tokens: 70 }, usage(null, 7, 70)],
    ['empty object', {}, usage(null, null, null)],
  ];
  for (const [label, raw, want] of cases) {
    test(label, () => assert.deepEqual(normalizeContext(raw).usage, want));
  }

  test('memory items and tools are read from the context itself', () => {
    const tools = [{ name: 'search', status: 'ok' }];
    const got = normalizeContext({
      usage: { percent: 10, memory: ['hidden'], tools: [{}] },
      memory: [
        '用户偏好中文',
        '',
        { text: '上次讨论了发热' },
        { title: 3, text: '' },
        null,
        { summary: 's' },
      ],
      tools,
    });
    assert.deepEqual(got.memory, ['用户偏好中文', '上次讨论了发热', 's']);
    assert.equal(got.tools, tools);
  });

  test('memory that is not a list and missing tools give empty lists; text gives null', () => {
    assert.deepEqual(normalizeContext({ memory: 'x' }), {
      usage: usage(null, null, null),
      memory: [],
      tools: [],
    });
    assert.equal(normalizeContext('{"percent":3}'), null);
    assert.equal(normalizeContext(null), null);
  });
});

describe('extractPlan', () => {
  const three = ['检索', '分析', '总结'];
  const pending = (titles) =>
    titles.map((t, i) => ({ id: `step-${i + 1}`, title: t, status: 'pending' }));
  const fenced = '```json\n' + JSON.stringify({ steps: three }) + '\n```';
  const cases = [
    [
      'reply ending with a json fence',
      `计划如下：\n\n${fenced}`,
      { steps: pending(three), raw: JSON.stringify({ steps: three }), rest: '计划如下：' },
    ],
    [
      'whole reply is a JSON list',
      '  ["a","b"]  ',
      { steps: pending(['a', 'b']), raw: '["a","b"]', rest: '' },
    ],
    [
      'plan fence and a code block of another language are both removed from rest',
      '前言\n```python\nprint(1)\n```\n中间\n```\n["x"]\n```\n结尾',
      { steps: pending(['x']), raw: '["x"]', rest: '前言\n\n中间\n\n结尾' },
    ],
    ['upper-case JSON tag does not parse', '```JSON\n["x"]\n```', null],
    ['no plan', '只是一段文字', null],
    ['fence holding JSON that is no plan', '```json\n{"a":1}\n```', null],
    ['blank', '   ', null],
    ['not text', ['x'], null],
    [
      'second fence wins when the first is no plan',
      '```json\n{}\n```\n```json\n{"plan":["p"]}\n```',
      { steps: pending(['p']), raw: '{"plan":["p"]}', rest: '' },
    ],
  ];
  for (const [label, text, want] of cases)
    test(label, () => assert.deepEqual(extractPlan(text), want));
});

// The fenced blocks the plan finder accepts: three backticks, an optional lower-case json tag,
// any white space, the content up to the next three backticks.
test('extractPlan fence forms', async (t) => {
  const one = (title) => ({ steps: [{ id: 'step-1', title, status: 'pending' }] });
  const found = (title, raw, rest) => ({ ...one(title), raw, rest });
  const cases = [
    ['json tag, content on its own lines', '```json\n["a"]\n```', found('a', '["a"]', '')],
    ['no tag', '```\n["a"]\n```', found('a', '["a"]', '')],
    ['no white space at all', '```json["a"]```', found('a', '["a"]', '')],
    ['content on the fence line', '```json {"steps":["a"]} ```', found('a', '{"steps":["a"]}', '')],
    [
      'any white space after the tag, Unicode blanks included',
      '```json \t\r\n\u3000\u00a0["a"]\r\n```',
      found('a', '["a"]', ''),
    ],
    [
      'content spread over lines',
      '```json\n{\n  "plan": [\n    "a"\n  ]\n}\n```',
      found('a', '{\n  "plan": [\n    "a"\n  ]\n}', ''),
    ],
    [
      'text around the fence is the rest',
      '先说明\n```json\n["a"]\n```\n后记',
      found('a', '["a"]', '先说明\n\n后记'),
    ],
    [
      'an unclosed fence after the plan stays in the rest',
      '```json\n["a"]\n```\n尾巴 ```json\n    ',
      found('a', '["a"]', '尾巴 ```json'),
    ],
    ['an unclosed fence alone', '```json\n["a"]\n     ', null],
    ['an unclosed fence before long white space', 'x ```json' + ' \n'.repeat(5000), null],
    ['a tag of another language does not parse', '```js\n["a"]\n```', null],
    ['four backticks open a block holding one backtick', '````json\n["a"]\n````', null],
    ['an empty block is skipped', '``````\n中\n```json\n["a"]\n```', found('a', '["a"]', '中')],
    [
      'blocks are searched after the previous block ends',
      '```x``` ```json\n["a"]\n```',
      found('a', '["a"]', ''),
    ],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.deepEqual(extractPlan(text), want));
  }
});

describe('buildMeta', () => {
  const cases = [
    [
      'demo closing frame',
      {
        model: 'PX-1',
        route: { name: 'Pellix·Alba', tier: '免费' },
        evidence_level: 'E4',
        engine: 'pellix-fusion',
        usage: { prompt_tokens: 12, completion_tokens: 64 },
      },
      '模型 PX-1 · 档位 Pellix·Alba·免费 · E4 · pellix-fusion · 76 tokens',
    ],
    [
      'total_tokens 0 gives no token part',
      { model: 'PX-2', usage: { total_tokens: 0, prompt_tokens: 5 } },
      '模型 PX-2',
    ],
    ['tier only', { route: { tier: '免费' } }, '档位 免费'],
    ['empty route', { route: {}, engine: 'e' }, 'e'],
    ['only completion tokens', { usage: { completion_tokens: 9 } }, '9 tokens'],
    ['nothing', {}, ''],
    ['not an object', 'x', ''],
    ['null', null, ''],
  ];
  for (const [label, data, want] of cases) test(label, () => assert.equal(buildMeta(data), want));
});

describe('extractReply', () => {
  const cases = [
    [{ choices: [{ message: { content: 'A' } }], content: 'B' }, 'A'],
    [{ choices: [{ text: 'T' }] }, 'T'],
    [{ choices: [{ message: { content: '' } }], content: 'B' }, ''],
    [{ content: 'C', reply: 'R' }, 'C'],
    [{ reply: 'R', text: 'X' }, 'R'],
    [{ text: 'X' }, 'X'],
    [{ message: 'M' }, 'M'],
    [{ message: { content: 'MC' } }, 'MC'],
    [{ choices: [], message: { content: 3 } }, ''],
    ['text', ''],
    [null, ''],
  ];
  for (const [data, want] of cases)
    test(JSON.stringify(data), () => assert.equal(extractReply(data), want));
});

describe('mergePersona', () => {
  test('copies present, non-empty fields in place', () => {
    const body = { model: 'PX-1' };
    const out = mergePersona(body, {
      personaId: 'doctor',
      specialtyId: 'medicine',
      deptId: '',
      subId: null,
      extra: 'x',
    });
    assert.equal(out, body);
    assert.deepEqual(body, { model: 'PX-1', personaId: 'doctor', specialtyId: 'medicine' });
  });
  test('0 and false are copied; non-objects leave the payload untouched', () => {
    assert.deepEqual(mergePersona({}, { personaId: 0, subId: false }), {
      personaId: 0,
      subId: false,
    });
    assert.deepEqual(mergePersona({ a: 1 }, null), { a: 1 });
    assert.equal(mergePersona('p', { personaId: 'x' }), 'p');
  });
});

describe('humanError and errDetail', () => {
  const long = 'x'.repeat(350);
  const cases = [
    [
      '404 NOT_FOUND hint without separator',
      { status: 404, ok: false, body: { ok: false, error: 'NOT_FOUND' }, raw: '' },
      '获取角色列表失败',
      '获取角色列表失败 HTTP 404端点不存在(请确认服务版本)',
    ],
    [
      '400 UNKNOWN_MODEL',
      { status: 400, ok: false, body: { error: 'UNKNOWN_MODEL' }, raw: '' },
      '聊天请求失败',
      '聊天请求失败 HTTP 400该模型档位不被服务端支持',
    ],
    [
      '500 text body',
      { status: 500, ok: false, body: null, raw: 'Internal oops' },
      '获取角色列表失败',
      '获取角色列表失败 HTTP 500 — Internal oops',
    ],
    [
      'long raw cut to 300',
      { status: 502, ok: false, body: null, raw: long },
      'f',
      `f HTTP 502 — ${'x'.repeat(300)}`,
    ],
    [
      'unknown code',
      { status: 409, ok: false, body: { error: 'MODE_TIER_REQUIRED', message: 'm' }, raw: '' },
      'f',
      'f HTTP 409 — MODE_TIER_REQUIRED',
    ],
    [
      'message only',
      { status: 403, ok: false, body: { message: '需要更高档位' }, raw: '{}' },
      'f',
      'f HTTP 403 — 需要更高档位',
    ],
    [
      'empty error stops the search',
      { status: 400, ok: false, body: { error: '', message: 'm' }, raw: 'RAW' },
      'f',
      'f HTTP 400 — RAW',
    ],
    [
      'list body counts as object',
      { status: 400, ok: false, body: [], raw: '[]' },
      'f',
      'f HTTP 400 — []',
    ],
    ['nothing to say', { status: 500, ok: false, body: null, raw: '' }, 'f', 'f HTTP 500'],
    ['no result', null, '健康检查失败', '健康检查失败 HTTP ?'],
    [
      'prototype key is no hint',
      { status: 400, ok: false, body: { error: 'toString' }, raw: '' },
      'f',
      'f HTTP 400 — toString',
    ],
  ];
  for (const [label, res, fallback, want] of cases)
    test(label, () => assert.equal(humanError(res, fallback), want));

  test('errDetail alone', () => {
    assert.equal(errDetail({ body: { error: 'E' } }), ' — E');
    assert.equal(errDetail({ body: null, raw: 5 }), '');
    assert.equal(errDetail(undefined), '');
  });
});

describe('pickImages', () => {
  const b64 = 'A'.repeat(100);
  const cases = [
    [
      'images, absolute URL object and top-level b64_json in order',
      { images: ['data:image/png;base64,AAA', { url: 'https://cdn/x.png' }], b64_json: b64 },
      ['data:image/png;base64,AAA', 'https://cdn/x.png', `data:image/png;base64,${b64}`],
    ],
    [
      'service paths kept; relative path, short base64 and capital scheme dropped',
      {
        images: [
          '/files/out/a.png',
          'files/out/c.png',
          '//cdn/d.png',
          'A'.repeat(64),
          'HTTPS://x/y.png',
          { path: '/files/out/b.png' },
        ],
      },
      ['/files/out/a.png', '/files/out/b.png'],
    ],
    [
      'a service path of more than 64 base64 characters is a path',
      { images: [`/files/out/${'0123456789abcdef'.repeat(4)}`] },
      [`/files/out/${'0123456789abcdef'.repeat(4)}`],
    ],
    [
      'bare base64 beginning with a slash is an image, not a path',
      { image: `/9j/${b64}` },
      [`data:image/png;base64,/9j/${b64}`],
    ],
    [
      'data, output and top-level order; duplicates kept',
      {
        data: [{ b64_json: b64 }, 'http://a/1.png'],
        output: [{ image: 'http://a/1.png' }],
        url: 'http://a/1.png',
      },
      [`data:image/png;base64,${b64}`, 'http://a/1.png', 'http://a/1.png', 'http://a/1.png'],
    ],
    ['first set field decides', { images: [{ dataUrl: 5, url: 'http://a/x.png' }] }, []],
    ['base64 with characters outside the alphabet', { image: `${b64}-` }, []],
    ['not an object', 'http://a/x.png', []],
  ];
  for (const [label, data, want] of cases)
    test(label, () => assert.deepEqual(pickImages(data), want));
});

describe('normalizePersonas', () => {
  const cases = [
    [
      'bare list of texts',
      ['医生', '护士'],
      [
        { id: '医生', name: '医生', specialtyId: '医生' },
        { id: '护士', name: '护士', specialtyId: '护士' },
      ],
    ],
    [
      'under personas',
      { ok: true, personas: [{ id: 'doctor', name: '医生', specialtyId: 'medicine' }] },
      [{ id: 'doctor', name: '医生', specialtyId: 'medicine' }],
    ],
    [
      'under data',
      { data: [{ id: 'doctor', name: '医生', specialtyId: 'medicine' }] },
      [{ id: 'doctor', name: '医生', specialtyId: 'medicine' }],
    ],
    ['list under an unknown key', { list: ['a'] }, []],
    [
      'duplicate ids keep the first',
      [
        { id: 'a', name: 'A1' },
        { id: 'a', name: 'A2' },
        { id: 1, name: 'N' },
        { id: '1', name: 'S' },
      ],
      [
        { id: 'a', name: 'A1', specialtyId: 'a' },
        { id: '1', name: 'N', specialtyId: '1' },
        { id: '1', name: 'S', specialtyId: '1' },
      ],
    ],
    [
      'personaId and label',
      [{ personaId: 'p', label: 'L', extra: 1 }],
      [{ id: 'p', name: 'L', specialtyId: 'p' }],
    ],
    [
      'specialty aliases kept as sent',
      [{ key: 'k', title: 'T', specialty_id: 7 }],
      [{ id: 'k', name: 'T', specialtyId: 7 }],
    ],
    [
      'specialties list filtered',
      [
        {
          id: 'doctor',
          name: '医生',
          specialties: ['内科', { note: 'x' }, { specialtyId: 's', label: 'S' }, 3],
        },
      ],
      [
        {
          id: 'doctor',
          name: '医生',
          specialtyId: 'doctor',
          specialties: [
            { id: '内科', name: '内科' },
            { id: 's', name: 'S' },
          ],
        },
      ],
    ],
    [
      'specialties of unusable items only stay as an empty list',
      [{ id: 'd', specialties: [null] }],
      [{ id: 'd', name: 'd', specialtyId: 'd', specialties: [] }],
    ],
    [
      'empty specialties list is left out',
      [{ id: 'd', specialties: [] }],
      [{ id: 'd', name: 'd', specialtyId: 'd' }],
    ],
    ['entries without id skipped', [{ name: 'x' }, null, 5, ''], []],
    ['not JSON', null, []],
  ];
  for (const [label, data, want] of cases)
    test(label, () => assert.deepEqual(normalizePersonas(data), want));
});

describe('normalizeDeptTree', () => {
  const cases = [
    [
      'subs not a list hides children',
      [{ id: 'd', name: 'D', subs: 'x', children: ['c'] }],
      [{ id: 'd', name: 'D', subs: [] }],
    ],
    [
      'sub objects with only a name',
      { depts: [{ deptId: 'in', label: '内科', children: [{ name: '呼吸内科' }] }] },
      [{ id: 'in', name: '内科', subs: [{ id: '呼吸内科', name: '呼吸内科' }] }],
    ],
    [
      'aliases and first-wins ids',
      {
        groups: [
          '外科',
          { value: 9, title: 'Nine', sub: [{ subId: 1, title: 'one' }, 4] },
          { id: '外科', name: 'dup' },
        ],
      },
      [
        { id: '外科', name: '外科', subs: [] },
        { id: '9', name: 'Nine', subs: [{ id: '1', name: 'one' }] },
      ],
    ],
    [
      'departments key, subSpecialties',
      { departments: [{ id: 'a', subSpecialties: ['x', 'x'] }] },
      [
        {
          id: 'a',
          name: 'a',
          subs: [
            { id: 'x', name: 'x' },
            { id: 'x', name: 'x' },
          ],
        },
      ],
    ],
    ['unknown key', { list: [] }, []],
  ];
  for (const [label, data, want] of cases)
    test(label, () => assert.deepEqual(normalizeDeptTree(data), want));

  test('fallback tables', () => {
    assert.deepEqual(
      api.FALLBACK_PERSONAS.map((p) => [p.id, p.name, p.specialtyId]),
      [
        ['normal', '普通人', 'general'],
        ['doctor', '医生', 'medicine'],
        ['nurse', '护士', 'nursing'],
        ['pharmacist', '药剂师', 'pharmacy'],
        ['family', '患者家属', 'family'],
        ['student', '医学生', 'student'],
      ],
    );
    assert.deepEqual(
      api.FALLBACK_DEPT_TREE.map((d) => [
        d.id,
        d.name,
        d.subs.map((s) => `${s.id}:${s.name}`).join(','),
      ]),
      [
        ['internal', '内科', 'resp:呼吸内科,cardio:心血管内科,neuro:神经内科,gi:消化内科'],
        ['surgery', '外科', 'gen-surg:普外科,ortho:骨科,neuro-surg:神经外科,cardio-surg:心胸外科'],
        ['gyn', '妇产科', 'ob:产科,gyn-onc:妇科肿瘤'],
        ['ped', '儿科', 'neo:新生儿科,ped-resp:小儿呼吸科'],
        ['ent', '耳鼻喉科', ''],
        ['oph', '眼科', ''],
        ['derm', '皮肤科', ''],
        ['psych', '精神心理科', 'mood:抑郁焦虑门诊,sleep:睡眠障碍门诊'],
        ['rehab', '康复医学科', ''],
        ['tcm', '中医科', 'tcm-int:中医内科,tcm-acu:针灸科'],
      ],
    );
    assert.deepEqual(normalizeDeptTree(api.FALLBACK_DEPT_TREE), api.FALLBACK_DEPT_TREE);
  });
});

describe('buildTaskTree', () => {
  const asObject = (idx) => Object.fromEntries(idx.childrenMap);
  test('children sorted by createdAt, orphans, root', () => {
    const tree = {
      rootId: 'root',
      nodes: {
        root: { id: 'root', kind: 'root', parentId: null, createdAt: '2026-01-01T00:00:00Z' },
        g2: { parentId: 'root', createdAt: '2026-01-03T00:00:00Z' },
        g1: { parentId: 'root', createdAt: '2026-01-02T00:00:00Z' },
        t0: { parentId: 'root' },
        t1: { parentId: 'g1', createdAt: 'b' },
        t2: { parentId: 'g1', createdAt: 'a' },
        t3: { parentId: 'g1', createdAt: 'a' },
        lost: { parentId: 'gone' },
        loose: { parentId: '' },
        none: {},
        empty: null,
      },
    };
    const idx = buildTaskTree(tree);
    assert.equal(idx.rootId, 'root');
    assert.equal(idx.nodes, tree.nodes);
    assert.deepEqual(idx.orphans, ['lost']);
    assert.deepEqual(asObject(idx), {
      root: ['t0', 'g1', 'g2'],
      g1: ['t2', 't3', 't1'],
      g2: [],
      t0: [],
      t1: [],
      t2: [],
      t3: [],
      lost: [],
      loose: [],
      none: [],
      empty: [],
    });
  });

  const roots = [
    [{ rootId: 'missing', nodes: { a: {} } }, null],
    [{ rootId: '', nodes: { '': {} } }, null],
    [{ nodes: { a: {} } }, null],
    [null, null],
    [{ nodes: 'abc' }, null],
  ];
  for (const [tree, want] of roots) {
    test(`rootId of ${JSON.stringify(tree)}`, () => {
      const idx = buildTaskTree(tree);
      assert.equal(idx.rootId, want);
      if (!tree || typeof tree.nodes !== 'object') assert.equal(idx.childrenMap.size, 0);
    });
  }
});

// generateVideo: submission, polling with small intervals, and every way a job ends.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { sendJson } from '../standin/server.mjs';
import { startWithApi, closing } from './support/env.mjs';

let standin;
let api;

before(async () => {
  ({ standin, api } = await startWithApi());
});
after(() => standin.close());
beforeEach(() => standin.reset());

// The service side of one job: the submission answer, then one status answer per poll (the last
// one repeats). Status answers are [status code, body].
function serve(submit, statuses = [], submitStatus = 200) {
  const ids = [];
  standin.routes['POST /api/video/generate'] = closing((req, res) =>
    sendJson(res, submitStatus, submit),
  );
  standin.routes['GET /api/video/generate'] = closing((req, res, body, url) => {
    ids.push(url.searchParams.get('id'));
    const [status, answer] = statuses[Math.min(ids.length - 1, statuses.length - 1)];
    sendJson(res, status, answer);
  });
  return ids;
}

async function run(prompt, opts = {}) {
  const seen = { tasks: [], progress: [] };
  const all = {
    pollMs: 5,
    maxWaitMs: 10000,
    onTask: (id) => seen.tasks.push(id),
    onProgress: (percent, status) => seen.progress.push([percent, status]),
    ...opts,
  };
  try {
    return { ...seen, result: await api.generateVideo(prompt, all) };
  } catch (error) {
    return { ...seen, error };
  }
}

test('a result that exists already: no task, no poll', async () => {
  const ids = serve({ ready: true, url: '/files/out/mock-video.mp4', taskId: 'old' });
  const { tasks, result } = await run('  海边日落 ', { model: 'PX-3' });
  assert.deepEqual(result, {
    url: '/files/out/mock-video.mp4',
    raw: { ready: true, url: '/files/out/mock-video.mp4', taskId: 'old' },
  });
  assert.deepEqual(tasks, []);
  assert.deepEqual(ids, []);
  assert.deepEqual(standin.requests[0].body, { prompt: '海边日落', model: 'PX-3' });
});

test('ready after polls, with progress and the encoded task id', async () => {
  const ids = serve({ taskId: 'v 1/2' }, [
    [200, { status: 'queued' }],
    [200, { status: 'running', percent: 40 }],
    [200, { ready: true, url: 'http://cdn/v.mp4', status: 'done' }],
  ]);
  const { tasks, progress, result } = await run('猫');
  assert.deepEqual(tasks, ['v 1/2']);
  assert.deepEqual(progress, [
    [null, 'queued'],
    [40, 'running'],
  ]);
  assert.deepEqual(result, {
    url: 'http://cdn/v.mp4',
    raw: { ready: true, url: 'http://cdn/v.mp4', status: 'done' },
  });
  assert.deepEqual(ids, ['v 1/2', 'v 1/2', 'v 1/2']);
  assert.equal(standin.requests[1].query, '?id=v%201%2F2');
});

const endings = [
  [
    'service error with message',
    [
      [200, { status: 'queued' }],
      [200, { error: 'GPU_OOM', message: '显存不足' }],
    ],
    '显存不足',
    'Error',
    1,
  ],
  ['service error without message', [[200, { error: 'GPU_OOM' }]], 'GPU_OOM', 'Error', 0],
  ['cancelled', [[200, { status: 'cancelled', error: '' }]], '已取消', 'AbortError', 0],
  [
    'failed status poll',
    [[500, { message: '队列服务异常' }]],
    '视频状态查询失败 HTTP 500 — 队列服务异常',
    'Error',
    0,
  ],
];
for (const [label, statuses, message, name, progressCalls] of endings) {
  test(label, async () => {
    serve({ taskId: 't1' }, statuses);
    const { error, progress } = await run('猫');
    assert.equal(error.message, message);
    assert.equal(error.name, name);
    assert.equal(progress.length, progressCalls);
  });
}

const submissions = [
  [
    'refused with message',
    { ok: false, message: '提示词违规' },
    200,
    '视频任务提交失败(缺少 taskId): 提示词违规',
  ],
  [
    'no taskId, no message: 120 characters of the answer',
    { ok: false, detail: 'x'.repeat(200) },
    200,
    '视频任务提交失败(缺少 taskId): ' +
      JSON.stringify({ ok: false, detail: 'x'.repeat(200) }).slice(0, 120),
  ],
  ['ready without url', { ready: true }, 200, '视频任务提交失败(缺少 taskId): {"ready":true}'],
  [
    'failed answer',
    { error: 'SENSITIVE_CONTENT' },
    400,
    '视频生成请求失败 HTTP 400内容被安全策略拦截',
  ],
];
for (const [label, submit, status, message] of submissions) {
  test(`submission ${label}`, async () => {
    const ids = serve(submit, [], status);
    const { error, tasks } = await run('猫');
    assert.equal(error.message, message);
    assert.deepEqual(tasks, []);
    assert.deepEqual(ids, []);
  });
}

test('an abort is seen at the start of the next polling cycle', async () => {
  const ids = serve({ taskId: 't2' }, [[200, { status: 'running', percent: 10 }]]);
  const ctrl = new AbortController();
  const { error } = await run('猫', { signal: ctrl.signal, onProgress: () => ctrl.abort() });
  assert.equal(error.name, 'AbortError');
  assert.equal(error.message, '已取消');
  assert.equal(ids.length, 1);
});

test('an abort before the first cycle makes no poll', async () => {
  const ids = serve({ taskId: 't3' }, [[200, { status: 'queued' }]]);
  const ctrl = new AbortController();
  let task = null;
  const onTask = (id) => {
    task = id;
    ctrl.abort();
  };
  const { error } = await run('猫', { signal: ctrl.signal, onTask });
  assert.equal(error.name, 'AbortError');
  assert.equal(task, 't3');
  assert.deepEqual(ids, []);
});

test('the deadline ends the job with the fixed text', async () => {
  const ids = serve({ taskId: 't4' }, [[200, { status: 'queued' }]]);
  const { error, progress } = await run('猫', { pollMs: 10, maxWaitMs: 60 });
  assert.equal(
    error.message,
    '视频生成超时(>40 分钟)。稍后输入同样提示词重试即可复用已完成的结果。',
  );
  assert.ok(ids.length >= 1 && ids.length <= 6, `polls: ${ids.length}`);
  assert.equal(progress.length, ids.length);
});

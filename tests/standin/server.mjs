// A stand-in for the Pellix agent service: answers the endpoints the page uses, records every
// request, can be told to fail in the ways a real service or network fails, and serves ui/ from
// the same origin (the real service sends no cross-origin headers).
import http from 'node:http';
import zlib from 'node:zlib';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

// A promise the test opens when it wants a held answer to go on.
export function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

// Route handlers for failures. Each takes the same options:
//   headDelayMs: wait before the status line is written (a slow head);
//   bodyDelayMs: write the head, then wait before the body (a slow body);
//   until: a promise to wait for before answering at all.
export function jsonHandler(status, body, { headDelayMs = 0, bodyDelayMs = 0, until } = {}) {
  return rawHandler(status, JSON.stringify(body), 'application/json; charset=utf-8', {
    headDelayMs,
    bodyDelayMs,
    until,
  });
}

export function rawHandler(
  status,
  text,
  contentType = 'text/plain; charset=utf-8',
  { headDelayMs = 0, bodyDelayMs = 0, until } = {},
) {
  return async (req, res) => {
    if (until) await until;
    if (headDelayMs) await sleep(headDelayMs);
    res.writeHead(status, { 'Content-Type': contentType });
    if (bodyDelayMs) {
      res.flushHeaders();
      await sleep(bodyDelayMs);
    }
    res.end(text);
  };
}

// Closes the connection without any answer.
export function dropHandler() {
  return (req, res) => res.socket.destroy();
}

// Server-sent events from a script. A script is a list of steps, or a function of the request
// body giving one. Steps:
//   {frame}: one event holding the frame as JSON (the agent's dialect or OpenAI's);
//   {data}: one event holding this text as it is (frames that are not JSON, "[DONE]");
//   {raw}: bytes written as they are (split frames, odd line ends, comments);
//   {delay}: pause in milliseconds;
//   {until}: wait for a promise (see gate);
//   {drop: true}: cut the connection in the middle of the stream.
// Steps without a pause between them go out in one write.
// A stream that drops says "Connection: close" in its head, so no client keeps the connection for
// another request.
export function sseHandler(script, { status = 200, headDelayMs = 0 } = {}) {
  return async (req, res, body) => {
    const steps = typeof script === 'function' ? script(body) : script;
    if (headDelayMs) await sleep(headDelayMs);
    const head = {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
    };
    if (steps.some((step) => step.drop)) head.Connection = 'close';
    res.writeHead(status, head);
    res.flushHeaders();
    let closed = false;
    res.on('close', () => (closed = true));
    let pending = '';
    const flush = () => {
      if (pending && !closed) res.write(pending);
      pending = '';
    };
    for (const step of steps) {
      if (closed) return;
      if ('frame' in step) pending += `data: ${JSON.stringify(step.frame)}\n\n`;
      else if ('data' in step) pending += `data: ${step.data}\n\n`;
      else if ('raw' in step) pending += step.raw;
      else if ('delay' in step) {
        flush();
        await sleep(step.delay);
      } else if ('until' in step) {
        flush();
        await step.until;
      } else if (step.drop) {
        flush();
        await sleep(20);
        res.socket?.destroy();
        return;
      }
    }
    flush();
    if (!closed) res.end();
  };
}

const lastMessage = (body) =>
  String(Array.isArray(body?.messages) ? (body.messages.at(-1)?.content ?? '') : '');

// The agent's own dialect: a full turn that echoes the user's last message as its reply
// ("收到: " and the message), with thinking, one tool call and its result, a plan, a context
// update and the closing frame with route, evidence, model, engine and usage.
export function agentReplyScript(body) {
  const last = lastMessage(body);
  return [
    { frame: { thinking: '先理解问题,' } },
    { frame: { thinking: '再查一下知识库。' } },
    {
      frame: {
        tool_call: {
          id: 'call-1',
          name: 'kb.search',
          input: { q: last.slice(0, 40) },
          status: 'running',
        },
      },
    },
    { frame: { tool_result: { id: 'call-1', output: '找到 3 条相关记录' } } },
    {
      frame: {
        plan: {
          steps: [
            { title: '理解问题', status: 'done' },
            { title: '检索资料', status: 'done' },
            { title: '给出回答' },
          ],
        },
      },
    },
    {
      frame: {
        context: {
          usage: { percent: 38, tokens: 48600, total: 128000 },
          memory: ['用户偏好简洁的回答', '当前项目: Pellix 桌面客户端'],
        },
      },
    },
    { frame: { delta: '收到: ' } },
    { frame: { delta: last } },
    {
      frame: {
        delta: '',
        done: true,
        model: body?.model || 'PX-1',
        engine: 'pellix-fusion',
        evidence_level: 'E4',
        route: { name: 'Pellix·Alba', tier: '免费' },
        usage: { prompt_tokens: 12, completion_tokens: 64, total_tokens: 76 },
      },
    },
  ];
}

// The OpenAI-compatible dialect of /v1/chat/completions.
export function openaiReplyScript(body) {
  const last = lastMessage(body);
  const chunk = (delta, extra = {}) => ({
    frame: { choices: [{ index: 0, delta, finish_reason: null }], ...extra },
  });
  return [
    chunk({ role: 'assistant', reasoning_content: '想一想' }),
    chunk({ content: '收到: ' }),
    chunk({ content: last }),
    chunk({
      tool_calls: [{ index: 0, id: 'call-1', function: { name: 'search_kb', arguments: '{"q":' } }],
    }),
    chunk({ tool_calls: [{ index: 0, function: { arguments: '"Pellix"}' } }] }),
    {
      frame: {
        choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
        model: body?.model || 'PX-1',
        usage: { prompt_tokens: 12, completion_tokens: 64, total_tokens: 76 },
      },
    },
    { data: '[DONE]' },
  ];
}

// A chat route in both forms: server-sent events from `script` when the request asks for a stream,
// otherwise one JSON answer built by `fullAnswer` (the shell's proxy carries chats that way).
export function chatHandler(script, fullAnswer) {
  const stream = sseHandler(script);
  return (req, res, body) =>
    body?.stream === true ? stream(req, res, body) : sendJson(res, 200, fullAnswer(body));
}

export function agentFullAnswer(body) {
  return {
    reply: '收到: ' + lastMessage(body),
    model: body?.model || 'PX-1',
    engine: 'pellix-fusion',
    evidence_level: 'E4',
    route: { name: 'Pellix·Alba', tier: '免费' },
    usage: { prompt_tokens: 12, completion_tokens: 64, total_tokens: 76 },
  };
}

export function openaiFullAnswer(body) {
  return {
    choices: [
      {
        index: 0,
        message: { role: 'assistant', content: '收到: ' + lastMessage(body) },
        finish_reason: 'stop',
      },
    ],
    model: body?.model || 'PX-1',
    usage: { prompt_tokens: 12, completion_tokens: 64, total_tokens: 76 },
  };
}

function parseUpdated(value) {
  const t = typeof value === 'number' ? value : Date.parse(value);
  return Number.isFinite(t) ? t : Date.now();
}

// The service's session store: POST keeps a session, GET lists them newest first or gives one.
function sessionRoutes(store) {
  return {
    'POST /api/sessions': (req, res, body) => {
      if (!body || typeof body.id !== 'string')
        return sendJson(res, 400, { ok: false, error: 'BAD_REQUEST' });
      store.set(body.id, {
        id: body.id,
        title: body.title,
        model: body.model,
        messages: Array.isArray(body.messages) ? body.messages : [],
        updated: Date.now(),
      });
      sendJson(res, 200, { ok: true });
    },
    'GET /api/sessions': (req, res, body, url) => {
      const id = url.searchParams.get('id');
      if (id !== null) {
        const s = store.get(id);
        if (!s) return sendJson(res, 404, { ok: false, error: 'NOT_FOUND' });
        return sendJson(res, 200, {
          session: { id: s.id, title: s.title, updated: s.updated, messages: s.messages },
        });
      }
      const list = [...store.values()].sort((a, b) => b.updated - a.updated);
      sendJson(res, 200, {
        sessions: list.map((s) => ({ id: s.id, title: s.title, updated: s.updated })),
      });
    },
  };
}

// Agent jobs and the mode table. The catalogue matches the service's own; the two runs echo the
// user's last message and build as many workers as the request asks for (at most 6).
export const STANDIN_AGENT_MODES = {
  ok: true,
  tierNames: { 'PX-1': 'Alba', 'PX-2': 'Brio', 'PX-3': 'Cirro', 'PX-4': 'Dorsa', 'PX-5': 'Evra' },
  modes: [
    {
      id: 'chat',
      name: '普通对话',
      icon: '💬',
      minTier: 'PX-1',
      defaultTier: 'PX-4',
      free: 'PX-1 Alba免费, 其余按 token 计费',
      feePerTurn: null,
    },
    {
      id: 'agent',
      name: 'Agent 模式(单智能体)',
      icon: '🤖',
      minTier: 'PX-3',
      defaultTier: 'PX-4',
      free: null,
      feePerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
    {
      id: 'cluster',
      name: 'Agent 集群(多智能体)',
      icon: '🌐',
      minTier: 'PX-4',
      defaultTier: 'PX-5',
      free: null,
      feePerTask: { 'PX-4': 1, 'PX-5': 2.5 },
      feePerWorkerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
  ],
};

export function agentRunAnswer(body) {
  const last = lastMessage(body);
  return {
    ok: true,
    content: 'Agent 完成: ' + last,
    mode: 'agent',
    tier: body?.model,
    turnCount: 2,
    error: null,
    events: [],
    tools: [
      {
        type: 'call',
        tool: 'kb.search',
        args: { q: last.slice(0, 40) },
        result: '找到 3 条相关记录',
      },
      { type: 'call', tool: 'memory.search', args: { query: '发布计划' }, result: '命中 2 条记忆' },
    ],
    fee: { yuan: 0.3, note: 'PX-4 档 × 2 轮 × ¥0.15/轮' },
  };
}

const WORKER_TASKS = ['检索资料', '归纳要点', '核对数据', '撰写初稿', '审阅格式', '汇总结论'];

export function clusterRunAnswer(body) {
  const count = Math.max(1, Math.min(6, Number(body?.maxWorkers) || 3));
  const workers = WORKER_TASKS.slice(0, count).map((task, i) => ({
    id: `worker-${i + 1}`,
    task: `子任务${i + 1}: ${task}`,
    content: `worker-${i + 1} 输出: ${task}完成。`,
    turnCount: 2,
    ok: true,
    error: null,
    tools: [{ tool: 'memory.search', args: { query: task }, result: `命中 ${i + 1} 条` }],
  }));
  return {
    ok: true,
    content: `集群汇总: ${count} 个 worker 完成了「${lastMessage(body)}」的子任务。`,
    mode: 'cluster',
    tier: body?.model,
    plan: { subtasks: workers.map((w) => w.task) },
    workers,
    turnCount: count * 2,
    fee: { yuan: 2.5 + count * 2 * 0.15, note: `任务费 ¥2.5 + ${count} worker × 2 轮 × ¥0.15/轮` },
  };
}

// The service's task tree: a root, two groups and their tasks; one task is soft-deleted.
export const STANDIN_TREE = {
  revision: 7,
  rootId: 'root',
  stats: { total: 5, active: 2, complete: 2, blocked: 0, softDeleted: 1, pendingDelete: 0 },
  nodes: {
    root: {
      id: 'root',
      kind: 'root',
      name: '全部任务',
      parentId: null,
      status: 'active',
      deletionState: 'none',
      createdAt: '2026-08-16T00:00:00.000Z',
      updatedAt: '2026-08-16T00:00:00.000Z',
    },
    'g-release': {
      id: 'g-release',
      kind: 'group',
      name: '发布 0.4.0',
      parentId: 'root',
      status: 'active',
      deletionState: 'none',
      taskSpec: { goal: '完成桌面客户端 0.4.0 发布' },
      createdAt: '2026-08-16T00:01:00.000Z',
      updatedAt: '2026-08-16T00:05:00.000Z',
    },
    't-tests': {
      id: 't-tests',
      kind: 'task',
      name: '修复测试',
      parentId: 'g-release',
      status: 'complete',
      deletionState: 'none',
      taskSpec: { goal: '修复停止按钮的端到端测试', concurrencyGroup: 'ci' },
      metrics: { turns: 4, bytes: 2400, artifacts: ['report.md'] },
      createdAt: '2026-08-16T00:02:00.000Z',
      updatedAt: '2026-08-16T00:06:00.000Z',
    },
    't-docs': {
      id: 't-docs',
      kind: 'task',
      name: '更新文档',
      parentId: 'g-release',
      status: 'running',
      deletionState: 'none',
      taskSpec: { goal: '更新设计说明', dependsOn: ['t-tests'] },
      metrics: { turns: 1, bytes: 300, artifacts: [] },
      createdAt: '2026-08-16T00:03:00.000Z',
      updatedAt: '2026-08-16T00:07:00.000Z',
    },
    't-old': {
      id: 't-old',
      kind: 'task',
      name: '旧方案',
      parentId: 'g-release',
      status: 'failed',
      deletionState: 'soft_deleted',
      createdAt: '2026-08-16T00:04:00.000Z',
      updatedAt: '2026-08-16T00:04:00.000Z',
    },
    'g-ops': {
      id: 'g-ops',
      kind: 'group',
      name: '运维',
      parentId: 'root',
      status: 'complete',
      deletionState: 'none',
      createdAt: '2026-08-16T00:08:00.000Z',
      updatedAt: '2026-08-16T00:09:00.000Z',
    },
    't-backup': {
      id: 't-backup',
      kind: 'task',
      name: '备份数据',
      parentId: 'g-ops',
      status: 'complete',
      deletionState: 'none',
      metrics: { turns: 2, bytes: 800 },
      createdAt: '2026-08-16T00:08:30.000Z',
      updatedAt: '2026-08-16T00:09:00.000Z',
    },
  },
};

export function taskDetailAnswer(taskId) {
  return {
    taskId,
    status: 'running',
    name: `任务 ${taskId}`,
    children: [
      { taskId: `${taskId}-a`, status: 'complete', name: '准备', children: [] },
      {
        taskId: `${taskId}-b`,
        status: 'running',
        name: '执行',
        children: [{ id: `${taskId}-b1`, status: 'waiting', name: '等待依赖' }],
      },
    ],
  };
}

function agentRoutes() {
  return {
    'GET /api/agent/modes': (req, res) => sendJson(res, 200, STANDIN_AGENT_MODES),
    'POST /api/agent/run': (req, res, body) => sendJson(res, 200, agentRunAnswer(body)),
    'POST /api/agent/cluster/run': (req, res, body) => sendJson(res, 200, clusterRunAnswer(body)),
  };
}

// "GET /api/task/*" answers every path below "/api/task/" that has no route of its own.
function taskRoutes() {
  return {
    'GET /api/tree': (req, res) => sendJson(res, 200, STANDIN_TREE),
    'POST /api/task/run': (req, res, body) =>
      sendJson(res, 202, {
        ok: true,
        taskId: 'task-new-1',
        status: 'running',
        note: `已提交: ${String(body?.task ?? '')}`,
      }),
    'GET /api/task/*': (req, res, body, url) =>
      sendJson(res, 200, taskDetailAnswer(decodeURIComponent(url.pathname.slice(10)))),
  };
}

// The service's talent pool: five professions, one without an icon and one without skills.
export const STANDIN_TALENTS = [
  { icon: '🩺', role: '全科医生', persona: '基层首诊, 梳理病史', skills: ['问诊', '分诊'] },
  {
    icon: '💻',
    role: '软件工程师',
    persona: '编写与审查代码',
    skills: ['编码', '代码审查', '调试'],
  },
  { role: '<b>研究员</b>', persona: '检索文献并归纳要点', skills: ['文献检索'] },
  { icon: '⚖️', role: '法务顾问', persona: '合同与合规初审', skills: [] },
  { icon: '📊', role: '数据分析师', persona: '整理数据并给出结论', skills: ['SQL', '统计'] },
];

function talentRoutes() {
  return {
    'GET /api/agent/talents': (req, res) =>
      sendJson(res, 200, { ok: true, talents: STANDIN_TALENTS }),
  };
}

// Media endpoints: transcription, speech, image analysis, image and video generation, and the
// files they hand out under "/files/out/". Requests are recorded like all others; tests replace a
// route to make it fail. A video job answers its polls in the order of `STANDIN_VIDEO_POLLS`
// (queued, running at 42 %, then ready) unless a cancel for its task id arrived, after which it
// answers "cancelled".
export const STANDIN_TRANSCRIPT = '帮我看看<b>这段</b>代码';
export const STANDIN_IMAGE_TEXT = '一只橘猫趴在<i>键盘</i>上。';
export const STANDIN_VIDEO_POLLS = [
  { ok: true, status: 'queued' },
  { ok: true, status: 'running', percent: 42 },
  { ok: true, ready: true, url: '/files/out/clip.mp4' },
];

// A PNG of `w`×`h` pixels in two warm shades, so a drawn image is visible in screenshots.
export function standinPng(w = 240, h = 160) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const t = (x + y) / (w + h);
      row.set(
        [Math.round(226 - 90 * t), Math.round(176 - 60 * t), Math.round(92 + 80 * t)],
        1 + x * 3,
      );
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Half a second of a quiet 440 Hz tone as 8 kHz 16-bit mono WAV: the spoken reply.
export function standinWav(seconds = 0.5, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0, 'latin1');
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8, 'latin1');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'latin1');
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++)
    out.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return out;
}

const MEDIA_FILES = {
  '.png': ['image/png', () => standinPng()],
  '.wav': ['audio/wav', () => standinWav()],
};

function mediaRoutes() {
  const videoJobs = new Map();
  let lastTask = 0;
  return {
    'POST /api/voice/transcribe': (req, res) =>
      sendJson(res, 200, { ok: true, text: STANDIN_TRANSCRIPT }),
    'POST /api/voice/tts': (req, res) =>
      sendJson(res, 200, { ok: true, url: '/files/out/reply.wav' }),
    'POST /api/vision/analyze': (req, res) =>
      sendJson(res, 200, { ok: true, text: STANDIN_IMAGE_TEXT }),
    'POST /api/images/generate': (req, res) =>
      sendJson(res, 200, { ok: true, images: ['/files/out/a.png'] }),
    'POST /api/video/generate': (req, res) => {
      const taskId = `vid-${++lastTask}`;
      videoJobs.set(taskId, { polls: 0, cancelled: false });
      sendJson(res, 200, { ok: true, taskId });
    },
    'GET /api/video/generate': (req, res, body, url) => {
      const job = videoJobs.get(url.searchParams.get('id'));
      if (!job) return sendJson(res, 404, { ok: false, error: 'NOT_FOUND', message: '任务不存在' });
      if (job.cancelled) return sendJson(res, 200, { ok: true, status: 'cancelled' });
      const step = STANDIN_VIDEO_POLLS[Math.min(job.polls++, STANDIN_VIDEO_POLLS.length - 1)];
      sendJson(res, 200, step);
    },
    'POST /api/video/cancel': (req, res, body) => {
      const job = videoJobs.get(String(body?.key ?? ''));
      if (job) job.cancelled = true;
      sendJson(res, 200, { ok: !!job });
    },
    'GET /files/out/*': (req, res, body, url) => {
      const kind = MEDIA_FILES[path.extname(url.pathname)];
      if (!kind) return sendJson(res, 404, { ok: false, error: 'NOT_FOUND' });
      res.writeHead(200, { 'Content-Type': kind[0], 'Cache-Control': 'no-store' });
      res.end(kind[1]());
    },
  };
}

function defaultRoutes(store) {
  return {
    'GET /api/health': (req, res) =>
      sendJson(res, 200, {
        ok: true,
        service: 'pellix',
        version: '0.3.1',
        engine: 'pellix-fusion',
        provider: 'standin',
        configured: true,
        time: new Date().toISOString(),
      }),
    'GET /api/version': (req, res) => sendJson(res, 200, { version: '0.4.0' }),
    'POST /api/chat': chatHandler(agentReplyScript, agentFullAnswer),
    'POST /v1/chat/completions': chatHandler(openaiReplyScript, openaiFullAnswer),
    'POST /api/approve': (req, res, body) =>
      sendJson(res, 200, { ok: true, decision: body?.decision }),
    ...sessionRoutes(store),
    ...agentRoutes(),
    ...taskRoutes(),
    ...talentRoutes(),
    ...mediaRoutes(),
  };
}

async function serveUi(urlPath, res, uiDir) {
  const rel = urlPath === '/' ? '/index.html' : urlPath;
  const file = path.resolve(uiDir, '.' + decodeURIComponent(rel));
  if (!file.startsWith(uiDir + path.sep)) return false;
  try {
    const bytes = await readFile(file);
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(bytes);
    return true;
  } catch {
    return false;
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try {
        json = raw ? JSON.parse(raw) : null;
      } catch {}
      resolve({ raw, json });
    });
  });
}

// The exact route, else the longest "METHOD /prefix/*" route that covers the path.
function routeFor(routes, method, pathname) {
  const exact = routes[`${method} ${pathname}`];
  if (exact) return exact;
  let best = null;
  for (const key of Object.keys(routes)) {
    if (!key.endsWith('/*') || !key.startsWith(method + ' ')) continue;
    const prefix = key.slice(method.length + 1, -1);
    if (pathname.startsWith(prefix) && (!best || prefix.length > best.length))
      best = { prefix, handler: routes[key] };
  }
  return best?.handler;
}

// Starts the stand-in on a free loopback port. `routes` maps "METHOD /path" to a handler
// (req, res, body, url) and is merged over the defaults; tests may change `standin.routes` later.
// `sessions` preloads the service's session store: a list of {id, title, updated, messages}.
// `uiDir` serves another copy of the page (a benchmark's peer: the page of an older checkout).
export async function startStandin({ routes = {}, port = 0, sessions = [], uiDir = UI_DIR } = {}) {
  const store = new Map();
  for (const s of sessions)
    store.set(s.id, { messages: [], ...s, updated: parseUpdated(s.updated) });
  const waiters = [];
  const standin = { requests: [], sessions: store, routes: { ...defaultRoutes(store), ...routes } };
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const body = await readBody(req);
    const entry = {
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      body: body.json,
      raw: body.raw,
      at: Date.now(),
    };
    // "answered" once the whole answer went out, "aborted" when the client gave up first.
    entry.outcome = new Promise((resolve) =>
      res.on('close', () => resolve(res.writableFinished ? 'answered' : 'aborted')),
    );
    standin.requests.push(entry);
    for (const w of [...waiters]) {
      if (w.match(entry)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(entry);
      }
    }
    const handler = routeFor(standin.routes, req.method, url.pathname);
    if (handler) {
      try {
        return await handler(req, res, body.json, url);
      } catch (err) {
        if (!res.headersSent)
          return sendJson(res, 500, { ok: false, error: String(err?.message || err) });
        return res.destroy();
      }
    }
    if (req.method === 'GET' && (await serveUi(url.pathname, res, path.resolve(uiDir)))) return;
    sendJson(res, 404, { ok: false, error: 'NOT_FOUND' });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  // The stand-in ends a connection after an answer only where that answer says "Connection: close".
  // Node's server would also end each kept-alive connection 5 s after its last answer, and a
  // client may send its next request on it at that moment (Node 18's fetch does, and fails with
  // "other side closed"); the clients end idle connections themselves.
  server.keepAliveTimeout = 0;
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  standin.port = server.address().port;
  standin.base = `http://127.0.0.1:${standin.port}`;
  standin.requestsTo = (p, method) =>
    standin.requests.filter((r) => r.path === p && (!method || r.method === method));
  // Resolves with the first request (already logged or still to come) that matches
  // "METHOD /path" and the optional predicate; `after` skips requests logged before that index.
  standin.nextRequest = (key, predicate = () => true, { after = 0 } = {}) => {
    const [method, p] = key.split(' ');
    const match = (r) => r.method === method && r.path === p && predicate(r);
    const seen = standin.requests.slice(after).find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => waiters.push({ match, resolve }));
  };
  standin.reset = () => {
    standin.requests.length = 0;
    store.clear();
    standin.routes = { ...defaultRoutes(store), ...routes };
  };
  standin.close = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    });
  return standin;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const standin = await startStandin({ port: Number(process.argv[2] || 3866) });
  console.log(`stand-in Pellix service on ${standin.base}`);
}

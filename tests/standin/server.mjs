// A stand-in for the Pellix agent service: answers the endpoints the page uses, records every
// request, can be told to fail in the ways a real service or network fails, and serves ui/ from
// the same origin (the real service sends no cross-origin headers).
import http from 'node:http';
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
export function sseHandler(script, { status = 200, headDelayMs = 0 } = {}) {
  return async (req, res, body) => {
    const steps = typeof script === 'function' ? script(body) : script;
    if (headDelayMs) await sleep(headDelayMs);
    res.writeHead(status, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
    });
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
  };
}

async function serveUi(urlPath, res) {
  const rel = urlPath === '/' ? '/index.html' : urlPath;
  const file = path.resolve(UI_DIR, '.' + decodeURIComponent(rel));
  if (!file.startsWith(UI_DIR + path.sep)) return false;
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

// Starts the stand-in on a free loopback port. `routes` maps "METHOD /path" to a handler
// (req, res, body, url) and is merged over the defaults; tests may change `standin.routes` later.
// `sessions` preloads the service's session store: a list of {id, title, updated, messages}.
export async function startStandin({ routes = {}, port = 0, sessions = [] } = {}) {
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
    standin.requests.push(entry);
    for (const w of [...waiters]) {
      if (w.match(entry)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(entry);
      }
    }
    const handler = standin.routes[`${req.method} ${url.pathname}`];
    if (handler) {
      try {
        return await handler(req, res, body.json, url);
      } catch (err) {
        if (!res.headersSent)
          return sendJson(res, 500, { ok: false, error: String(err?.message || err) });
        return res.destroy();
      }
    }
    if (req.method === 'GET' && (await serveUi(url.pathname, res))) return;
    sendJson(res, 404, { ok: false, error: 'NOT_FOUND' });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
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

// The demo service (?mock=1): the router that answers the page's requests from demo-data.js,
// installed once as the service client's transport, and the wrapper that runs one call against it
// in place of the page's globals. Owns that wrapper's installation (mockUsers, savedFetch,
// savedBridge) and the count of submitted demo tasks (mockTaskRuns).
import {
  setTransport,
  streamChat,
  makeAbortError,
  FALLBACK_PERSONAS,
  FALLBACK_DEPT_TREE,
} from '../api.js';
import { hasOwn } from './helpers.js';
import { MOCK_ENABLED } from './demo-mode.js';
import {
  MOCK_VOICE_TEXT,
  MOCK_IMAGE_TEXT,
  MOCK_IMAGE_PNG,
  MOCK_TREE,
  MOCK_PELLIX_EVENTS,
  MOCK_OPENAI_EVENTS,
  MOCK_AGENT_MODES,
  MOCK_AGENT_RESULT,
  MOCK_CLUSTER_RESULT,
  MOCK_TALENTS,
} from './demo-data.js';

// A scripted imitation of the agent service inside the page. The router takes the place of the
// request function, so the service client runs unchanged on top of it and every chat turn streams
// through the real frame parser. In demo mode it is the client's transport for the page's whole
// life; a wrapped call (withMockFetch) puts it in place of the page's globals instead, and that
// installation is shared by overlapping wrapped calls and counted: the first saves the real
// request function and the shell's bridge object, the last puts both back exactly as saved.
const BRIDGE_NAME = '__PELLIX__';
let mockUsers = 0;
let savedFetch = null;
let savedBridge = null;
// Each submitted demo task gets an id of its own, so each one's card gets its own poll.
let mockTaskRuns = 0;

export { MOCK_ENABLED };

export const MOCK_STEP_MS = 120;

function mockJson(body, status = 200) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

function mockApproveAnswer(body) {
  let decision = null;
  try {
    decision = typeof body === 'string' ? JSON.parse(body)?.decision : null;
  } catch {}
  return { ok: true, decision: decision || 'allow' };
}

const TASK_PATH = '/api/task/';

// The detail of whichever task is asked for.
function mockTaskDetail(path) {
  let taskId = path.slice(TASK_PATH.length);
  try {
    taskId = decodeURIComponent(taskId);
  } catch {}
  return { taskId, status: 'running', name: 'mock 任务', children: [] };
}

// Path rules in the order they are tried; "/api/task/run" must precede the "/api/task/" prefix.
const MOCK_PATH_RULES = [
  [
    '/api/health',
    () =>
      mockJson({
        ok: true,
        service: 'pellix',
        version: '0.3.1',
        engine: 'pellix-fusion',
        provider: 'mock',
        configured: true,
      }),
  ],
  ['/api/tree', () => mockJson(MOCK_TREE)],
  [
    '/api/task/run',
    () =>
      mockJson(
        {
          ok: true,
          taskId: `task-mock-run-${++mockTaskRuns}`,
          status: 'running',
          note: 'mock 任务已提交, 后台执行中',
        },
        202,
      ),
  ],
  [(p) => p.startsWith(TASK_PATH), (opts, path) => mockJson(mockTaskDetail(path))],
  ['/api/vision/analyze', () => mockJson({ ok: true, text: MOCK_IMAGE_TEXT })],
  ['/api/images/generate', () => mockJson({ ok: true, images: [MOCK_IMAGE_PNG] })],
  [
    '/api/video/generate',
    () =>
      mockJson({
        ok: true,
        ready: true,
        url: '/files/out/mock-video.mp4',
        model: 'wan2.1-t2v-1.3b',
      }),
  ],
  ['/api/approve', (opts) => mockJson(mockApproveAnswer(opts?.body))],
  ['/api/agent/modes', () => mockJson(MOCK_AGENT_MODES)],
  ['/api/agent/run', () => mockJson(MOCK_AGENT_RESULT)],
  ['/api/agent/cluster/run', () => mockJson(MOCK_CLUSTER_RESULT)],
  ['/api/personas', () => mockJson({ ok: true, personas: FALLBACK_PERSONAS })],
  ['/api/dept-tree', () => mockJson({ ok: true, depts: FALLBACK_DEPT_TREE })],
  ['/api/voice/transcribe', () => mockJson({ ok: true, text: MOCK_VOICE_TEXT })],
  ['/api/agent/talents', () => mockJson({ ok: true, talents: MOCK_TALENTS })],
];

function requestUrlText(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input === 'object' && typeof input.url === 'string') return input.url;
  return String(input);
}

// Only an absolute URL has a path of its own; anything else is matched as it is.
function requestPath(u) {
  try {
    return new URL(u).pathname;
  } catch {
    return u;
  }
}

export function buildMockFetch() {
  return function mockFetch(input, options) {
    const opts = options || {};
    const u = requestUrlText(input);
    const method = String(opts.method || input?.method || 'GET').toUpperCase();
    if (method === 'POST' && (u.includes('/v1/chat/completions') || u.includes('/api/chat'))) {
      return mockSSEResponse(u.includes('/v1/chat/completions'))(u, opts);
    }
    const path = requestPath(u);
    for (const [match, answer] of MOCK_PATH_RULES) {
      if (typeof match === 'function' ? match(path) : match === path)
        return Promise.resolve(answer(opts, path));
    }
    return Promise.resolve(mockJson({ ok: false, error: 'NOT_FOUND' }, 404));
  };
}

export function mockSSEResponse(openAI) {
  const script = openAI ? MOCK_OPENAI_EVENTS : MOCK_PELLIX_EVENTS;
  return function mockStreamFetch(_url, options) {
    const signal = options?.signal;
    const encoder = new TextEncoder();
    let timer = null;
    let finished = false;
    let onAbort = null;
    const stop = () => {
      finished = true;
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (onAbort) signal.removeEventListener('abort', onAbort);
    };
    const body = new ReadableStream({
      start(controller) {
        if (signal?.aborted) {
          stop();
          controller.error(makeAbortError());
          return;
        }
        if (signal) {
          onAbort = () => {
            if (finished) return;
            stop();
            controller.error(makeAbortError());
          };
          signal.addEventListener('abort', onAbort);
        }
        let next = 0;
        const emit = () => controller.enqueue(encoder.encode(script[next++] + '\n\n'));
        emit();
        timer = setInterval(() => {
          if (finished) return;
          if (next < script.length) {
            emit();
          } else {
            stop();
            controller.close();
          }
        }, MOCK_STEP_MS);
      },
      cancel() {
        stop();
      },
    });
    return Promise.resolve(
      new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }),
    );
  };
}

function hideGlobal(name) {
  const desc = Object.getOwnPropertyDescriptor(globalThis, name);
  if (!desc) return null;
  if (desc.configurable) delete globalThis[name];
  else if (desc.writable) globalThis[name] = undefined;
  return desc;
}

function restoreGlobal(name, desc) {
  if (!desc) {
    delete globalThis[name];
  } else if (desc.configurable || !hasOwn(globalThis, name)) {
    Object.defineProperty(globalThis, name, desc);
  } else if (desc.writable) {
    globalThis[name] = desc.value;
  }
}

function installMockFetch() {
  if (mockUsers++ > 0) return;
  savedFetch = Object.getOwnPropertyDescriptor(globalThis, 'fetch') || null;
  savedBridge = hideGlobal(BRIDGE_NAME);
  globalThis.fetch = buildMockFetch();
}

function uninstallMockFetch() {
  if (--mockUsers > 0) return;
  restoreGlobal('fetch', savedFetch);
  if (savedBridge) restoreGlobal(BRIDGE_NAME, savedBridge);
  savedFetch = null;
  savedBridge = null;
}

export async function withMockFetch(fn) {
  installMockFetch();
  try {
    return await fn();
  } finally {
    uninstallMockFetch();
  }
}

// Demo mode: every request the page makes, from start-up on, is answered by the router.
export function installDemoService() {
  setTransport({ fetch: buildMockFetch(), bridge: null });
}

export function doStream(opts) {
  return MOCK_ENABLED ? withMockFetch(() => streamChat(opts)) : streamChat(opts);
}

// Service client of the workbench: addresses the Pellix agent service, picks the transport
// (the shell's http_json command or the page's own fetch), streams chat turns and reads every
// answer leniently. Loads unchanged in the browser, in the shell's web view and in Node.

// ---- value helpers ----

const isPresent = (v) => v !== undefined && v !== null;

const isSet = (v) =>
  v !== undefined && v !== null && v !== false && v !== 0 && v !== '' && !(typeof v === 'number' && Number.isNaN(v));

const isObj = (v) => v !== null && typeof v === 'object';

const isBlank = (v) => typeof v === 'string' && v.trim() === '';

function firstSet(obj, keys) {
  for (const k of keys) {
    const v = obj[k];
    if (isSet(v)) return v;
  }
  return undefined;
}

function firstPresent(obj, keys) {
  for (const k of keys) {
    const v = obj[k];
    if (isPresent(v)) return v;
  }
  return undefined;
}

// String() throws for objects without a prototype; service data must never make us throw.
function toText(v) {
  if (typeof v === 'string') return v;
  try {
    return String(v);
  } catch {
    return '';
  }
}

function parseJson(text) {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function errText(e) {
  if (isObj(e) && typeof e.message === 'string' && e.message !== '') return e.message;
  return toText(e);
}

function pageStorage() {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

// ---- service address, endpoints, transport ----

const SERVICE_BASE_KEY = 'pellix_service_base';
const DEFAULT_SERVICE_BASE = 'http://127.0.0.1:3866';

function readServiceBase() {
  const storage = pageStorage();
  if (!storage) return DEFAULT_SERVICE_BASE;
  try {
    const stored = storage.getItem(SERVICE_BASE_KEY);
    return stored ? stored : DEFAULT_SERVICE_BASE;
  } catch {
    return DEFAULT_SERVICE_BASE;
  }
}

export const SERVICE_BASE = readServiceBase();

export const ENDPOINTS = {
  personas: '/api/personas',
  deptTree: '/api/dept-tree',
  voiceTranscribe: '/api/voice/transcribe',
};

export const ERROR_HINTS = {
  INVALID_API_KEY: 'API Key 无效, 或服务端未开启 --api-key 模式',
  UNKNOWN_MODEL: '该模型档位不被服务端支持',
  SENSITIVE_CONTENT: '内容被安全策略拦截',
  NOT_FOUND: '端点不存在(请确认服务版本)',
};

export function setServiceBase(url) {
  const storage = pageStorage();
  if (!storage) return;
  let value = toText(url);
  if (value.endsWith('/')) value = value.slice(0, -1);
  storage.setItem(SERVICE_BASE_KEY, value);
}

export function setEndpoints(overrides) {
  if (!isObj(overrides)) return;
  for (const key of Object.keys(ENDPOINTS)) {
    const v = overrides[key];
    if (typeof v === 'string' && v.trim() !== '') ENDPOINTS[key] = v.trim();
  }
}

// Never cached: the demo service hides the bridge while its own calls run.
export function inDesktopShell() {
  try {
    if (typeof window === 'undefined' || !window) return false;
    const bridge = window.__PELLIX__;
    return isObj(bridge) && isObj(bridge.core) && typeof bridge.core.invoke === 'function';
  } catch {
    return false;
  }
}

// A caller's header wins over the default one even when spelled in another case;
// otherwise fetch would join both values into one.
function withJsonContentType(headers) {
  const merged = { 'Content-Type': 'application/json' };
  if (!isObj(headers)) return merged;
  for (const name of Object.keys(headers)) {
    if (name.toLowerCase() === 'content-type') delete merged['Content-Type'];
    merged[name] = headers[name];
  }
  return merged;
}

export async function httpJson(method, path, body, headers, timeoutMs) {
  const url = SERVICE_BASE + path;
  const timeout = timeoutMs || 30000;
  if (inDesktopShell()) {
    try {
      return await window.__PELLIX__.core.invoke('http_json', {
        method,
        url,
        headers: isObj(headers) ? headers : {},
        body: isPresent(body) ? body : null,
        timeoutMs: timeout,
      });
    } catch (e) {
      throw new Error(`请求失败(${method} ${path}): ${errText(e)}`);
    }
  }
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeout);
  let resp;
  try {
    const init = { method, headers: withJsonContentType(headers), signal: ctrl.signal };
    if (isPresent(body)) init.body = JSON.stringify(body);
    resp = await globalThis.fetch(url, init);
  } catch (e) {
    throw new Error(`无法连接Pellix服务(${url}): ${errText(e)} — 请确认服务已启动`);
  } finally {
    // The limit covers the head only; a slow body is read to its end.
    clearTimeout(timer);
  }
  const raw = await resp.text();
  const status = resp.status;
  return { status, ok: status >= 200 && status <= 299, body: parseJson(raw), raw };
}

function errDetail(res) {
  let d = '';
  const body = isObj(res) ? res.body : undefined;
  if (isObj(body)) {
    if (typeof body.error === 'string') d = body.error;
    else if (typeof body.message === 'string') d = body.message;
  }
  if (!d && isObj(res) && typeof res.raw === 'string') d = res.raw.slice(0, 300);
  return d ? ' — ' + d : '';
}

function humanError(res, fallback) {
  const body = isObj(res) ? res.body : undefined;
  const code = isPresent(body) && typeof body.error === 'string' ? body.error : null;
  const hint = code !== null && Object.hasOwn(ERROR_HINTS, code) ? ERROR_HINTS[code] : errDetail(res);
  const status = isObj(res) && isPresent(res.status) ? res.status : '?';
  return fallback + ' HTTP ' + status + hint;
}

export { humanError, errDetail };

export async function fetchHealth(timeoutMs) {
  const res = await httpJson('GET', '/api/health', null, undefined, timeoutMs || 8000);
  if (isObj(res) && res.ok && isPresent(res.body) && res.body.ok === true) return res.body;
  throw new Error(humanError(res, '健康检查失败'));
}

export async function fetchVersion(opts) {
  const o = isObj(opts) ? opts : {};
  const res = await httpJson('GET', o.endpoint || '/api/version', null, undefined, o.timeoutMs || 8000);
  if (!res || !res.ok) throw new Error(humanError(res, '版本查询失败'));
  return isPresent(res.body) ? res.body : {};
}

// ---- structured events, plans, approvals ----

export function normalizeToolCall(raw) {
  if (!isObj(raw)) return null;
  const fn = isObj(raw.function) ? raw.function : {};
  let nameV = firstSet(raw, ['name']);
  if (nameV === undefined) nameV = firstSet(fn, ['name']);
  if (nameV === undefined) nameV = firstSet(raw, ['tool', 'toolName']);
  const name = nameV === undefined ? '' : toText(nameV).trim();
  if (!name) return null;

  let input = firstPresent(raw, ['input', 'arguments']);
  if (input === undefined) input = firstPresent(fn, ['arguments']);
  if (input === undefined) input = firstPresent(raw, ['args', 'parameters']);
  if (input === undefined) input = null;
  if (typeof input === 'string' && input.trim() !== '') {
    try {
      input = JSON.parse(input);
    } catch {
      // not JSON: the text itself is the input
    }
  }

  const idV = firstPresent(raw, ['id', 'toolCallId', 'callId']);
  const id = idV === undefined ? null : toText(idV);

  let status = firstSet(raw, ['status', 'state']);
  if (status === undefined) status = isSet(raw.error) ? 'error' : 'running';
  return { id, name, input, status };
}

export function normalizeToolResult(raw) {
  if (!isObj(raw)) return null;
  const idV = firstPresent(raw, ['id', 'toolCallId', 'tool_call_id', 'callId']);
  const id = idV === undefined ? null : toText(idV);
  let output = firstPresent(raw, ['output', 'result', 'content', 'text', 'data']);
  if (output === undefined) output = raw.message;
  if (!isPresent(output)) return null;
  if (typeof output !== 'string') {
    let json;
    try {
      json = JSON.stringify(output);
    } catch {
      json = undefined;
    }
    output = typeof json === 'string' ? json : toText(output);
  }
  let status = 'complete';
  if (isSet(raw.error)) status = 'error';
  else if (isSet(raw.status)) status = raw.status;
  return { id, output, status };
}

export function normalizePlan(data) {
  let v = data;
  if (typeof v === 'string') {
    if (v.trim() === '') return null;
    v = parseJson(v);
    if (v === null) return null;
  }
  let list = null;
  if (Array.isArray(v)) list = v;
  else if (isObj(v)) {
    if (Array.isArray(v.steps)) list = v.steps;
    else if (isObj(v.plan) && Array.isArray(v.plan.steps)) list = v.plan.steps;
    else if (Array.isArray(v.plan)) list = v.plan;
  }
  if (!list || list.length === 0) return null;
  const steps = [];
  list.forEach((entry, i) => {
    if (typeof entry === 'string') {
      if (entry.trim() === '') return;
      steps.push({ id: 'step-' + (i + 1), title: entry.trim(), status: 'pending' });
      return;
    }
    if (!isObj(entry) || Array.isArray(entry)) return;
    const title = firstSet(entry, ['title', 'name', 'goal', 'label', 'description']);
    if (typeof title !== 'string' || title.trim() === '') return;
    const id = isPresent(entry.id) ? toText(entry.id) : 'step-' + (i + 1);
    let status = firstSet(entry, ['status', 'state']);
    if (status === undefined) status = isSet(entry.done) ? 'done' : 'pending';
    steps.push({ id, title: title.trim(), status });
  });
  return steps.length ? { steps } : null;
}

// Numbers and numeric text only: Number() would also turn true, [] or '' into figures.
function toFigure(v) {
  let n;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && v.trim() !== '') n = Number(v);
  else return null;
  return Number.isFinite(n) ? n : null;
}

export function normalizeContext(raw) {
  if (!isObj(raw)) return null;
  const u = isObj(raw.usage) ? raw.usage : raw;
  let percent = null;
  if (isPresent(u.percent)) percent = toFigure(u.percent);
  else if (isPresent(u.ratio)) {
    const r = toFigure(u.ratio);
    percent = r === null ? null : r * 100;
  }
  if (percent !== null) percent = Math.min(100, Math.max(0, percent));
  const tokensV = firstPresent(u, ['tokens', 'context_tokens', 'used']);
  const totalV = firstPresent(u, ['total', 'total_tokens', 'limit']);
  const memory = [];
  if (Array.isArray(raw.memory)) {
    for (const item of raw.memory) {
      let t;
      if (typeof item === 'string') t = item;
      else if (isObj(item)) t = firstSet(item, ['text', 'content', 'title', 'summary']);
      if (typeof t === 'string' && t !== '') memory.push(t);
    }
  }
  return {
    usage: {
      percent,
      tokens: tokensV === undefined ? null : toFigure(tokensV),
      total: totalV === undefined ? null : toFigure(totalV),
    },
    memory,
    tools: Array.isArray(raw.tools) ? raw.tools : [],
  };
}

const FENCE_RE = /```(?:json)?\s*([\s\S]*?)```/g;

export function extractPlan(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const candidates = [{ whole: true, text: text.trim() }];
  for (const m of text.matchAll(FENCE_RE)) candidates.push({ whole: false, text: m[1].trim() });
  for (const c of candidates) {
    if (!c.text) continue;
    const parsed = parseJson(c.text);
    if (parsed === null) continue;
    const plan = normalizePlan(parsed);
    if (!plan) continue;
    const rest = c.whole ? '' : text.replace(FENCE_RE, '').trim();
    return { steps: plan.steps, raw: c.text, rest };
  }
  return null;
}

export async function submitApproval(approvalId, decision, opts) {
  const o = isObj(opts) ? opts : {};
  const sent = decision === 'deny' ? 'deny' : 'allow';
  const body = { approvalId: isPresent(approvalId) ? toText(approvalId) : null, decision: sent };
  const res = await httpJson('POST', o.endpoint || '/api/approve', body, undefined, o.timeoutMs || 15000);
  if (!res || !res.ok) throw new Error(humanError(res, '审批提交失败'));
  return isObj(res.body) ? res.body : { ok: true, decision: sent };
}

// ---- chat streaming client ----

export const PERSONA_FIELDS = ['personaId', 'specialtyId', 'deptId', 'subId'];

export function mergePersona(payload, persona) {
  if (!isObj(persona) || !isObj(payload)) return payload;
  for (const f of PERSONA_FIELDS) {
    const v = persona[f];
    if (isPresent(v) && v !== '') payload[f] = v;
  }
  return payload;
}

export function extractReply(data) {
  if (!isObj(data)) return '';
  const c0 = Array.isArray(data.choices) ? data.choices[0] : undefined;
  if (isObj(c0)) {
    if (isObj(c0.message) && typeof c0.message.content === 'string') return c0.message.content;
    if (typeof c0.text === 'string') return c0.text;
  }
  if (typeof data.content === 'string') return data.content;
  if (typeof data.reply === 'string') return data.reply;
  if (typeof data.text === 'string') return data.text;
  if (typeof data.message === 'string') return data.message;
  if (isObj(data.message) && typeof data.message.content === 'string') return data.message.content;
  return '';
}

export function buildMeta(data) {
  if (!isObj(data)) return '';
  const parts = [];
  if (isSet(data.model)) parts.push('模型 ' + toText(data.model));
  if (isObj(data.route)) {
    const rp = [];
    if (isSet(data.route.name)) rp.push(toText(data.route.name));
    if (isSet(data.route.tier)) rp.push(toText(data.route.tier));
    if (rp.length) parts.push('档位 ' + rp.join('·'));
  }
  if (isSet(data.evidence_level)) parts.push(toText(data.evidence_level));
  if (isSet(data.engine)) parts.push(toText(data.engine));
  const u = isObj(data.usage) ? data.usage : {};
  const tokens = isPresent(u.total_tokens)
    ? Number(u.total_tokens)
    : Number(u.prompt_tokens ?? 0) + Number(u.completion_tokens ?? 0);
  if (Number.isFinite(tokens) && tokens !== 0) parts.push(tokens + ' tokens');
  return parts.join(' · ');
}

function collectStreamMeta(frame, info) {
  if (!isObj(frame)) return;
  if (typeof frame.model === 'string') info.model = frame.model;
  if (typeof frame.engine === 'string') info.engine = frame.engine;
  if (typeof frame.evidence_level === 'string') info.evidence = frame.evidence_level;
  const route = frame.route;
  if (isObj(route)) {
    if (typeof route.name === 'string') info.routeName = route.name;
    if (typeof route.tier === 'string') info.routeTier = route.tier;
  }
  if (isObj(frame.usage)) info.usage = frame.usage;
}

export { collectStreamMeta };

export function makeAbortError() {
  return namedAbortError('The operation was aborted.');
}

function namedAbortError(message) {
  try {
    if (typeof DOMException === 'function') return new DOMException(message, 'AbortError');
  } catch {
    // fall through to a plain error
  }
  const e = new Error(message);
  e.name = 'AbortError';
  return e;
}

const isAbortError = (e) => isObj(e) && e.name === 'AbortError';

export async function chat(messages, opts) {
  const o = isObj(opts) ? opts : {};
  const model = isSet(o.model) ? o.model : 'PX-1';
  const apiKey = isPresent(o.apiKey) ? toText(o.apiKey).trim() : '';
  const timeout = isSet(o.timeoutMs) ? o.timeoutMs : 300000;
  if (apiKey) {
    const body = mergePersona({ model, messages, stream: false }, o.persona);
    const res = await httpJson('POST', '/v1/chat/completions', body, { Authorization: 'Bearer ' + apiKey }, timeout);
    if (!res || !res.ok) throw new Error(humanError(res, 'v1/chat/completions 调用失败'));
    const text = extractReply(res.body);
    if (!text) throw new Error('v1 响应中没有可显示的回复内容');
    return { text, meta: buildMeta(res.body) };
  }
  const res = await httpJson('POST', '/api/chat', mergePersona({ model, messages }, o.persona), undefined, timeout);
  if (!res || !res.ok) throw new Error(humanError(res, '聊天请求失败'));
  const text = extractReply(res.body);
  if (!text) throw new Error('响应中没有可显示的回复内容');
  return { text, meta: buildMeta(res.body) };
}

const fnOrNull = (f) => (typeof f === 'function' ? f : null);

// One turn's frame parser. Lines are found by scanning only the newly decoded text; a line that
// spans chunks is kept as a list of parts and joined once, so the work stays linear in the stream.
function createFrameReader(handlers) {
  const { onDelta, onThinking, onEvent } = handlers;
  const replyPieces = [];
  const thinkingPieces = [];
  const info = { usage: null };
  const toolCalls = new Map();
  let dataLines = [];
  let partial = [];

  function takeReply(piece) {
    if (piece === '') return;
    replyPieces.push(piece);
    if (onDelta) onDelta(piece);
  }

  function takeThinking(piece) {
    if (piece === '') return;
    thinkingPieces.push(piece);
    if (onThinking) onThinking(piece);
  }

  function emit(type, payload) {
    if (onEvent && isPresent(payload)) onEvent(type, payload);
  }

  function consumeOpenAI(frame) {
    const c0 = frame.choices[0];
    if (isObj(c0)) {
      const delta = c0.delta;
      if (isObj(delta)) {
        if (typeof delta.reasoning_content === 'string') takeThinking(delta.reasoning_content);
        else if (typeof delta.reasoning === 'string') takeThinking(delta.reasoning);
        if (typeof delta.content === 'string') takeReply(delta.content);
        if (Array.isArray(delta.tool_calls)) {
          for (const tc of delta.tool_calls) {
            if (!isObj(tc)) continue;
            const idx = isSet(tc.index) ? tc.index : 0;
            let acc = toolCalls.get(idx);
            if (!acc) {
              acc = { id: null, name: '', args: '' };
              toolCalls.set(idx, acc);
            }
            if (isSet(tc.id) && acc.id === null) acc.id = toText(tc.id);
            if (isObj(tc.function)) {
              if (typeof tc.function.name === 'string') acc.name += tc.function.name;
              if (typeof tc.function.arguments === 'string') acc.args += tc.function.arguments;
            }
          }
        }
      }
      if (typeof c0.text === 'string') takeReply(c0.text);
    }
    collectStreamMeta(frame, info);
  }

  function consumeAgent(frame) {
    if (typeof frame.thinking === 'string') takeThinking(frame.thinking);
    if (typeof frame.delta === 'string') takeReply(frame.delta);
    if (typeof frame.content === 'string') takeReply(frame.content);
    if (typeof frame.reply === 'string') takeReply(frame.reply);
    const tc = firstSet(frame, ['tool_call', 'toolCall']);
    if (tc !== undefined) emit('tool_call', normalizeToolCall(tc));
    const tr = firstSet(frame, ['tool_result', 'toolResult']);
    if (tr !== undefined) emit('tool_result', normalizeToolResult(tr));
    const plan = firstSet(frame, ['plan', 'planEvent']);
    if (plan !== undefined) emit('plan', normalizePlan(plan));
    const cf = firstSet(frame, ['confirm', 'approval', 'approval_request']);
    if (isObj(cf) && (isPresent(cf.id) || isPresent(cf.title))) {
      let message = '';
      if (typeof cf.message === 'string') message = cf.message;
      else if (typeof cf.text === 'string') message = cf.text;
      emit('confirm', {
        id: isPresent(cf.id) ? toText(cf.id) : null,
        title: typeof cf.title === 'string' ? cf.title : '需要确认',
        message,
        payload: cf,
      });
    }
    const ctx = firstSet(frame, ['context', 'context_usage']);
    if (ctx !== undefined) emit('context', normalizeContext(ctx));
    collectStreamMeta(frame, info);
  }

  function dispatch() {
    const n = dataLines.length;
    if (n === 0) return;
    const payload = n === 1 ? dataLines[0] : dataLines.join('\n');
    dataLines = [];
    if (payload === '[DONE]') return;
    let frame;
    try {
      frame = JSON.parse(payload);
    } catch {
      return;
    }
    if (!isObj(frame)) return;
    if (Array.isArray(frame.choices)) consumeOpenAI(frame);
    else consumeAgent(frame);
  }

  // The line is text[start, end) with its "\n" already excluded.
  function line(text, start, end, dropCR) {
    if (dropCR && end > start && text.charCodeAt(end - 1) === 13) end--;
    if (end === start) {
      dispatch();
      return;
    }
    if (text.charCodeAt(start) === 100 && text.startsWith('data:', start)) {
      let p = start + 5;
      if (p < end && text.charCodeAt(p) === 32) p++;
      dataLines.push(text.slice(p, end));
    }
  }

  function feed(text) {
    let nl = text.indexOf('\n');
    if (nl === -1) {
      if (text !== '') partial.push(text);
      return;
    }
    let start = 0;
    if (partial.length) {
      partial.push(text.slice(0, nl));
      const joined = partial.join('');
      partial = [];
      line(joined, 0, joined.length, true);
      start = nl + 1;
      nl = text.indexOf('\n', start);
    }
    while (nl !== -1) {
      line(text, start, nl, true);
      start = nl + 1;
      nl = text.indexOf('\n', start);
    }
    if (start < text.length) partial.push(text.slice(start));
  }

  function finish(tail) {
    if (tail) partial.push(tail);
    if (partial.length) {
      const last = partial.join('');
      partial = [];
      line(last, 0, last.length, false);
    }
    dispatch();
  }

  function result() {
    for (const acc of toolCalls.values()) {
      if (acc.name === '' && acc.args === '') continue;
      let input = acc.args;
      if (acc.args.trim() !== '') {
        try {
          input = JSON.parse(acc.args);
        } catch {
          // arguments that are not JSON stay text
        }
      }
      emit('tool_call', {
        id: acc.id === null ? null : acc.id,
        name: acc.name !== '' ? acc.name : 'tool',
        input: isSet(input) ? input : null,
        status: 'complete',
      });
    }
    const meta = buildMeta({
      model: info.model,
      route: isSet(info.routeName) ? { name: info.routeName, tier: info.routeTier } : undefined,
      evidence_level: info.evidence,
      engine: info.engine,
      usage: info.usage,
    });
    return { text: replyPieces.join(''), thinking: thinkingPieces.join(''), meta, info };
  }

  return { feed, finish, result };
}

const STREAM_DECODE = { stream: true };

async function readEventStream(body, signal, handlers) {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const frames = createFrameReader(handlers);
  // A stop must end the turn even when the body does not observe the signal itself.
  let stopped = false;
  const onAbort = () => {
    stopped = true;
    reader.cancel().catch(() => {});
  };
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  try {
    for (;;) {
      if (signal && signal.aborted) throw makeAbortError();
      const { done, value } = await reader.read();
      if (done) {
        if (stopped) throw makeAbortError();
        break;
      }
      frames.feed(typeof value === 'string' ? value : decoder.decode(value, STREAM_DECODE));
    }
    frames.finish(decoder.decode());
  } catch (e) {
    reader.cancel().catch(() => {});
    if (isAbortError(e)) throw e;
    if (signal && signal.aborted) throw makeAbortError();
    throw new Error('流式读取中断: ' + errText(e));
  } finally {
    if (signal) signal.removeEventListener('abort', onAbort);
  }
  return frames.result();
}

export async function streamChat(opts) {
  const o = isObj(opts) ? opts : {};
  const model = isSet(o.model) ? o.model : 'PX-1';
  const apiKey = isPresent(o.apiKey) ? toText(o.apiKey).trim() : '';
  const messages = Array.isArray(o.messages) ? o.messages : [];
  const signal = o.signal || undefined;
  const onDelta = fnOrNull(o.onDelta);
  const onDone = fnOrNull(o.onDone);

  if (inDesktopShell()) {
    const full = await chat(messages, { model, apiKey, persona: o.persona });
    const result = { text: full.text, thinking: '', meta: full.meta, info: {} };
    if (onDelta && result.text !== '') onDelta(result.text);
    if (onDone) onDone(result);
    return result;
  }

  const endpoint = isSet(o.endpoint) ? toText(o.endpoint) : apiKey ? '/v1/chat/completions' : '/api/chat';
  const url = /^https?:\/\//.test(endpoint) ? endpoint : SERVICE_BASE + endpoint;
  const headers = { 'Content-Type': 'application/json' };
  if (apiKey) headers.Authorization = 'Bearer ' + apiKey;
  const body = JSON.stringify(mergePersona({ model, messages, stream: true }, o.persona));

  let resp;
  try {
    resp = await globalThis.fetch(url, { method: 'POST', headers, body, signal });
  } catch (e) {
    if (isAbortError(e)) throw e;
    if (signal && signal.aborted) throw makeAbortError();
    throw new Error(`无法连接Pellix服务(${url}): ${errText(e)} — 请确认服务已启动`);
  }

  const status = resp.status;
  if (!(status >= 200 && status <= 299)) {
    let raw = '';
    try {
      raw = await resp.text();
    } catch {
      raw = '';
    }
    throw new Error(humanError({ status, ok: false, body: parseJson(raw), raw }, '流式请求失败'));
  }

  let result;
  if (!resp.body || typeof resp.body.getReader !== 'function') {
    let raw = '';
    try {
      raw = await resp.text();
    } catch {
      raw = '';
    }
    const data = parseJson(raw);
    const text = extractReply(data);
    const info = {};
    collectStreamMeta(data, info);
    result = { text, thinking: '', meta: buildMeta(data), info };
    if (onDelta && text !== '') onDelta(text);
  } else {
    result = await readEventStream(resp.body, signal, {
      onDelta,
      onThinking: fnOrNull(o.onThinking),
      onEvent: fnOrNull(o.onEvent),
    });
  }
  if (onDone) onDone(result);
  return result;
}

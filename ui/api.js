// Service client of the workbench: addresses the Pellix agent service, picks the transport
// (the shell's http_json command or the page's own fetch), streams chat turns and reads every
// answer leniently. Loads unchanged in the browser, in the shell's web view and in Node.

// Value terms: present = neither undefined nor null; set = present and not false, 0, NaN or ''.

import {
  isPresent,
  isSet,
  isObj,
  optionsOf,
  firstSet,
  firstPresent,
  toText,
  parseJson,
} from './service/values.js';
import {
  errText,
  humanError,
  makeAbortError,
  namedAbortError,
  isAbortError,
} from './service/errors.js';
import { SERVICE_BASE, DEFAULT_SERVICE_BASE, ENDPOINTS } from './service/address.js';
import {
  inDesktopShell,
  passthroughOffer,
  hasPassthrough,
  serviceFetch,
  httpJson,
  requestOk,
} from './service/transport.js';

// Service address, redirectable endpoints and the transport of one JSON request.
export { SERVICE_BASE, ENDPOINTS, setServiceBase, setEndpoints } from './service/address.js';
export { inDesktopShell, hasPassthrough, serviceFetch, httpJson } from './service/transport.js';
export { ERROR_HINTS, humanError, errDetail, makeAbortError } from './service/errors.js';

// Model tiers used when the caller names none: a chat turn runs on the free tier; an agent run,
// a cluster's coordinator and its workers each have their own.
export const DEFAULT_MODEL = 'PX-1';
const DEFAULT_AGENT_MODEL = 'PX-4';
const DEFAULT_CLUSTER_MODEL = 'PX-5';
const DEFAULT_WORKER_MODEL = 'PX-3';

export async function fetchHealth(timeoutMs) {
  const res = await httpJson('GET', '/api/health', null, undefined, timeoutMs || 8000);
  if (isObj(res) && res.ok && isPresent(res.body) && res.body.ok === true) return res.body;
  throw new Error(humanError(res, '健康检查失败'));
}

export async function fetchVersion(opts) {
  const o = optionsOf(opts);
  const res = await requestOk(
    'GET',
    o.endpoint || '/api/version',
    null,
    o.timeoutMs || 8000,
    '版本查询失败',
  );
  return isPresent(res.body) ? res.body : {};
}

// Structured events of a chat stream, step plans and approval answers.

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

const FENCE = '```';
const FENCE_TAG = 'json';
const WHITE_RUN = /\s*/y;

// Fenced blocks in order: three backticks, an optional lower-case "json", any white space, then
// the content up to the next three backticks. Each fence is found with one forward scan: a
// pattern that lets the white space and the content compete would try every split of a long
// white run after an unclosed fence, which is quadratic in the run. Once a fence finds no close,
// no later one can, since its content would start later still.
function fencedBlocks(text) {
  const blocks = [];
  let from = 0;
  for (;;) {
    const start = text.indexOf(FENCE, from);
    if (start === -1) break;
    let content = start + FENCE.length;
    if (text.startsWith(FENCE_TAG, content)) content += FENCE_TAG.length;
    WHITE_RUN.lastIndex = content;
    WHITE_RUN.exec(text);
    content = WHITE_RUN.lastIndex;
    const close = text.indexOf(FENCE, content);
    if (close === -1) break;
    from = close + FENCE.length;
    blocks.push({ start, content: text.slice(content, close), end: from });
  }
  return blocks;
}

function withoutBlocks(text, blocks) {
  const kept = [];
  let from = 0;
  for (const b of blocks) {
    kept.push(text.slice(from, b.start));
    from = b.end;
  }
  kept.push(text.slice(from));
  return kept.join('');
}

export function extractPlan(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const blocks = fencedBlocks(text);
  const candidates = [{ whole: true, text: text.trim() }];
  for (const b of blocks) candidates.push({ whole: false, text: b.content.trim() });
  for (const c of candidates) {
    if (!c.text) continue;
    const parsed = parseJson(c.text);
    if (parsed === null) continue;
    const plan = normalizePlan(parsed);
    if (!plan) continue;
    const rest = c.whole ? '' : withoutBlocks(text, blocks).trim();
    return { steps: plan.steps, raw: c.text, rest };
  }
  return null;
}

export async function submitApproval(approvalId, decision, opts) {
  const o = optionsOf(opts);
  const sent = decision === 'deny' ? 'deny' : 'allow';
  const body = { approvalId: isPresent(approvalId) ? toText(approvalId) : null, decision: sent };
  const res = await requestOk(
    'POST',
    o.endpoint || '/api/approve',
    body,
    o.timeoutMs || 15000,
    '审批提交失败',
  );
  return isObj(res.body) ? res.body : { ok: true, decision: sent };
}

// Chat turns: streamed (server-sent events in two dialects) or in one full request.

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

export async function chat(messages, opts) {
  const o = optionsOf(opts);
  const model = isSet(o.model) ? o.model : DEFAULT_MODEL;
  const apiKey = isPresent(o.apiKey) ? toText(o.apiKey).trim() : '';
  const timeout = isSet(o.timeoutMs) ? o.timeoutMs : 300000;
  if (apiKey) {
    const body = mergePersona({ model, messages, stream: false }, o.persona);
    const res = await requestOk(
      'POST',
      '/v1/chat/completions',
      body,
      timeout,
      'v1/chat/completions 调用失败',
      { Authorization: 'Bearer ' + apiKey },
    );
    const text = extractReply(res.body);
    if (!text) throw new Error('v1 响应中没有可显示的回复内容');
    return { text, meta: buildMeta(res.body) };
  }
  const body = mergePersona({ model, messages }, o.persona);
  const res = await requestOk('POST', '/api/chat', body, timeout, '聊天请求失败');
  const text = extractReply(res.body);
  if (!text) throw new Error('响应中没有可显示的回复内容');
  return { text, meta: buildMeta(res.body) };
}

const fnOrNull = (f) => (typeof f === 'function' ? f : null);

// Server-sent event framer: turns text chunks into one {event, data} record per event and never
// looks inside the data. Lines end at LF, one CR before it is dropped; a lone CR ends nothing.
// Only "data:" and "event:" lines count; an empty line ends the event. A line that spans chunks
// is kept as a list of parts and joined once, so the work stays linear in the stream.

const LF = 10;
const CR = 13;
const LINE_END = String.fromCharCode(LF);
const SPACE = 32;
const LOWER_D = 100;
const LOWER_E = 101;
const DEFAULT_EVENT = 'message';

// Value of a field line text[start, end) whose name and colon take nameLength characters.
function fieldValue(text, start, end, nameLength) {
  let p = start + nameLength;
  if (p < end && text.charCodeAt(p) === SPACE) p++;
  return text.slice(p, end);
}

export function createEventFramer(onRecord) {
  // Data lines of the current event: the first one alone, any further ones in a list.
  let data = null;
  let moreData = null;
  let event = DEFAULT_EVENT;
  let partial = [];

  // An event without data lines gives no record, but its name ends with it.
  function dispatch() {
    const name = event;
    event = DEFAULT_EVENT;
    if (data === null) return;
    const record = {
      event: name,
      data: moreData === null ? data : data + '\n' + moreData.join('\n'),
    };
    data = null;
    moreData = null;
    onRecord(record);
  }

  function addData(value) {
    if (data === null) data = value;
    else if (moreData === null) moreData = [value];
    else moreData.push(value);
  }

  // The line is text[start, end), its LF and any CR already excluded.
  function line(text, start, end) {
    if (end === start) {
      dispatch();
      return;
    }
    const first = text.charCodeAt(start);
    if (first === LOWER_D && text.startsWith('data:', start)) {
      addData(fieldValue(text, start, end, 5));
    } else if (first === LOWER_E && text.startsWith('event:', start)) {
      event = fieldValue(text, start, end, 6);
    }
  }

  function lineBefore(text, start, nl) {
    line(text, start, nl > start && text.charCodeAt(nl - 1) === CR ? nl - 1 : nl);
  }

  function feed(text) {
    let nl = text.indexOf(LINE_END);
    if (nl === -1) {
      if (text !== '') partial.push(text);
      return;
    }
    let start = 0;
    if (partial.length) {
      partial.push(text.slice(0, nl));
      const joined = partial.join('');
      partial = [];
      lineBefore(joined, 0, joined.length);
      start = nl + 1;
      nl = text.indexOf(LINE_END, start);
    }
    while (nl !== -1) {
      lineBefore(text, start, nl);
      start = nl + 1;
      nl = text.indexOf(LINE_END, start);
    }
    if (start < text.length) partial.push(text.slice(start));
  }

  // The end of the stream: the rest is one last line (its CR kept), then the pending event.
  function finish() {
    if (partial.length) {
      const last = partial.join('');
      partial = [];
      line(last, 0, last.length);
    }
    dispatch();
  }

  return { feed, finish };
}

// One turn's reader: gives the data of each event its meaning in either chat dialect, hands
// pieces and structured events to the caller at once, and holds the whole reply for the end.
function createTurnReader(handlers) {
  const { onDelta, onThinking, onEvent } = handlers;
  const replyPieces = [];
  const thinkingPieces = [];
  const info = { usage: null };
  const toolCalls = new Map();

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

  function addToolCallPiece(tc) {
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

  function consumeOpenAI(frame) {
    const c0 = frame.choices[0];
    if (isObj(c0)) {
      const delta = c0.delta;
      if (isObj(delta)) {
        if (typeof delta.reasoning_content === 'string') takeThinking(delta.reasoning_content);
        else if (typeof delta.reasoning === 'string') takeThinking(delta.reasoning);
        if (typeof delta.content === 'string') takeReply(delta.content);
        if (Array.isArray(delta.tool_calls)) {
          for (const tc of delta.tool_calls) if (isObj(tc)) addToolCallPiece(tc);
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
    if (isObj(cf) && (isPresent(cf.id) || isPresent(cf.title)))
      emit('confirm', approvalRequest(cf));
    const ctx = firstSet(frame, ['context', 'context_usage']);
    if (ctx !== undefined) emit('context', normalizeContext(ctx));
    collectStreamMeta(frame, info);
  }

  // "[DONE]", text that is not JSON and values that are not objects carry nothing.
  function take(record) {
    const payload = record.data;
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

  // OpenAI tool calls arrive in pieces and are handed on once the body has ended.
  function emitAssembledToolCalls() {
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
        id: acc.id,
        name: acc.name !== '' ? acc.name : 'tool',
        input: isSet(input) ? input : null,
        status: 'complete',
      });
    }
  }

  function result() {
    emitAssembledToolCalls();
    const meta = buildMeta({
      model: info.model,
      route: isSet(info.routeName) ? { name: info.routeName, tier: info.routeTier } : undefined,
      evidence_level: info.evidence,
      engine: info.engine,
      usage: info.usage,
    });
    return { text: replyPieces.join(''), thinking: thinkingPieces.join(''), meta, info };
  }

  return { take, result };
}

function approvalRequest(cf) {
  let message = '';
  if (typeof cf.message === 'string') message = cf.message;
  else if (typeof cf.text === 'string') message = cf.text;
  return {
    id: isPresent(cf.id) ? toText(cf.id) : null,
    title: typeof cf.title === 'string' ? cf.title : '需要确认',
    message,
    payload: cf,
  };
}

// A whole body as text. A stop while it is read is the stop, whatever the platform calls the
// failure it reads with (an abort reason of another name included).
async function readWholeBody(resp, signal) {
  try {
    return await resp.text();
  } catch (e) {
    if (isAbortError(e)) throw e;
    if (signal && signal.aborted) throw makeAbortError();
    throw e;
  }
}

const STREAM_DECODE = { stream: true };

// Reading gives way to the screen. Pieces can come faster than the web view draws them, and a
// body whose bytes are already buffered resolves read after read without ever leaving the
// current task, so neither a frame nor a click would get through until the body ends. The
// reader therefore works in slices of about SLICE_MS, framing the text SLICE_CHARS at a time
// between looks at the clock, and lets a frame be drawn after each slice; the rest of the body
// waits in the network buffers meanwhile. A frame that does not come within FRAME_WAIT_MS (a
// hidden or stalled window draws none) does not hold the stream up any longer.
const SLICE_MS = 6;
const SLICE_CHARS = 8192;
const FRAME_WAIT_MS = 100;
// A read that took longer than this waited for the network, so other work had its turn.
const IDLE_READ_MS = 1;

const clock = () => globalThis.performance.now();

const drawsFrames = () =>
  typeof requestAnimationFrame === 'function' &&
  typeof document !== 'undefined' &&
  document.visibilityState !== 'hidden';

// Runs `fn` in a task of its own, after whatever the event loop has due (a frame included).
// Message tasks are not throttled in hidden windows, unlike timers.
function inNextTask(fn) {
  if (typeof MessageChannel === 'function' && typeof document !== 'undefined') {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      fn();
    };
    channel.port2.postMessage(null);
  } else setTimeout(fn, 0);
}

// Resolves once the next frame has been drawn, or at once on a stop.
function frameDrawn(signal) {
  return new Promise((resolve) => {
    let settled = false;
    let frame = 0;
    let timer = 0;
    const settle = () => {
      if (settled) return;
      settled = true;
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', settle);
      resolve();
    };
    if (signal) signal.addEventListener('abort', settle, { once: true });
    if (!drawsFrames()) {
      inNextTask(settle);
      return;
    }
    frame = requestAnimationFrame(() => {
      frame = 0;
      inNextTask(settle);
    });
    timer = setTimeout(settle, FRAME_WAIT_MS);
  });
}

// Body bytes are decoded, framed into events, and each event is read as a frame of the turn.
async function readEventStream(body, signal, handlers) {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const turn = createTurnReader(handlers);
  const frames = createEventFramer(turn.take);
  // A stop must end the turn even when the body does not observe the signal itself.
  let stopped = false;
  const onAbort = () => {
    stopped = true;
    reader.cancel().catch(() => {});
  };
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  let sliceStart = clock();
  const checkStop = () => {
    if (signal && signal.aborted) throw makeAbortError();
  };
  const giveWayWhenDue = async () => {
    if (clock() - sliceStart < SLICE_MS) return;
    await frameDrawn(signal);
    sliceStart = clock();
    checkStop();
  };
  const feed = async (text) => {
    for (let at = 0; at < text.length; at += SLICE_CHARS) {
      if (at > 0) await giveWayWhenDue();
      checkStop();
      frames.feed(text.slice(at, at + SLICE_CHARS));
    }
  };
  try {
    for (;;) {
      checkStop();
      await giveWayWhenDue();
      const asked = clock();
      const { done, value } = await reader.read();
      if (done) {
        if (stopped) throw makeAbortError();
        break;
      }
      const answered = clock();
      if (answered - asked > IDLE_READ_MS) sliceStart = answered;
      await feed(typeof value === 'string' ? value : decoder.decode(value, STREAM_DECODE));
    }
    await feed(decoder.decode());
    checkStop();
    frames.finish();
  } catch (e) {
    reader.cancel().catch(() => {});
    if (isAbortError(e)) throw e;
    if (signal && signal.aborted) throw makeAbortError();
    throw new Error('流式读取中断: ' + errText(e));
  } finally {
    if (signal) signal.removeEventListener('abort', onAbort);
  }
  return turn.result();
}

export async function streamChat(opts) {
  const o = optionsOf(opts);
  const model = isSet(o.model) ? o.model : DEFAULT_MODEL;
  const apiKey = isPresent(o.apiKey) ? toText(o.apiKey).trim() : '';
  const messages = Array.isArray(o.messages) ? o.messages : [];
  const signal = o.signal || undefined;
  const onDelta = fnOrNull(o.onDelta);
  const onDone = fnOrNull(o.onDone);

  // A shell without the passthrough cannot stream: the turn is one full request.
  if (inDesktopShell() && !hasPassthrough()) {
    const full = await chat(messages, { model, apiKey, persona: o.persona });
    const result = { text: full.text, thinking: '', meta: full.meta, info: {} };
    if (onDelta && result.text !== '') onDelta(result.text);
    if (onDone) onDone(result);
    return result;
  }

  const endpoint = isSet(o.endpoint)
    ? toText(o.endpoint)
    : apiKey
      ? '/v1/chat/completions'
      : '/api/chat';
  const url = /^https?:\/\//.test(endpoint) ? endpoint : SERVICE_BASE + endpoint;
  const headers = { 'Content-Type': 'application/json' };
  if (apiKey) headers.Authorization = 'Bearer ' + apiKey;
  const body = JSON.stringify(mergePersona({ model, messages, stream: true }, o.persona));

  let resp;
  try {
    resp = await serviceFetch(url, { method: 'POST', headers, body, signal });
  } catch (e) {
    if (isAbortError(e)) throw e;
    if (signal && signal.aborted) throw makeAbortError();
    throw new Error(`无法连接Pellix服务(${url}): ${errText(e)} — 请确认服务已启动`);
  }

  const status = resp.status;
  if (!(status >= 200 && status <= 299)) {
    // A body that cannot be read leaves the status alone to tell the failure.
    let raw = '';
    try {
      raw = await readWholeBody(resp, signal);
    } catch (e) {
      if (isAbortError(e)) throw e;
    }
    throw new Error(humanError({ status, ok: false, body: parseJson(raw), raw }, '流式请求失败'));
  }

  let result;
  if (!resp.body || typeof resp.body.getReader !== 'function') {
    let raw;
    try {
      raw = await readWholeBody(resp, signal);
    } catch (e) {
      if (isAbortError(e)) throw e;
      throw new Error('流式读取中断: ' + errText(e));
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

// Personas and the department tree, with built-in fallbacks for the selector.

export const FALLBACK_PERSONAS = [
  { id: 'normal', name: '普通人', specialtyId: 'general' },
  { id: 'doctor', name: '医生', specialtyId: 'medicine' },
  { id: 'nurse', name: '护士', specialtyId: 'nursing' },
  { id: 'pharmacist', name: '药剂师', specialtyId: 'pharmacy' },
  { id: 'family', name: '患者家属', specialtyId: 'family' },
  { id: 'student', name: '医学生', specialtyId: 'student' },
];

const dept = (id, name, subs) => ({
  id,
  name,
  subs: subs.map(([sid, sname]) => ({ id: sid, name: sname })),
});

export const FALLBACK_DEPT_TREE = [
  dept('internal', '内科', [
    ['resp', '呼吸内科'],
    ['cardio', '心血管内科'],
    ['neuro', '神经内科'],
    ['gi', '消化内科'],
  ]),
  dept('surgery', '外科', [
    ['gen-surg', '普外科'],
    ['ortho', '骨科'],
    ['neuro-surg', '神经外科'],
    ['cardio-surg', '心胸外科'],
  ]),
  dept('gyn', '妇产科', [
    ['ob', '产科'],
    ['gyn-onc', '妇科肿瘤'],
  ]),
  dept('ped', '儿科', [
    ['neo', '新生儿科'],
    ['ped-resp', '小儿呼吸科'],
  ]),
  dept('ent', '耳鼻喉科', []),
  dept('oph', '眼科', []),
  dept('derm', '皮肤科', []),
  dept('psych', '精神心理科', [
    ['mood', '抑郁焦虑门诊'],
    ['sleep', '睡眠障碍门诊'],
  ]),
  dept('rehab', '康复医学科', []),
  dept('tcm', '中医科', [
    ['tcm-int', '中医内科'],
    ['tcm-acu', '针灸科'],
  ]),
];

function pickList(data, keys) {
  if (Array.isArray(data)) return data;
  if (!isObj(data)) return null;
  for (const k of keys) if (Array.isArray(data[k])) return data[k];
  return null;
}

function normalizeNamedItems(list, idKeys) {
  const out = [];
  for (const item of list) {
    if (typeof item === 'string') {
      out.push({ id: item, name: item });
      continue;
    }
    if (!isObj(item)) continue;
    const sid = firstSet(item, idKeys);
    const sname = firstSet(item, ['name', 'label', 'title']) ?? sid;
    if (isSet(sid) && isSet(sname)) out.push({ id: toText(sid), name: toText(sname) });
  }
  return out;
}

export function normalizePersonas(data) {
  const raw = pickList(data, ['personas', 'data', 'items', 'roles']);
  if (!raw) return [];
  const seen = new Set();
  const out = [];
  for (let entry of raw) {
    if (typeof entry === 'string') entry = { id: entry, name: entry };
    if (!isObj(entry)) continue;
    const id = firstSet(entry, ['id', 'personaId', 'key', 'value', 'specialtyId']);
    const name = firstSet(entry, ['name', 'label', 'title', 'personaName']) ?? id;
    if (!isSet(id) || !isSet(name) || seen.has(id)) continue;
    seen.add(id);
    const persona = {
      id: toText(id),
      name: toText(name),
      specialtyId: firstSet(entry, ['specialtyId', 'specialty', 'specialty_id']) ?? toText(id),
    };
    if (Array.isArray(entry.specialties) && entry.specialties.length > 0) {
      persona.specialties = normalizeNamedItems(entry.specialties, ['id', 'specialtyId', 'name']);
    }
    out.push(persona);
  }
  return out;
}

export function normalizeDeptTree(data) {
  const raw = pickList(data, ['depts', 'departments', 'groups', 'data', 'items']);
  if (!raw) return [];
  const seen = new Set();
  const out = [];
  for (let entry of raw) {
    if (typeof entry === 'string') entry = { id: entry, name: entry };
    if (!isObj(entry)) continue;
    const id = firstSet(entry, ['id', 'deptId', 'key', 'value']);
    const name = firstSet(entry, ['name', 'label', 'title']) ?? id;
    if (!isSet(id) || !isSet(name) || seen.has(id)) continue;
    seen.add(id);
    const src = firstSet(entry, ['subs', 'subSpecialties', 'subspecialties', 'sub', 'children']);
    const subs = Array.isArray(src)
      ? normalizeNamedItems(src, ['id', 'subId', 'key', 'value', 'name'])
      : [];
    out.push({ id: toText(id), name: toText(name), subs });
  }
  return out;
}

// Both lists: GET on the (overridable) endpoint, a non-empty normalised list or an error.
async function fetchList(opts, endpoint, normalize, failText, emptyText) {
  const o = optionsOf(opts);
  const res = await requestOk('GET', o.endpoint || endpoint, null, o.timeoutMs || 15000, failText);
  const list = normalize(res.body);
  if (!list.length) throw new Error(emptyText);
  return list;
}

export function fetchPersonas(opts) {
  return fetchList(
    opts,
    ENDPOINTS.personas,
    normalizePersonas,
    '获取角色列表失败',
    '角色列表响应格式异常(未解析到有效角色)',
  );
}

export function fetchDeptTree(opts) {
  return fetchList(
    opts,
    ENDPOINTS.deptTree,
    normalizeDeptTree,
    '获取科室树失败',
    '科室树响应格式异常(未解析到有效科室)',
  );
}

// Agent and cluster runs: always sent by the page itself (serviceFetch), with the caller's
// signal, because the shell's command cannot carry an abort.

const trimSlashes = (base) => toText(base).replace(/\/+$/, '');

async function readJsonObject(resp) {
  const data = parseJson(await resp.text());
  return isObj(data) ? data : {};
}

async function postRun(base, path, body, persona, apiKey, signal) {
  if (isSet(persona) && isObj(persona)) Object.assign(body, persona);
  const headers = { 'Content-Type': 'application/json' };
  if (isSet(apiKey)) headers.Authorization = 'Bearer ' + apiKey;
  const resp = await serviceFetch(trimSlashes(base) + path, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal,
  });
  const data = await readJsonObject(resp);
  if (!(resp.status >= 200 && resp.status <= 299)) {
    const msg = firstSet(data, ['message', 'error']);
    throw new Error(msg !== undefined ? toText(msg) : 'HTTP ' + resp.status);
  }
  return data;
}

// Only absent options take their defaults here: an explicit 0 or null is sent as it is.
export async function runAgentMode(opts) {
  const {
    endpoint = DEFAULT_SERVICE_BASE,
    model = DEFAULT_AGENT_MODEL,
    messages = [],
    apiKey = '',
    persona = null,
    maxTurns = 8,
    signal,
  } = optionsOf(opts);
  return postRun(
    endpoint,
    '/api/agent/run',
    { model, messages, maxTurns },
    persona,
    apiKey,
    signal,
  );
}

export async function runAgentCluster(opts) {
  const {
    endpoint = DEFAULT_SERVICE_BASE,
    model = DEFAULT_CLUSTER_MODEL,
    messages = [],
    apiKey = '',
    persona = null,
    maxWorkers = 3,
    workerMaxTurns = 4,
    workerModel = DEFAULT_WORKER_MODEL,
    signal,
  } = optionsOf(opts);
  const body = { model, messages, maxWorkers, workerMaxTurns, workerModel };
  return postRun(endpoint, '/api/agent/cluster/run', body, persona, apiKey, signal);
}

export async function fetchAgentModes(opts) {
  const { endpoint = DEFAULT_SERVICE_BASE, signal } = optionsOf(opts);
  const resp = await serviceFetch(trimSlashes(endpoint) + '/api/agent/modes', {
    method: 'GET',
    signal,
  });
  const data = await readJsonObject(resp);
  if (!(resp.status >= 200 && resp.status <= 299)) {
    throw new Error(isSet(data.error) ? toText(data.error) : 'HTTP ' + resp.status);
  }
  return data;
}

// Media and speech endpoints.

export function voiceSupported() {
  try {
    return (
      typeof navigator !== 'undefined' &&
      !!navigator &&
      typeof MediaRecorder !== 'undefined' &&
      isObj(navigator.mediaDevices) &&
      typeof navigator.mediaDevices.getUserMedia === 'function'
    );
  } catch {
    return false;
  }
}

function originOf(address) {
  try {
    return new URL(address).origin;
  } catch {
    return null;
  }
}

// The page's origin is not the service (in the shell it is the page scheme), so service paths
// need the service base in front. Inside the app the service's own media are loaded through the
// passthrough (a network service's plain-http address would be blocked there); addresses of
// other hosts stay as they are and load as the web view allows.
function mediaRoute(address) {
  const s = toText(address);
  if (s.startsWith('data:')) return { url: s, through: false };
  const absolute = s.startsWith('http://') || s.startsWith('https://');
  const full = absolute ? s : SERVICE_BASE + (s.startsWith('/') ? s : '/' + s);
  const through = passthroughOffer();
  if (!through || (absolute && originOf(s) !== originOf(SERVICE_BASE))) {
    return { url: full, through: false };
  }
  return { url: through(full), through: true };
}

export function absoluteMediaUrl(address) {
  if (!isPresent(address) || address === '') return address;
  return mediaRoute(address).url;
}

// For audio and video elements: the web view's media player loads only http(s), blob and data
// addresses, never the shell's own scheme, so media behind the passthrough are read whole and
// handed over as an object address (the caller revokes it once the player lets it go).
export async function playableMediaUrl(address) {
  const route = mediaRoute(address);
  if (!route.through) return route.url;
  const resp = await globalThis.fetch(route.url);
  if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
  return URL.createObjectURL(await resp.blob());
}

export async function transcribeAudio(base64, opts) {
  const o = optionsOf(opts);
  const body = { audio_base64: base64 };
  if (isSet(o.format)) body.format = o.format;
  const path = o.endpoint || ENDPOINTS.voiceTranscribe;
  const res = await requestOk('POST', path, body, o.timeoutMs || 60000, '语音转写请求失败');
  const b = res.body;
  if (!isObj(b) || b.ok !== true || typeof b.text !== 'string' || b.text === '') {
    throw new Error('语音转写响应缺少文本(需 {ok:true, text:string})');
  }
  return { text: b.text, raw: b };
}

export async function ttsAudio(text, opts) {
  const o = optionsOf(opts);
  const body = { text: toText(text ?? '').slice(0, 2000) };
  const path = o.endpoint || '/api/voice/tts';
  const res = await requestOk('POST', path, body, o.timeoutMs || 60000, '语音合成失败');
  const b = res.body;
  if (!isObj(b) || !isSet(b.url)) throw new Error('语音合成响应缺少音频地址');
  return { url: b.url, raw: b };
}

export async function analyzeImage(imageDataUrl, opts) {
  const o = optionsOf(opts);
  const body = { image: toText(imageDataUrl) };
  if (isSet(o.mime)) body.mime = toText(o.mime);
  if (isSet(o.prompt)) body.prompt = toText(o.prompt);
  const path = o.endpoint || '/api/vision/analyze';
  const res = await requestOk('POST', path, body, o.timeoutMs || 60000, '图片分析请求失败');
  const b = isObj(res.body) ? res.body : {};
  if (b.ok === false)
    throw new Error('图片分析失败: ' + (isSet(b.error) ? toText(b.error) : '未知错误'));
  const text = firstSet(b, ['text', 'description', 'result', 'analysis', 'content', 'message']);
  if (typeof text !== 'string' || text.trim() === '') {
    throw new Error('图片分析响应缺少文本(需 {ok, text|description})');
  }
  return { text: text.trim(), raw: b };
}

const BARE_BASE64 = /^[A-Za-z0-9+/=]+$/;

function acceptImage(v) {
  if (typeof v !== 'string' || v === '') return null;
  if (v.startsWith('data:image/')) return v;
  if (v.startsWith('http://') || v.startsWith('https://')) return v;
  if (v.length > 64 && BARE_BASE64.test(v)) return 'data:image/png;base64,' + v;
  // A path on the service (its finished media live under "/files/out/"), loaded through
  // absoluteMediaUrl. Checked after bare base64, which may begin with "/" too (JPEG's "/9j/").
  if (v.startsWith('/') && !v.startsWith('//')) return v;
  return null;
}

export function pickImages(data) {
  const out = [];
  if (!isObj(data)) return out;
  const add = (v) => {
    const img = acceptImage(v);
    if (img !== null) out.push(img);
  };
  const fromList = (list, keys) => {
    if (!Array.isArray(list)) return;
    for (const item of list) {
      if (typeof item === 'string') add(item);
      else if (isObj(item)) add(firstSet(item, keys));
    }
  };
  fromList(data.images, ['dataUrl', 'data_url', 'url', 'b64_json', 'base64', 'image', 'path']);
  fromList(data.data, ['url', 'b64_json', 'dataUrl', 'image']);
  fromList(data.output, ['url', 'image', 'b64_json', 'dataUrl']);
  add(firstSet(data, ['image', 'image_url', 'imageUrl', 'url', 'b64_json', 'base64', 'dataUrl']));
  return out;
}

export async function generateImage(prompt, opts) {
  const o = optionsOf(opts);
  const p = toText(prompt ?? '').trim();
  if (!p) throw new Error('生成图片需要提示词(prompt)');
  const body = { prompt: p };
  if (isSet(o.model)) body.model = toText(o.model);
  const path = o.endpoint || '/api/images/generate';
  const res = await requestOk('POST', path, body, o.timeoutMs || 120000, '图片生成请求失败');
  const images = pickImages(res.body);
  if (!images.length) throw new Error('图片生成响应缺少图片数据(需 {ok, images:[...]})');
  return { images, raw: res.body };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const orDefault = (v, d) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : d);

export async function generateVideo(prompt, opts) {
  const o = optionsOf(opts);
  const p = toText(prompt ?? '').trim();
  if (!p) throw new Error('生成视频需要提示词(prompt)');
  const body = { prompt: p };
  if (isSet(o.model)) body.model = toText(o.model);
  const path = o.endpoint || '/api/video/generate';
  const pollMs = orDefault(o.pollMs, 15000);
  const maxWaitMs = orDefault(o.maxWaitMs, 2400000);
  const signal = o.signal;

  const res = await requestOk('POST', path, body, 30000, '视频生成请求失败');
  const d = isPresent(res.body) ? res.body : {};
  if (isSet(d.ready) && isSet(d.url)) return { url: d.url, raw: d };
  if (!isSet(d.taskId)) {
    const why = isSet(d.message) ? toText(d.message) : toText(JSON.stringify(d)).slice(0, 120);
    throw new Error('视频任务提交失败(缺少 taskId): ' + why);
  }
  const taskId = d.taskId;
  if (typeof o.onTask === 'function') o.onTask(taskId);

  const deadline = Date.now() + maxWaitMs;
  const statusPath = path + '?id=' + encodeURIComponent(toText(taskId));
  while (Date.now() < deadline) {
    if (signal && signal.aborted) throw namedAbortError('已取消');
    await sleep(pollMs);
    const r = await requestOk('GET', statusPath, null, 30000, '视频状态查询失败');
    const s = isPresent(r.body) ? r.body : {};
    if (isSet(s.ready) && isSet(s.url)) return { url: s.url, raw: s };
    if (isSet(s.error)) throw new Error(toText(isSet(s.message) ? s.message : s.error));
    if (s.status === 'cancelled') throw namedAbortError('已取消');
    if (typeof o.onProgress === 'function')
      o.onProgress(isPresent(s.percent) ? s.percent : null, s.status);
  }
  throw new Error('视频生成超时(>40 分钟)。稍后输入同样提示词重试即可复用已完成的结果。');
}

export async function cancelVideoTask(taskId, opts) {
  const o = optionsOf(opts);
  const body = { key: isSet(taskId) ? toText(taskId) : '' };
  const path = o.endpoint || '/api/video/cancel';
  const res = await requestOk('POST', path, body, o.timeoutMs || 10000, '取消失败');
  return isPresent(res.body) ? res.body : {};
}

// Helpers the workspace shares with the service client.

export { errText } from './service/errors.js';
export { isPresent, isSet } from './service/values.js';
export { SERVICE_BASE_KEY } from './service/address.js';

// Tokens of a reply's usage record: `total_tokens` when present, else prompt plus completion.
export function tokenCount(usage) {
  if (!isObj(usage)) return 0;
  const n = isPresent(usage.total_tokens)
    ? Number(usage.total_tokens)
    : Number(usage.prompt_tokens ?? 0) + Number(usage.completion_tokens ?? 0);
  return Number.isFinite(n) ? n : 0;
}

// The update check's reading of GET /api/version: the answer when its body is a JSON object, else
// null, so that an unreadable answer (an HTML page, text that is not JSON) is not taken for one
// that names no version. A failed answer throws as fetchVersion's does.
export async function fetchVersionRecord(timeoutMs) {
  const res = await httpJson('GET', '/api/version', null, undefined, timeoutMs || 8000);
  if (!res || !res.ok) throw new Error(humanError(res, '版本查询失败'));
  return isObj(res.body) && !Array.isArray(res.body) ? res.body : null;
}

// The service's session store. These requests are sent by the page itself (serviceFetch), inside
// the shell too, so a caller's abort signal reaches them; the time limit covers the head, as for
// httpJson.
const SESSIONS_PATH = '/api/sessions';
const SESSION_TIMEOUT_MS = 15000;

async function sessionRequest(method, query, body, opts, failText) {
  const o = isObj(opts) ? opts : {};
  const url = SERVICE_BASE + SESSIONS_PATH + query;
  const ctrl = new AbortController();
  const abort = () => ctrl.abort();
  const timer = setTimeout(abort, o.timeoutMs || SESSION_TIMEOUT_MS);
  const signal = o.signal;
  if (signal?.aborted) abort();
  else signal?.addEventListener('abort', abort);
  let resp;
  try {
    const init = { method, signal: ctrl.signal };
    if (isPresent(body)) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    resp = await serviceFetch(url, init);
  } catch (e) {
    signal?.removeEventListener('abort', abort);
    if (signal?.aborted) throw makeAbortError();
    throw new Error(`无法连接Pellix服务(${url}): ${errText(e)} — 请确认服务已启动`);
  } finally {
    clearTimeout(timer);
  }
  let raw;
  try {
    raw = await resp.text();
  } finally {
    signal?.removeEventListener('abort', abort);
  }
  const res = { status: resp.status, ok: resp.ok, body: parseJson(raw), raw };
  if (!res.ok) throw new Error(humanError(res, failText));
  return res.body;
}

// Keeps one session {id, title, model, messages} at the service.
export function postSession(record, opts) {
  return sessionRequest('POST', '', record, opts, '会话保存失败');
}

// The service's list answer {sessions: [{id, title, updated}]}, or null when unreadable.
export function fetchSessionList(opts) {
  return sessionRequest('GET', '', null, opts, '会话列表读取失败');
}

// One session's answer {session: {id, title, updated, messages}}, or null when unreadable.
export function fetchSession(id, opts) {
  return sessionRequest('GET', '?id=' + encodeURIComponent(toText(id)), null, opts, '会话读取失败');
}

// The service's talent pool, straight from the page like the session store, with the caller's
// abort signal and no time limit; the answer is read as JSON whatever its status.
export async function fetchTalents(opts) {
  const { signal } = optionsOf(opts);
  const resp = await serviceFetch(SERVICE_BASE + '/api/agent/talents', {
    method: 'GET',
    signal,
  });
  return resp.json();
}

// Task tree service calls.

export async function fetchTree(timeoutMs) {
  const res = await requestOk('GET', '/api/tree', null, timeoutMs || 15000, '获取任务树失败');
  if (!isObj(res.body) || !isObj(res.body.nodes)) throw new Error('任务树响应格式异常(缺少 nodes)');
  return res.body;
}

export function buildTaskTree(tree) {
  const nodes = isObj(tree) && isObj(tree.nodes) ? tree.nodes : {};
  const ids = Object.keys(nodes);
  const childrenMap = new Map();
  for (const id of ids) childrenMap.set(id, []);
  const orphans = [];
  for (const id of ids) {
    const node = nodes[id];
    const pid = isObj(node) ? node.parentId : undefined;
    if (!isSet(pid)) continue;
    const key = toText(pid);
    if (childrenMap.has(key)) childrenMap.get(key).push(id);
    else orphans.push(id);
  }
  const createdKey = (id) => {
    const node = nodes[id];
    return isObj(node) && isPresent(node.createdAt) ? toText(node.createdAt) : '';
  };
  for (const list of childrenMap.values()) {
    if (list.length > 1) list.sort((a, b) => createdKey(a).localeCompare(createdKey(b)));
  }
  const rootId =
    isObj(tree) && isSet(tree.rootId) && childrenMap.has(toText(tree.rootId)) ? tree.rootId : null;
  return { rootId, nodes, childrenMap, orphans };
}

export async function runTask(taskText, timeoutMs) {
  const body = { task: taskText };
  const res = await requestOk('POST', '/api/task/run', body, timeoutMs || 60000, '创建任务失败');
  if (!isObj(res.body)) throw new Error('创建任务响应格式异常');
  return res.body;
}

export async function fetchTask(taskId, timeoutMs) {
  const path = '/api/task/' + encodeURIComponent(toText(taskId));
  const res = await requestOk('GET', path, null, timeoutMs || 10000, '获取任务详情失败');
  if (!isObj(res.body)) throw new Error('任务详情响应格式异常');
  return res.body;
}

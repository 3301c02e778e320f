// Chat turns: streamed (server-sent events in two dialects, read at the screen's pace) or in one
// full request.

import { isObj, isPresent, isSet, optionsOf, toText, parseJson, deepFreeze } from './values.js';
import { errText, humanError, makeAbortError, isAbortError } from './errors.js';
import { SERVICE_BASE } from './address.js';
import { inDesktopShell, hasPassthrough, serviceFetch, requestOk } from './transport.js';
import { createEventFramer } from './framer.js';
import { createTurnReader } from './turn-reader.js';
import { extractReply, buildMeta, collectStreamMeta } from './reply.js';

// Model tier used when the caller names none: a chat turn runs on the free tier.
export const DEFAULT_MODEL = 'PX-1';

export const PERSONA_FIELDS = deepFreeze(['personaId', 'specialtyId', 'deptId', 'subId']);

export function mergePersona(payload, persona) {
  if (!isObj(persona) || !isObj(payload)) return payload;
  for (const f of PERSONA_FIELDS) {
    const v = persona[f];
    if (isPresent(v) && v !== '') payload[f] = v;
  }
  return payload;
}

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
  // Asking for an event stream also gives the answer the shell's cap for one, whatever type the
  // service gives it.
  const headers = { 'Content-Type': 'application/json', Accept: 'text/event-stream' };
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

// The service's session store. These requests are sent by the page itself (serviceFetch), inside
// the shell too, so a caller's abort signal reaches them; the time limit covers the head, as for
// httpJson.

import { isObj, isPresent, toText, parseJson } from './values.js';
import { errText, humanError, makeAbortError } from './errors.js';
import { SERVICE_BASE } from './address.js';
import { serviceFetch } from './transport.js';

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

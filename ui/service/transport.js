// The transport of one request: the request function and bridge in force (setTransport), the
// shell's passthrough offer, serviceFetch for what the page sends itself, httpJson for one JSON
// request and requestOk for a wrapper's.

import { isObj, isPresent, parseJson } from './values.js';
import { errText, humanError } from './errors.js';
import { SERVICE_BASE } from './address.js';

// The transport in force: the page's own request function and the shell's bridge object, read
// afresh at each request, unless one was installed (the demo service installs its router with no
// bridge, so every request of the page lands in it).
let installed = null;

export function setTransport({ fetch, bridge }) {
  installed = { fetch, bridge };
}

function bridgeObject() {
  if (installed) return installed.bridge;
  return typeof window === 'undefined' || !window ? undefined : window.__PELLIX__;
}

// The request function in force.
export function transportFetch(url, init) {
  return installed ? installed.fetch(url, init) : globalThis.fetch(url, init);
}

// Never cached: the demo service's wrapped calls hide the bridge while they run.
export function inDesktopShell() {
  try {
    const bridge = bridgeObject();
    return isObj(bridge) && isObj(bridge.core) && typeof bridge.core.invoke === 'function';
  } catch {
    return false;
  }
}

// The shell's passthrough offer: a function that maps a service address to the page address
// reaching it through the shell, or null where none is offered (a browser, demo mode, a shell
// without it). Never cached, like inDesktopShell.
export function passthroughOffer() {
  try {
    const bridge = bridgeObject();
    return isObj(bridge) && typeof bridge.passthrough === 'function' ? bridge.passthrough : null;
  } catch {
    return null;
  }
}

// A command of the shell's own (not the service's), for the page in the app: its answer, or a
// failure with the shell's text. Outside the app, and in demo mode, there is no shell to ask.
export async function shellCommand(cmd, args) {
  if (!inDesktopShell()) throw new Error('不在桌面壳内运行');
  try {
    return await bridgeObject().core.invoke(cmd, args);
  } catch (e) {
    throw new Error(errText(e));
  }
}

export function hasPassthrough() {
  return passthroughOffer() !== null;
}

// Marks the passthrough's own answer when it could not carry a request (a refused address, no
// connection); its body is the shell's text.
const PASSTHROUGH_FAILURE_HEADER = 'X-Pellix-Passthrough-Error';

// Every request the page sends to the service itself goes through here. Inside the app the web
// view would refuse it (another origin without cross-origin answers, or plain http on the local
// network from a secure page), so it goes to the shell's passthrough, which streams the answer
// back and closes the connection when the signal aborts; elsewhere it goes straight out.
export async function serviceFetch(url, init) {
  const through = passthroughOffer();
  if (!through) return transportFetch(url, init);
  return passthroughAnswer(await transportFetch(through(url), init));
}

// An answer that came through the passthrough, or the failure it reports: thrown like a request
// that could not be sent, with the shell's text as the reason.
export async function passthroughAnswer(resp) {
  if (resp.headers.get(PASSTHROUGH_FAILURE_HEADER) === null) return resp;
  throw new TypeError(await resp.text());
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
      return await bridgeObject().core.invoke('http_json', {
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
    resp = await serviceFetch(url, init);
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

// One wrapper request: resolves with the result of a 2xx answer; any other answer fails with the
// wrapper's fallback text worded by humanError.
export async function requestOk(method, path, body, timeoutMs, fallback, headers) {
  const res = await httpJson(method, path, body, headers, timeoutMs);
  if (!res || !res.ok) throw new Error(humanError(res, fallback));
  return res;
}

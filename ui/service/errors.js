// Error wording: the text of a thrown value, a failed answer worded for people (ERROR_HINTS by
// the service's error code) and the stop error of every stopped request.

import { isObj, isPresent, toText, deepFreeze } from './values.js';

export function errText(e) {
  if (isObj(e) && typeof e.message === 'string' && e.message !== '') return e.message;
  return toText(e);
}

export const ERROR_HINTS = deepFreeze({
  INVALID_API_KEY: 'API Key 无效, 或服务端未开启 --api-key 模式',
  UNKNOWN_MODEL: '该模型档位不被服务端支持',
  SENSITIVE_CONTENT: '内容被安全策略拦截',
  NOT_FOUND: '端点不存在(请确认服务版本)',
});

export function errDetail(res) {
  let d = '';
  const body = isObj(res) ? res.body : undefined;
  if (isObj(body)) {
    if (typeof body.error === 'string') d = body.error;
    else if (typeof body.message === 'string') d = body.message;
  }
  if (!d && isObj(res) && typeof res.raw === 'string') d = res.raw.slice(0, 300);
  return d ? ' — ' + d : '';
}

export function humanError(res, fallback) {
  const body = isObj(res) ? res.body : undefined;
  const code = isPresent(body) && typeof body.error === 'string' ? body.error : null;
  const hint =
    code !== null && Object.prototype.hasOwnProperty.call(ERROR_HINTS, code)
      ? ERROR_HINTS[code]
      : errDetail(res);
  const status = isObj(res) && isPresent(res.status) ? res.status : '?';
  return fallback + ' HTTP ' + status + hint;
}

export function makeAbortError() {
  return namedAbortError('The operation was aborted.');
}

export function namedAbortError(message) {
  try {
    if (typeof DOMException === 'function') return new DOMException(message, 'AbortError');
  } catch {
    // fall through to a plain error
  }
  const e = new Error(message);
  e.name = 'AbortError';
  return e;
}

export const isAbortError = (e) => isObj(e) && e.name === 'AbortError';

// The service's health check and its version: the requests of the start-up check and the
// update check.

import { isObj, isPresent, optionsOf } from './values.js';
import { humanError } from './errors.js';
import { httpJson, requestOk } from './transport.js';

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

// The update check's reading of GET /api/version: the answer when its body is a JSON object, else
// null, so that an unreadable answer (an HTML page, text that is not JSON) is not taken for one
// that names no version. A failed answer throws as fetchVersion's does.
export async function fetchVersionRecord(timeoutMs) {
  const res = await httpJson('GET', '/api/version', null, undefined, timeoutMs || 8000);
  if (!res || !res.ok) throw new Error(humanError(res, '版本查询失败'));
  return isObj(res.body) && !Array.isArray(res.body) ? res.body : null;
}

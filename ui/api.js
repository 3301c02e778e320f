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

// Chat turns: streamed or in one full request, the event framer and the reply's meta line.
export { DEFAULT_MODEL, PERSONA_FIELDS, mergePersona, chat, streamChat } from './service/chat.js';
export { createEventFramer } from './service/framer.js';
export { extractReply, buildMeta, collectStreamMeta, tokenCount } from './service/reply.js';

// Structured events of a chat stream, step plans and approval answers.
export {
  normalizeToolCall,
  normalizeToolResult,
  normalizePlan,
  normalizeContext,
  extractPlan,
  submitApproval,
} from './service/events.js';

// Model tiers used when the caller names none: an agent run, a cluster's coordinator and its
// workers each have their own.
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

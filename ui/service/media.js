// Media and speech endpoints: service media addresses the page can load, dictation, spoken
// replies, image analysis and generation, video generation.

import { isObj, isPresent, isSet, firstSet, toText, optionsOf } from './values.js';
import { namedAbortError } from './errors.js';
import { SERVICE_BASE, ENDPOINTS } from './address.js';
import { passthroughOffer, passthroughAnswer, requestOk, transportFetch } from './transport.js';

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
// handed over as an object address (the caller revokes it once the player lets it go). What is
// read into memory is capped at the passthrough's own limit for one answer; the caller's signal
// aborts the read.
const MEDIA_READ_MAX_BYTES = 128 * 1024 * 1024;

export async function playableMediaUrl(address, opts) {
  const { signal, maxBytes = MEDIA_READ_MAX_BYTES } = optionsOf(opts);
  const route = mediaRoute(address);
  if (!route.through) return route.url;
  const resp = await passthroughAnswer(await transportFetch(route.url, { signal }));
  if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
  return URL.createObjectURL(await readCapped(resp, maxBytes));
}

const MIB = 1024 * 1024;

async function readCapped(resp, maxBytes) {
  const tooLarge = () => new Error(`媒体文件超过 ${Math.round(maxBytes / MIB)} MiB, 未载入`);
  const reader = resp.body.getReader();
  if (Number(resp.headers.get('Content-Length')) > maxBytes) {
    reader.cancel();
    throw tooLarge();
  }
  const pieces = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      reader.cancel();
      throw tooLarge();
    }
    pieces.push(value);
  }
  return new Blob(pieces, { type: resp.headers.get('Content-Type') || '' });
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
// Bare base64 begins with "/" only for a first byte of 0xFC or more; of images that is JPEG
// alone, whose base64 begins "/9j/". Any other text that begins with one "/" is a path.
const JPEG_BASE64 = '/9j/';

function acceptImage(v) {
  if (typeof v !== 'string' || v === '') return null;
  if (v.startsWith('data:image/')) return v;
  if (v.startsWith('http://') || v.startsWith('https://')) return v;
  // A path on the service (its finished media live under "/files/out/"), loaded through
  // absoluteMediaUrl, though it may consist of base64 characters only ("/files/out/" and hex).
  if (v.startsWith('/') && !v.startsWith('//') && !v.startsWith(JPEG_BASE64)) return v;
  if (v.length > 64 && BARE_BASE64.test(v)) return 'data:image/png;base64,' + v;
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

// Image and video attachments: image analysis, image and video generation, each as a card in
// the flow. Owns which generation the prompt row serves (genTarget) and the video jobs whose
// cards outlive a redraw of the flow (videoJobs).
import {
  DEFAULT_MODEL,
  errText,
  analyzeImage,
  generateImage,
  generateVideo,
  cancelVideoTask,
  absoluteMediaUrl,
  playableMediaUrl,
} from '../api.js';
import { $, el, hasValue, textOf, releaseMediaUrl, announce } from './helpers.js';
import { scrollChat } from './frames.js';
import { logToolCall } from './context-panel.js';
import { ensureSession, addReply, saveSessions } from './sessions.js';
import { autoResizeInput, setVoiceStatus, VOICE_ERROR_MS } from './composer.js';
import { clearDraft } from './drafts.js';
import { chatTurnRuns } from './turn-state.js';
import { emit, on, HISTORY_DRAWN, SESSIONS_CHANGED } from './bus.js';

let genTarget = 'image';
// A video job runs for many minutes, so its card goes with its session: it leaves the flow when
// another session is shown and comes back with its own, cancel button and all; a job that ended
// meanwhile shows its end then. Once the card of an ended job leaves the flow, the job is let go
// with what it holds: the read of its video is aborted and the object address is revoked.
const videoJobs = new Set();

const IMAGE_PROMPT_PLACEHOLDER = '输入生图提示词…';
const VIDEO_PROMPT_PLACEHOLDER = '输入视频提示词…(生成约 1-5 分钟)';
const TITLE_PROMPT_CHARS = 32;

// A media job's end on its card: status class, dot class, label and card class.
const JOB_ENDS = {
  ok: ['ok', '完成', 'done'],
  err: ['err', '失败', 'err'],
};

function readFileAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(textOf(reader.result));
    reader.onerror = () => reject(reader.error || new Error('读取图片失败'));
    reader.readAsDataURL(file);
  });
}

function runningStatus(label) {
  const status = el('span', 'tool-status running');
  status.append(el('span', 'spinner'), el('span', 'st-text', label));
  return status;
}

// A job's end is also said to screen readers, with the card's title.
function endJob(job, outcome) {
  const [state, label, cardClass] = JOB_ENDS[outcome];
  job.status.textContent = '';
  job.status.className = `tool-status ${state}`;
  job.status.append(el('span', `st-dot ${state}`), el('span', 'st-text', label));
  job.card.classList.add(cardClass);
  if (job.card.isConnected) announce(`${job.title}: ${label}`);
}

// A card in its own assistant wrap at the end of the flow; `kind` is "vision" or "gen".
function appendMediaCard(kind, icon, title, label, bodyText, preview) {
  const wrap = el('div', `assistant-wrap ${kind}-wrap`);
  const card = el('div', `${kind}-card`);
  const head = el('div', `${kind}-head`);
  const status = runningStatus(label);
  head.append(el('span', `${kind}-icon`, icon), el('span', `${kind}-title`, title), status);
  card.appendChild(head);
  if (preview) card.appendChild(preview);
  const body = el('div', `${kind}-body`, bodyText);
  card.appendChild(body);
  wrap.appendChild(card);
  $('chat-box')?.appendChild(wrap);
  scrollChat();
  return { wrap, card, body, status, title };
}

const fileLabel = (file) => (file && file.name ? file.name : 'image');

function appendVisionCard(dataUrl, fileName) {
  const preview = el('img', 'vision-preview');
  preview.src = dataUrl;
  preview.alt = fileName || '图片';
  return appendMediaCard(
    'vision',
    '🖼️',
    `图片分析 · ${fileName || 'image'}`,
    '分析中',
    '正在调用 /api/vision/analyze …',
    preview,
  );
}

function appendGenCard(prompt) {
  return appendMediaCard(
    'gen',
    '🎨',
    `图片生成 · ${textOf(prompt).slice(0, TITLE_PROMPT_CHARS)}`,
    '生成中',
    '正在调用 /api/images/generate …',
  );
}

// A job's one-line result goes to the session that was current when the job started.
function addMediaMessage(session, content) {
  addReply(session, content);
  saveSessions();
  emit(SESSIONS_CHANGED);
}

async function onAttachImage(file) {
  let dataUrl;
  try {
    dataUrl = await readFileAsDataURL(file);
  } catch (err) {
    setVoiceStatus(`读取图片失败: ${errText(err)}`, VOICE_ERROR_MS, true);
    return;
  }
  const session = ensureSession();
  const name = fileLabel(file);
  const job = appendVisionCard(dataUrl, file?.name);
  try {
    const { text } = await analyzeImage(dataUrl, { mime: file?.type });
    endJob(job, 'ok');
    job.body.textContent = text;
    addMediaMessage(session, `🖼️ 图片分析(${name}): ${text}`);
    logToolCall('vision/analyze', 'complete', text);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `图片分析失败: ${errText(err)}`;
    logToolCall('vision/analyze', 'error', errText(err));
  }
}

export function initAttachImage() {
  const input = $('attach-image-input');
  $('attach-image')?.addEventListener('click', () => {
    if (chatTurnRuns()) return;
    input?.click();
  });
  input?.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) onAttachImage(file);
  });
}

function openPromptRow(placeholder) {
  const row = $('gen-prompt-row');
  if (row) row.hidden = false;
  const input = $('gen-prompt-input');
  if (!input) return;
  if (placeholder) input.placeholder = placeholder;
  input.focus();
}

function closePromptRow() {
  const row = $('gen-prompt-row');
  if (row) row.hidden = true;
  const input = $('gen-prompt-input');
  if (!input) return;
  input.value = '';
  input.placeholder = IMAGE_PROMPT_PLACEHOLDER;
}

// The prompt of a new job, taken out of the composer; '' when the composer is empty.
function takePrompt() {
  const input = $('message-input');
  const prompt = (input?.value || '').trim();
  if (!prompt) return '';
  input.value = '';
  autoResizeInput();
  clearDraft();
  return prompt;
}

async function runGenerateImage() {
  if (chatTurnRuns()) return;
  if (!($('message-input')?.value || '').trim()) {
    openPromptRow(IMAGE_PROMPT_PLACEHOLDER);
    return;
  }
  const session = ensureSession();
  const model = $('model-select')?.value || DEFAULT_MODEL;
  const prompt = takePrompt();
  const job = appendGenCard(prompt);
  try {
    const { images } = await generateImage(prompt, { model });
    endJob(job, 'ok');
    const image = el('img', 'gen-preview');
    image.src = absoluteMediaUrl(images[0]);
    image.alt = prompt;
    job.body.textContent = '';
    job.body.append(image, el('div', 'gen-caption', `🎨 ${prompt}`));
    addMediaMessage(session, `🎨 图片生成: ${prompt}`);
    logToolCall('images/generate', 'complete', prompt);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `图片生成失败: ${errText(err)}`;
    logToolCall('images/generate', 'error', errText(err));
  }
}

const videoPhase = (status) => (status === 'running' ? '推理' : '排队');

function videoProgressText(percent, status) {
  const progress = percent === null || percent === undefined ? '' : ` · ${percent}%`;
  return `🎬 视频生成中(${videoPhase(status)})${progress}…`;
}

// The cancel button of a video job: tells the service first, then gives up on the client side.
// A refused cancel leaves the button reading "取消中…" and the job running.
function videoCancelButton(video) {
  const btn = el('button', 'btn ghost sm', '取消生成');
  btn.type = 'button';
  btn.style.marginTop = '8px';
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    btn.textContent = '取消中…';
    try {
      if (hasValue(video.taskId)) await cancelVideoTask(video.taskId);
    } catch {
      return;
    }
    video.controller.abort();
  });
  return btn;
}

// The finished video in its card. Inside the app it is read into memory first (see
// playableMediaUrl); the card says 完成 once the player has its source.
async function loadVideo(video) {
  const { job } = video;
  job.body.textContent = '🎬 视频已生成, 正在载入…';
  video.read = new AbortController();
  try {
    const source = await playableMediaUrl(video.url, { signal: video.read.signal });
    if (!videoJobs.has(video)) {
      releaseMediaUrl(source);
      return;
    }
    video.source = source;
    const player = el('video', 'gen-preview');
    player.controls = true;
    player.preload = 'metadata';
    player.src = source;
    job.body.textContent = '';
    job.body.append(player, el('div', 'gen-caption', `🎬 ${video.prompt}`));
    endJob(job, 'ok');
  } catch (err) {
    if (!videoJobs.has(video)) return;
    endJob(job, 'err');
    job.body.textContent = `视频加载失败: ${errText(err)}`;
  }
}

// The job's end on its card: at once when the card is in the flow, else when its session is shown.
function showVideoEnd(video) {
  video.endShown = true;
  if (video.url) loadVideo(video);
}

function letGoVideo(video) {
  videoJobs.delete(video);
  video.read?.abort();
  releaseMediaUrl(video.source);
}

// After each redraw of the flow, with the id of the session drawn.
function restoreVideoCards(sessionId) {
  const box = $('chat-box');
  for (const video of videoJobs) {
    if (video.sessionId === sessionId) {
      box?.appendChild(video.job.wrap);
      if (video.ended && !video.endShown) showVideoEnd(video);
    } else if (video.endShown) letGoVideo(video);
  }
}

async function runGenerateVideo() {
  if (chatTurnRuns()) return;
  if (!($('message-input')?.value || '').trim()) {
    genTarget = 'video';
    openPromptRow(VIDEO_PROMPT_PLACEHOLDER);
    return;
  }
  const session = ensureSession();
  const model = $('model-select')?.value || DEFAULT_MODEL;
  const prompt = takePrompt();
  const job = appendGenCard(prompt);
  job.body.textContent = '🎬 视频生成中(本地 Wan2.1, 约 10-30 分钟)…';
  const video = {
    controller: new AbortController(),
    taskId: null,
    sessionId: session.id,
    job,
    prompt,
    ended: false,
    endShown: false,
    url: '',
    read: null,
    source: '',
  };
  videoJobs.add(video);
  const cancelBtn = videoCancelButton(video);
  job.body.appendChild(cancelBtn);
  try {
    const { url } = await generateVideo(prompt, {
      model,
      signal: video.controller.signal,
      onTask: (id) => (video.taskId = id),
      onProgress: (percent, status) => {
        job.body.textContent = videoProgressText(percent, status);
        job.body.appendChild(cancelBtn);
      },
    });
    video.url = url;
    addMediaMessage(session, `🎬 视频生成: ${prompt}`);
    logToolCall('video/generate', 'complete', prompt);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `视频生成失败: ${errText(err)}`;
    logToolCall('video/generate', 'error', errText(err));
  }
  video.ended = true;
  if (job.wrap.isConnected) showVideoEnd(video);
}

function confirmPrompt() {
  const text = ($('gen-prompt-input')?.value || '').trim();
  closePromptRow();
  if (!text) return;
  const input = $('message-input');
  if (input) input.value = text;
  if (genTarget === 'video') runGenerateVideo();
  else runGenerateImage();
}

export function initGenImage() {
  $('gen-image-btn')?.addEventListener('click', () => {
    genTarget = 'image';
    runGenerateImage();
  });
  $('gen-video-btn')?.addEventListener('click', () => {
    genTarget = 'video';
    runGenerateVideo();
  });
  $('gen-confirm')?.addEventListener('click', confirmPrompt);
  $('gen-cancel')?.addEventListener('click', closePromptRow);
  on(HISTORY_DRAWN, ({ sessionId }) => restoreVideoCards(sessionId));
}

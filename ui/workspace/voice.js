// Voice input (record, transcribe, fill the composer) and spoken replies. Owns the recorder and
// its stream, whether one is starting, the recorded chunks, the spoken-reply mode and the player.
import { voiceSupported, transcribeAudio, ttsAudio, playableMediaUrl, errText } from '../api.js';
import { $, textOf, releaseMediaUrl } from './helpers.js';
import { setVoiceStatus, VOICE_ERROR_MS } from './composer.js';
import { chatTurnRuns } from './turn-state.js';
import { on, COMPOSER_LOCK, REPLY_STORED } from './bus.js';

let voiceRecorder = null;
let voiceStream = null;
// True while the microphone is being asked for (the permission prompt may be up): a click then
// starts no second recording.
let voiceStarting = false;
let voiceChunks = [];
let voiceBusy = false;
let voiceMode = false;
let voicePlayer = null;
let speechTicket = 0; // the newest speech request

const NO_VOICE_TEXT = '当前环境不支持语音输入(需 MediaRecorder 与麦克风权限)';
const HOLD_MS = 350;
const CONFIRM_MS = 2500;
const PLAYBACK_ERROR_MS = 4000;
const SPOKEN_CHARS = 500;

// The 🎤 button's face in each state: [title, face, recording class].
const VOICE_BTN_FACES = {
  recording: ['点击停止录音', '⏹', true],
  idle: ['语音输入(点击开始录音, 再点停止并转写)', '🎤', false],
};

const VOICE_MODE_TEXTS = {
  true: [
    '语音对话模式已开: Pellix回复会自动朗读(点此关闭)',
    '🔊 语音对话模式已开启, Pellix会用语音回答你',
  ],
  false: ['语音对话模式: Pellix回复自动朗读(点此开启)', '语音对话模式已关闭'],
};

const isRecording = () => !!voiceRecorder && voiceRecorder.state === 'recording';

function updateVoiceBtn() {
  const btn = $('voice-btn');
  if (!btn) return;
  if (!voiceSupported()) {
    btn.disabled = true;
    btn.title = NO_VOICE_TEXT;
    btn.classList.remove('recording');
    btn.textContent = '🎤';
    return;
  }
  const recording = isRecording();
  // A recording can always be stopped, also while a turn runs: the microphone never stays on.
  btn.disabled = voiceBusy || (chatTurnRuns() && !recording);
  const [title, face, cls] = VOICE_BTN_FACES[recording ? 'recording' : 'idle'];
  btn.title = title;
  btn.textContent = face;
  btn.classList.toggle('recording', cls);
}

function setVoiceMode(on) {
  voiceMode = !!on;
  const [title, message] = VOICE_MODE_TEXTS[voiceMode];
  const btn = $('voice-mode-btn');
  if (btn) {
    btn.classList.toggle('on', voiceMode);
    btn.setAttribute('aria-pressed', String(voiceMode));
    btn.title = title;
  }
  setVoiceStatus(message, CONFIRM_MS, false);
}

function stopVoicePlayer() {
  if (!voicePlayer) return;
  const player = voicePlayer;
  voicePlayer = null;
  const source = player.src;
  try {
    player.pause();
    player.removeAttribute('src');
    player.load();
  } catch {}
  releaseMediaUrl(source);
}

// The text a reply is spoken as: code blocks named, markup characters gone, cut to 500.
export function cleanSpokenText(text) {
  return textOf(text)
    .replace(/```[\s\S]*?```/g, '代码略')
    .replace(/[#*_>-]/g, '')
    .trim()
    .slice(0, SPOKEN_CHARS);
}

async function playTtsReply(text) {
  const spoken = cleanSpokenText(text);
  if (!spoken) return;
  stopVoicePlayer();
  // Only the newest reply is spoken: an answer that arrives after a newer request started is
  // dropped, so two replies never talk over each other.
  const ticket = ++speechTicket;
  try {
    const { url } = await ttsAudio(spoken);
    if (ticket !== speechTicket) return;
    const source = await playableMediaUrl(url);
    if (ticket !== speechTicket) {
      releaseMediaUrl(source);
      return;
    }
    const player = new Audio(source);
    voicePlayer = player;
    // A refused start (an autoplay rule) is not reported.
    player.play()?.catch(() => {});
  } catch (err) {
    if (ticket === speechTicket) {
      setVoiceStatus(`语音播报失败: ${errText(err)}`, PLAYBACK_ERROR_MS, true);
    }
  }
}

// In spoken-reply mode every stored reply is read out.
function speakReply(reply) {
  if (voiceMode) playTtsReply(reply);
}

function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const dataUrl = textOf(reader.result);
      const comma = dataUrl.indexOf(',');
      resolve(comma === -1 ? dataUrl : dataUrl.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('读取录音失败'));
    reader.readAsDataURL(blob);
  });
}

function transcribeVoice(base64, mimeType) {
  return transcribeAudio(base64, { format: mimeType });
}

function cleanupVoiceStream() {
  if (!voiceStream) return;
  for (const track of voiceStream.getTracks()) track.stop();
  voiceStream = null;
}

function appendTranscript(text) {
  const input = $('message-input');
  if (!input) return;
  input.value = input.value ? `${input.value} ${text}` : text;
  // As if typed: the composer grows and the draft keeps it.
  input.dispatchEvent(new Event('input'));
  input.focus();
}

async function onRecorderStop(recorder) {
  cleanupVoiceStream();
  const type = recorder.mimeType || 'audio/webm';
  const audio = new Blob(voiceChunks, { type });
  voiceChunks = [];
  try {
    const base64 = await blobToBase64(audio);
    voiceBusy = true;
    updateVoiceBtn();
    setVoiceStatus('正在转写语音…', null, false);
    const { text } = await transcribeVoice(base64, type);
    appendTranscript(text);
    setVoiceStatus('✓ 语音已填入输入框', CONFIRM_MS, false);
  } catch (err) {
    setVoiceStatus(`转写失败: ${errText(err)}`, VOICE_ERROR_MS, true);
  } finally {
    voiceBusy = false;
    if (voiceRecorder === recorder) voiceRecorder = null;
    updateVoiceBtn();
  }
}

function onRecorderError(recorder, e) {
  const message = e?.error?.message || e?.message || '未知错误';
  setVoiceStatus(`录音出错: ${message}`, VOICE_ERROR_MS, true);
  cleanupVoiceStream();
  voiceBusy = false;
  if (voiceRecorder === recorder) voiceRecorder = null;
  updateVoiceBtn();
}

async function startRecording() {
  try {
    voiceStream = await navigator.mediaDevices.getUserMedia({ audio: true });
    // Reached only where voiceSupported found a recorder (Safari 14's engine has none).
    const Recorder = globalThis['MediaRecorder'];
    const recorder = new Recorder(voiceStream);
    voiceRecorder = recorder;
    voiceChunks = [];
    recorder.addEventListener('dataavailable', (e) => {
      if (e.data && e.data.size > 0) voiceChunks.push(e.data);
    });
    recorder.addEventListener('stop', () => onRecorderStop(recorder));
    recorder.addEventListener('error', (e) => onRecorderError(recorder, e));
    recorder.start();
    updateVoiceBtn();
    setVoiceStatus('录音中… 点击 ⏹ 结束并转写', null, false);
  } catch (err) {
    cleanupVoiceStream();
    voiceRecorder = null;
    setVoiceStatus(`无法开始录音: ${errText(err)}`, VOICE_ERROR_MS, true);
    updateVoiceBtn();
  }
}

// One recording at a time, from the first click. From the stop click until the transcript is in
// the button is busy, so a second click of a double click starts nothing. A turn that starts
// meanwhile leaves the stop to the user; the transcript waits in the composer for the next turn.
async function toggleVoice() {
  if (voiceBusy || voiceStarting) return;
  if (isRecording()) {
    voiceBusy = true;
    updateVoiceBtn();
    voiceRecorder.stop();
    return;
  }
  if (chatTurnRuns()) return;
  if (!voiceSupported()) {
    setVoiceStatus(NO_VOICE_TEXT, VOICE_ERROR_MS, true);
    return;
  }
  voiceStarting = true;
  try {
    await startRecording();
  } finally {
    voiceStarting = false;
  }
}

// One gesture acts once: a hold that started a recording, or a release that stopped one, eats
// the click that follows it. The microphone may still be on its way when a hold is released
// (the first request can take a second); that recording stops as soon as it has started.
function wireVoiceGestures(btn) {
  let holdTimer = null;
  let holdStart = null;
  let pressActed = false;
  // The release counts wherever it happens: the status line that a recording shows moves the
  // composer, so the pointer is often no longer over the button when the user lets go.
  const onRelease = (e) => {
    clearTimeout(holdTimer);
    holdTimer = null;
    // A release away from the button is followed by no click on it, so there is none to eat.
    const clickFollows = e.target instanceof Node && btn.contains(e.target);
    if (!clickFollows) pressActed = false;
    if (holdStart) {
      holdStart.then(() => {
        if (isRecording()) toggleVoice();
      });
      holdStart = null;
      return;
    }
    if (!isRecording()) return;
    pressActed = clickFollows;
    toggleVoice();
  };
  btn.addEventListener('mousedown', () => {
    pressActed = false;
    clearTimeout(holdTimer);
    holdTimer = setTimeout(() => {
      holdTimer = null;
      pressActed = true;
      const started = toggleVoice();
      holdStart = started;
      started.then(() => {
        if (holdStart === started) holdStart = null;
      });
    }, HOLD_MS);
    document.addEventListener('mouseup', onRelease, { once: true });
  });
  btn.addEventListener('click', () => {
    if (pressActed) {
      pressActed = false;
      return;
    }
    toggleVoice();
  });
}

export function initVoice() {
  const btn = $('voice-btn');
  if (btn) wireVoiceGestures(btn);
  $('voice-mode-btn')?.addEventListener('click', () => setVoiceMode(!voiceMode));
  on(COMPOSER_LOCK, updateVoiceBtn);
  on(REPLY_STORED, ({ text }) => speakReply(text));
  updateVoiceBtn();
}

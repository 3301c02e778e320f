// Voice input and spoken replies in Chromium with its fake microphone, against the stand-in
// service: click and hold recordings and what reaches the service, the button during a
// transcription, the status line on the page clock, the spoken-reply mode, the text a reply is
// spoken as, failures, and an engine without a recorder.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, CHROMIUM_ARGS } from '../support/browser.mjs';
import {
  startStandin,
  jsonHandler,
  gate,
  sendJson,
  sseHandler,
  STANDIN_TRANSCRIPT,
} from '../standin/server.mjs';
import { openWorkspace, send, idle, text } from './workspace-page.mjs';
import { until } from '../support/wait.mjs';
import { cleanSpokenText } from '../../ui/workspace/voice.js';

let browser;
let standin;

before(async () => {
  browser = await launchBrowser({
    args: [
      ...CHROMIUM_ARGS,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  standin = await startStandin();
});
after(async () => {
  await browser?.close();
  await standin?.close();
});
beforeEach(() => standin.reset());

// Keeps what every real recorder of the page starts and delivers, so a test can compare the
// service's audio with the recorded bytes.
function watchRecorders() {
  window.recorded = { starts: 0, types: [], pieces: [] };
  const start = MediaRecorder.prototype.start;
  MediaRecorder.prototype.start = function (...args) {
    window.recorded.starts += 1;
    this.addEventListener('dataavailable', (e) => window.recorded.pieces.push(e.data));
    this.addEventListener('stop', () => window.recorded.types.push(this.mimeType));
    return start.apply(this, args);
  };
}

async function openVoice(t, options = {}) {
  const opened = await openWorkspace(browser, standin, { init: watchRecorders, ...options });
  t.after(() => opened.context.close());
  return opened.page;
}

const voiceBtn = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('voice-btn');
    return {
      face: b.textContent,
      title: b.title,
      disabled: b.disabled,
      recording: b.classList.contains('recording'),
    };
  });

const statusLine = (page) =>
  page.evaluate(() => {
    const s = document.getElementById('voice-status');
    return { hidden: s.hidden, text: s.textContent, err: s.classList.contains('err') };
  });

const recordedBase64 = (page) =>
  page.evaluate(async () => {
    const blob = new Blob(window.recorded.pieces);
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return { base64: btoa(bin), size: bytes.length, types: window.recorded.types };
  });

const recordingShown = (page) =>
  page.waitForFunction(() => document.getElementById('voice-btn').classList.contains('recording'));

// A recorder that has delivered some audio: the fake microphone needs a moment of real time.
const someAudio = (page) => page.waitForTimeout(600);

async function checkOneTranscription(page) {
  const request = await standin.nextRequest('POST /api/voice/transcribe');
  await page.waitForFunction(
    () => document.getElementById('voice-status').textContent === '✓ 语音已填入输入框',
  );
  const rec = await recordedBase64(page);
  assert.equal(await page.evaluate(() => window.recorded.starts), 1);
  assert.equal(standin.requestsTo('/api/voice/transcribe').length, 1);
  assert.ok(rec.size > 0, 'the recorder delivered audio');
  assert.equal(rec.types.length, 1);
  assert.ok(rec.types[0], 'the recorder reports its type');
  assert.equal(request.body.format, rec.types[0]);
  assert.equal(request.body.audio_base64, rec.base64);
  assert.equal(await page.inputValue('#message-input'), STANDIN_TRANSCRIPT);
  assert.equal((await voiceBtn(page)).face, '🎤');
}

test('a click recording and a one-second hold each give one recording and one transcription', async (t) => {
  await t.test('two clicks', async (t) => {
    const page = await openVoice(t);
    assert.deepEqual(await voiceBtn(page), {
      face: '🎤',
      title: '语音输入(点击开始录音, 再点停止并转写)',
      disabled: false,
      recording: false,
    });
    await page.click('#voice-btn');
    await recordingShown(page);
    assert.deepEqual(await voiceBtn(page), {
      face: '⏹',
      title: '点击停止录音',
      disabled: false,
      recording: true,
    });
    assert.deepEqual(await statusLine(page), {
      hidden: false,
      text: '录音中… 点击 ⏹ 结束并转写',
      err: false,
    });
    await someAudio(page);
    await page.click('#voice-btn');
    await checkOneTranscription(page);
  });
  await t.test('a hold of one second and a release', async (t) => {
    const page = await openVoice(t);
    await page.hover('#voice-btn');
    await page.mouse.down();
    await recordingShown(page);
    await page.waitForTimeout(1000);
    await page.mouse.up();
    await checkOneTranscription(page);
  });
});

// Holds the microphone request until the test calls grantMicrophone() (the permission prompt
// while the user decides), and keeps every stream handed out.
function holdMicrophone() {
  window.micStreams = [];
  window.micAsks = 0;
  const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  const granted = new Promise((resolve) => (window.grantMicrophone = resolve));
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    window.micAsks += 1;
    await granted;
    const stream = await ask(constraints);
    window.micStreams.push(stream);
    return stream;
  };
}

const liveMicTracks = (page) =>
  page.evaluate(
    () =>
      window.micStreams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length,
  );

// A page recording from the held microphone, granted at once, with some audio in.
async function recordingPage(t) {
  const page = await openVoice(t, {
    beforeLoad: (page, context) => context.addInitScript(holdMicrophone),
  });
  await page.evaluate(() => window.grantMicrophone());
  await page.click('#voice-btn');
  await recordingShown(page);
  await someAudio(page);
  return page;
}

test('one recording at a time, and the microphone is off when it ends', async (t) => {
  await t.test('two clicks while the permission is pending', async (t) => {
    const page = await openVoice(t, {
      beforeLoad: (page, context) => context.addInitScript(holdMicrophone),
    });
    await page.click('#voice-btn');
    await page.click('#voice-btn');
    await page.evaluate(() => window.grantMicrophone());
    await recordingShown(page);
    await someAudio(page);
    await page.click('#voice-btn');
    await checkOneTranscription(page);
    assert.equal(await page.evaluate(() => window.micAsks), 1);
    assert.equal(await liveMicTracks(page), 0);
  });
  await t.test('a double click on ⏹ stops and starts nothing new', async (t) => {
    const page = await recordingPage(t);
    await page.dblclick('#voice-btn');
    await checkOneTranscription(page);
    assert.equal((await statusLine(page)).text, '✓ 语音已填入输入框');
    assert.equal(await liveMicTracks(page), 0);
  });
  await t.test('a turn sent while recording: ⏹ still stops it', async (t) => {
    const hold = gate();
    t.after(() => hold.open());
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { delta: '好' } },
      { until: hold.promise },
    ]);
    const page = await recordingPage(t);
    await send(page, '先问一句');
    await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
    assert.equal((await voiceBtn(page)).disabled, false, '⏹ stays usable while the turn runs');
    await page.click('#voice-btn');
    await checkOneTranscription(page);
    assert.equal(await liveMicTracks(page), 0);
    // No new recording starts while the turn still runs.
    assert.equal((await voiceBtn(page)).disabled, true);
  });
  await t.test('a hold released away from 🎤, then the keyboard', async (t) => {
    const page = await openVoice(t);
    await page.hover('#voice-btn');
    await page.mouse.down();
    await recordingShown(page);
    await someAudio(page);
    await page.mouse.move(5, 5);
    await page.mouse.up();
    await checkOneTranscription(page);
    // The next press of the key on the button starts a recording; it is not taken for the hold.
    await page.focus('#voice-btn');
    await page.keyboard.press('Enter');
    await recordingShown(page);
  });
});

test('during the transcription the button is disabled and shows 🎤; a transcript is appended after a space', async (t) => {
  const held = gate();
  standin.routes['POST /api/voice/transcribe'] = jsonHandler(
    200,
    { ok: true, text: STANDIN_TRANSCRIPT },
    { until: held.promise },
  );
  const page = await openVoice(t);
  await page.fill('#message-input', '已有文字');
  await page.click('#voice-btn');
  await recordingShown(page);
  await someAudio(page);
  await page.click('#voice-btn');
  await standin.nextRequest('POST /api/voice/transcribe');
  assert.deepEqual(await voiceBtn(page), {
    face: '🎤',
    title: '语音输入(点击开始录音, 再点停止并转写)',
    disabled: true,
    recording: false,
  });
  assert.equal((await statusLine(page)).text, '正在转写语音…');
  held.open();
  await page.waitForFunction(() => !document.getElementById('voice-btn').disabled);
  assert.equal(await page.inputValue('#message-input'), `已有文字 ${STANDIN_TRANSCRIPT}`);
  assert.equal(standin.requestsTo('/api/chat').length, 0, 'nothing is sent');
});

test('service failures on the status line, as text', async (t) => {
  const cases = [
    [
      'transcription refused',
      'POST /api/voice/transcribe',
      jsonHandler(500, { error: '<b>模型</b>未加载' }),
      async (page) => {
        await page.click('#voice-btn');
        await recordingShown(page);
        await someAudio(page);
        await page.click('#voice-btn');
      },
      '转写失败: 语音转写请求失败 HTTP 500 — <b>模型</b>未加载',
    ],
    [
      'transcription without text',
      'POST /api/voice/transcribe',
      jsonHandler(200, { ok: true, text: '' }),
      async (page) => {
        await page.click('#voice-btn');
        await recordingShown(page);
        await someAudio(page);
        await page.click('#voice-btn');
      },
      '转写失败: 语音转写响应缺少文本(需 {ok:true, text:string})',
    ],
    [
      'speech refused',
      'POST /api/voice/tts',
      jsonHandler(503, { error: '<i>TTS</i> 忙' }),
      async (page) => {
        await page.click('#voice-mode-btn');
        await send(page, '你好');
        await idle(page);
      },
      '语音播报失败: 语音合成失败 HTTP 503 — <i>TTS</i> 忙',
    ],
  ];
  for (const [name, route, handler, act, message] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      standin.routes[route] = handler;
      const page = await openVoice(t);
      await act(page);
      await until(
        page,
        (m) => document.getElementById('voice-status').textContent === m,
        message,
        name,
      );
      assert.deepEqual(await statusLine(page), { hidden: false, text: message, err: true });
      assert.equal(await page.locator('#voice-status b, #voice-status i').count(), 0);
      assert.equal((await voiceBtn(page)).disabled, false);
    });
  }
});

test('spoken-reply mode speaks each finished reply, cleaned, and the audio loads from the service', async (t) => {
  const page = await openVoice(t);
  await page.click('#voice-mode-btn');
  assert.deepEqual(
    await page.evaluate(() => {
      const b = document.getElementById('voice-mode-btn');
      return [b.classList.contains('on'), b.title];
    }),
    [true, '语音对话模式已开: Pellix回复会自动朗读(点此关闭)'],
  );
  // The stand-in's reply echoes the message after "收到: ".
  await send(page, '## 标题 ```let a = 1;``` **好的** - well-known');
  const tts = await standin.nextRequest('POST /api/voice/tts');
  assert.deepEqual(tts.body, { text: '收到:  标题 代码略 好的  wellknown' });
  await standin.nextRequest('GET /files/out/reply.wav');
  await page.click('#voice-mode-btn');
  assert.equal((await statusLine(page)).text, '语音对话模式已关闭');
  const before = standin.requests.length;
  await send(page, '再来');
  await idle(page);
  await standin.nextRequest('POST /api/chat', () => true, { after: before });
  assert.equal(standin.requestsTo('/api/voice/tts').length, 1, 'off: not spoken');
});

test('when speech answers come out of order only the newest reply is spoken', async (t) => {
  const held = gate();
  const names = ['first', 'second', 'third'];
  let asked = 0;
  standin.routes['POST /api/voice/tts'] = async (req, res) => {
    const name = names[asked++];
    if (name === 'first') await held.promise;
    sendJson(res, 200, { ok: true, url: `/files/out/${name}.wav` });
  };
  const page = await openVoice(t);
  await page.evaluate(() => {
    window.played = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      window.played.push(new URL(this.src).pathname);
      return play.call(this);
    };
  });
  await page.click('#voice-mode-btn');
  const spokenAs = (n) =>
    until(page, (count) => window.played.length === count, n, `${n} replies played`);

  await send(page, '一');
  await standin.nextRequest('POST /api/voice/tts');
  await idle(page);
  await send(page, '二');
  await spokenAs(1);
  const firstAnswered = page.waitForEvent('requestfinished', (r) =>
    r.url().endsWith('/api/voice/tts'),
  );
  held.open();
  await firstAnswered;
  await send(page, '三');
  await spokenAs(2);
  assert.deepEqual(await page.evaluate(() => window.played), [
    '/files/out/second.wav',
    '/files/out/third.wav',
  ]);
  assert.equal((await statusLine(page)).err, false);
});

test('the status line hides itself on the page clock; a new message restarts the timer', async (t) => {
  const page = await openVoice(t, {
    beforeLoad: (page) => page.clock.install({ time: new Date('2026-08-16T09:00:00Z') }),
  });
  await page.clock.pauseAt(new Date('2026-08-16T09:00:10Z'));
  await page.click('#voice-mode-btn');
  assert.deepEqual(await statusLine(page), {
    hidden: false,
    text: '🔊 语音对话模式已开启, Pellix会用语音回答你',
    err: false,
  });
  await page.clock.runFor(2000);
  await page.click('#voice-mode-btn');
  assert.equal((await statusLine(page)).text, '语音对话模式已关闭');
  await page.clock.runFor(2499);
  assert.equal((await statusLine(page)).hidden, false);
  await page.clock.runFor(1);
  assert.deepEqual(await statusLine(page), { hidden: true, text: '', err: false });
});

test('an engine without a recorder keeps 🎤 disabled with its title; 🔊 still switches', async (t) => {
  const page = await openVoice(t, {
    init: () => {
      delete window.MediaRecorder;
    },
  });
  assert.deepEqual(await voiceBtn(page), {
    face: '🎤',
    title: '当前环境不支持语音输入(需 MediaRecorder 与麦克风权限)',
    disabled: true,
    recording: false,
  });
  await send(page, '你好');
  await idle(page);
  assert.equal((await voiceBtn(page)).disabled, true, 'the end of a turn leaves it disabled');
  await page.click('#voice-mode-btn');
  assert.equal(await text(page, '#voice-status'), '🔊 语音对话模式已开启, Pellix会用语音回答你');
});

test('a refused microphone is reported and leaves the recorder idle', async (t) => {
  // Without the flag that answers the permission prompt, headless Chromium refuses it.
  const refusing = await launchBrowser({
    args: [...CHROMIUM_ARGS, '--use-fake-device-for-media-stream'],
  });
  t.after(() => refusing.close());
  const opened = await openWorkspace(refusing, standin);
  const page = opened.page;
  await page.click('#voice-btn');
  await page.waitForFunction(() =>
    document.getElementById('voice-status').classList.contains('err'),
  );
  assert.deepEqual(await statusLine(page), {
    hidden: false,
    text: '无法开始录音: Permission denied',
    err: true,
  });
  assert.equal((await voiceBtn(page)).face, '🎤');
});

test('the text a reply is spoken as', async (t) => {
  const cases = [
    ['a fenced block only is "代码略"', '```python\nprint(1)\n```', '代码略'],
    ['two blocks, each the shortest stretch', 'a ```x``` b ```y``` c', 'a 代码略 b 代码略 c'],
    ['only markup characters and blanks: nothing', '# * _ >\n- ---', ''],
    ['hyphens inside words and numbers go too', 'well-known 2024-01-02', 'wellknown 20240102'],
    ['cut to 500 after cleaning', '*'.repeat(20) + '字'.repeat(600), '字'.repeat(500)],
    ['trimmed before the cut', '  > 引用  ', '引用'],
  ];
  for (const [name, input, want] of cases)
    await t.test(name, () => assert.equal(cleanSpokenText(input), want));
});

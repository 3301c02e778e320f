// Image analysis, image generation and video generation against the stand-in service: cards,
// session messages, tool log entries, result addresses, the video poll and cancel on the page
// clock, a session switch while a job runs, failures, and service text shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import {
  jsonHandler,
  rawHandler,
  gate,
  standinPng,
  STANDIN_IMAGE_TEXT,
} from '../standin/server.mjs';
import { openWorkspace, storedSessions } from './workspace-page.mjs';
import { until } from '../support/wait.mjs';

useBrowserAndStandin({ resetEach: true });

async function openMedia(t, options) {
  const opened = await openWorkspace(browser, standin, options);
  t.after(() => opened.context.close());
  return opened.page;
}

const PNG_BASE64 = standinPng(8, 8).toString('base64');

// Picks a file through the real input; `name` may be empty, which the file chooser never gives.
const pickFile = (page, name) =>
  page.evaluate(
    ({ name, b64 }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], name, { type: 'image/png' }));
      const input = document.getElementById('attach-image-input');
      input.files = transfer.files;
      input.dispatchEvent(new Event('change'));
    },
    { name, b64: PNG_BASE64 },
  );

const cards = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.vision-card, .gen-card')].map((card) => ({
      cls: card.className,
      title: card.querySelector('.vision-title, .gen-title').textContent,
      status: card.querySelector('.tool-status').className,
      label: card.querySelector('.st-text').textContent,
      body: card.querySelector('.vision-body, .gen-body').textContent,
      markup: card.querySelectorAll('b, i').length,
    })),
  );

const lastCard = async (page) => (await cards(page)).at(-1);

const cardsDone = (page, n) =>
  page.waitForFunction(
    (n) =>
      document.querySelectorAll(
        '.vision-card.done, .vision-card.err, .gen-card.done, .gen-card.err',
      ).length >= n,
    n,
  );

const sessionMessages = async (page) =>
  ((await storedSessions(page)) ?? []).flatMap((s) =>
    s.messages.map((m) => `${m.role}:${m.content}`),
  );

const toolLog = (page) =>
  page.evaluate(() => document.getElementById('ctx-tools')?.textContent ?? '');

test('image analysis: card, session message, tool log; a nameless file; the same file twice', async (t) => {
  const page = await openMedia(t);
  await pickFile(page, 'cat.png');
  await cardsDone(page, 1);
  const request = standin.requestsTo('/api/vision/analyze')[0];
  assert.equal(request.body.mime, 'image/png');
  assert.equal(request.body.image, `data:image/png;base64,${PNG_BASE64}`);
  assert.deepEqual(await lastCard(page), {
    cls: 'vision-card done',
    title: '图片分析 · cat.png',
    status: 'tool-status ok',
    label: '完成',
    body: STANDIN_IMAGE_TEXT,
    markup: 0,
  });
  assert.equal(await page.getAttribute('.vision-preview', 'alt'), 'cat.png');
  await pickFile(page, '');
  await pickFile(page, '');
  await cardsDone(page, 3);
  assert.equal(standin.requestsTo('/api/vision/analyze').length, 3);
  const nameless = (await cards(page)).slice(1);
  assert.deepEqual(
    nameless.map((c) => c.title),
    ['图片分析 · image', '图片分析 · image'],
  );
  assert.equal(
    await page.evaluate(() => document.querySelectorAll('.vision-preview')[1].alt),
    '图片',
  );
  assert.deepEqual(await sessionMessages(page), [
    `assistant:🖼️ 图片分析(cat.png): ${STANDIN_IMAGE_TEXT}`,
    `assistant:🖼️ 图片分析(image): ${STANDIN_IMAGE_TEXT}`,
    `assistant:🖼️ 图片分析(image): ${STANDIN_IMAGE_TEXT}`,
  ]);
  assert.match(await toolLog(page), /vision\/analyze/);
});

test('a generated image from a service path, an https address or a data URL', async (t) => {
  const dataUrl = `data:image/png;base64,${PNG_BASE64}`;
  const cases = [
    ['service path', '/files/out/a.png', () => `${standin.base}/files/out/a.png`],
    ['https address', 'https://127.0.0.1:9/x.png', () => 'https://127.0.0.1:9/x.png'],
    ['data URL', dataUrl, () => dataUrl],
  ];
  for (const [name, image, want] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      standin.routes['POST /api/images/generate'] = jsonHandler(200, { ok: true, images: [image] });
      const page = await openMedia(t);
      await page.fill('#message-input', '  一只猫  ');
      await page.click('#gen-image-btn');
      await cardsDone(page, 1);
      assert.equal(await page.getAttribute('.gen-preview', 'src'), want());
      assert.equal(await page.inputValue('#message-input'), '');
      const body = standin.requestsTo('/api/images/generate')[0].body;
      assert.deepEqual(body, { prompt: '一只猫', model: 'PX-1' });
    });
  }
});

test('a 33-character prompt is cut in the title only', async (t) => {
  const page = await openMedia(t);
  const prompt = '一二三四五六七八九十'.repeat(3) + 'ABC';
  await page.fill('#message-input', prompt);
  await page.click('#gen-image-btn');
  await cardsDone(page, 1);
  const card = await lastCard(page);
  assert.equal(card.title, `图片生成 · ${prompt.slice(0, 32)}`);
  assert.equal(card.body, `🎨 ${prompt}`);
  assert.equal(await page.evaluate(() => document.querySelector('.gen-preview').naturalWidth), 240);
  assert.deepEqual(await sessionMessages(page), [`assistant:🎨 图片生成: ${prompt}`]);
});

// Opens the page with its clock paused, so the video poll's waits pass only when the test says.
async function openPaused(t) {
  const page = await openMedia(t, {
    beforeLoad: (page) => page.clock.install({ time: new Date('2026-08-16T09:00:00Z') }),
  });
  await page.clock.pauseAt(new Date('2026-08-16T09:00:10Z'));
  return page;
}

const genBody = (page) => page.evaluate(() => document.querySelector('.gen-body').textContent);

// Starts a job and waits until the page has read the service's answer, and so set its first
// poll's timer: a clock run before that would pass with no timer to fire.
async function startVideo(page, prompt) {
  const answer = page.waitForResponse(
    (r) => r.url().includes('/api/video/generate') && r.request().method() === 'POST',
  );
  await page.fill('#message-input', prompt);
  await page.click('#gen-video-btn');
  await (await answer).finished();
  // A few tasks for the page to read the body; message tasks, as the page's timers are paused.
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) {
      const channel = new MessageChannel();
      await new Promise((resolve) => {
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
    }
  });
}

async function poll(page, n, body) {
  const before = standin.requestsTo('/api/video/generate', 'GET').length;
  await page.clock.runFor(15000);
  await until(
    page,
    (b) => document.querySelector('.gen-body').textContent === b,
    body,
    `poll ${n}`,
  );
  return before;
}

test('a video job polled every 15 s to its result', async (t) => {
  const page = await openPaused(t);
  await startVideo(page, '海边日落');
  assert.equal(await genBody(page), '🎬 视频生成中(本地 Wan2.1, 约 10-30 分钟)…取消生成');
  await page.clock.runFor(14999);
  assert.equal(standin.requestsTo('/api/video/generate', 'GET').length, 0);
  await poll(page, 1, '🎬 视频生成中(排队)…取消生成');
  await poll(page, 2, '🎬 视频生成中(推理) · 42%…取消生成');
  await page.clock.runFor(15000);
  await cardsDone(page, 1);
  const card = await lastCard(page);
  assert.deepEqual([card.cls, card.label, card.body], ['gen-card done', '完成', '🎬 海边日落']);
  assert.equal(
    await page.getAttribute('video.gen-preview', 'src'),
    `${standin.base}/files/out/clip.mp4`,
  );
  assert.equal(await page.evaluate(() => document.querySelector('video').paused), true);
  assert.equal(standin.requests.filter((r) => r.query === '?id=vid-1').length, 3);
  assert.deepEqual(await sessionMessages(page), ['assistant:🎬 视频生成: 海边日落']);
  assert.match(await toolLog(page), /video\/generate/);
});

test('cancelling a video job asks the service first and ends the card within one poll', async (t) => {
  const page = await openPaused(t);
  await startVideo(page, '雨夜街道');
  await poll(page, 1, '🎬 视频生成中(排队)…取消生成');
  await page.click('.gen-body button');
  const cancel = await standin.nextRequest('POST /api/video/cancel');
  assert.deepEqual(cancel.body, { key: 'vid-1' });
  await page.clock.runFor(15000);
  await cardsDone(page, 1);
  const card = await lastCard(page);
  assert.deepEqual(
    [card.cls, card.label, card.body],
    ['gen-card err', '失败', '视频生成失败: 已取消'],
  );
  const order = standin.requests.map((r) => `${r.method} ${r.path}`);
  assert.ok(order.indexOf('POST /api/video/cancel') < order.lastIndexOf('GET /api/video/generate'));
  assert.deepEqual(await sessionMessages(page), []);
});

test('a session switch while a job runs: the result still goes to the session it started in', async (t) => {
  const held = gate();
  standin.routes['POST /api/images/generate'] = jsonHandler(
    200,
    { ok: true, images: ['/files/out/a.png'] },
    { until: held.promise },
  );
  const page = await openMedia(t);
  await page.fill('#message-input', '森林');
  await page.click('#gen-image-btn');
  await standin.nextRequest('POST /api/images/generate');
  await page.click('#stab-sessions');
  await page.click('#new-session');
  assert.equal(await page.locator('.gen-card').count(), 0);
  held.open();
  await until(
    page,
    () =>
      (JSON.parse(localStorage.getItem('pellix.sessions.v1')) ?? []).some((s) => s.messages.length),
    null,
    'the message in a session',
  );
  const stored = await storedSessions(page);
  assert.equal(stored.length, 2);
  const [withMessage] = stored.filter((s) => s.messages.length);
  assert.deepEqual(withMessage.messages, [{ role: 'assistant', content: '🎨 图片生成: 森林' }]);
  assert.equal(stored.filter((s) => !s.messages.length).length, 1, 'the new session stays empty');
  assert.equal(await page.locator('.gen-card').count(), 0);
});

// Shows the session at `index` in the session list.
async function showSession(page, index) {
  await page.click('#stab-sessions');
  await page.click(`#session-list .session-item >> nth=${index}`);
}

test('a video job goes with its session and comes back with it', async (t) => {
  await t.test('running: its progress and its cancel button come back', async (t) => {
    standin.reset();
    const page = await openPaused(t);
    await startVideo(page, '雨夜街道');
    await poll(page, 1, '🎬 视频生成中(排队)…取消生成');
    await page.click('#stab-sessions');
    await page.click('#new-session');
    assert.equal(await page.locator('.gen-card').count(), 0);
    await showSession(page, 1);
    assert.equal(await genBody(page), '🎬 视频生成中(排队)…取消生成');
    await page.click('.gen-body button');
    const cancel = await standin.nextRequest('POST /api/video/cancel');
    assert.deepEqual(cancel.body, { key: 'vid-1' });
    await page.clock.runFor(15000);
    await cardsDone(page, 1);
    assert.equal((await lastCard(page)).body, '视频生成失败: 已取消');
  });
  await t.test('ended while away: the result shows when the session does', async (t) => {
    standin.reset();
    const page = await openPaused(t);
    await startVideo(page, '海边日落');
    await page.click('#stab-sessions');
    await page.click('#new-session');
    // A period moved on before the page has set its next poll's timer passes without a poll, so
    // the clock moves on until the service has had its three.
    const polls = () => standin.requestsTo('/api/video/generate', 'GET').length;
    for (let step = 0; polls() < 3; step++) {
      assert.ok(step < 40, `the page stopped polling after ${polls()}`);
      await page.clock.runFor(15000);
      await new Promise((r) => setTimeout(r, 50));
    }
    await until(
      page,
      () =>
        (JSON.parse(localStorage.getItem('pellix.sessions.v1')) ?? []).some((s) =>
          s.messages.some((m) => m.content === '🎬 视频生成: 海边日落'),
        ),
      null,
      'the session message',
    );
    assert.equal(await page.locator('.gen-card').count(), 0);
    await showSession(page, 1);
    await cardsDone(page, 1);
    assert.deepEqual(
      [(await lastCard(page)).label, await page.getAttribute('video.gen-preview', 'src')],
      ['完成', `${standin.base}/files/out/clip.mp4`],
    );
  });
});

// Inside the app a video is read through the shell's passthrough into memory; here the page's
// own origin stands in for the passthrough (it is the service too).
const withPassthrough = () => (window.__PELLIX__ = { passthrough: (url) => url });

test('in the app a video held in memory is bounded and let go with its card', async (t) => {
  await t.test('the object address is revoked when the card leaves the flow', async (t) => {
    standin.reset();
    standin.routes['POST /api/video/generate'] = jsonHandler(200, {
      ready: true,
      url: '/files/out/clip.mp4',
    });
    standin.routes['GET /files/out/clip.mp4'] = rawHandler(200, 'x'.repeat(4096), 'video/mp4');
    const page = await openMedia(t, { init: withPassthrough });
    await page.fill('#message-input', '海边日落');
    await page.click('#gen-video-btn');
    await cardsDone(page, 1);
    assert.equal((await lastCard(page)).label, '完成');
    const source = await page.getAttribute('video.gen-preview', 'src');
    assert.match(source, /^blob:/);
    const held = (url) =>
      page.evaluate(
        (u) =>
          fetch(u).then(
            (r) => r.text().then((b) => b.length),
            () => 0,
          ),
        url,
      );
    assert.equal(await held(source), 4096);
    await page.click('#stab-sessions');
    await page.click('#new-session');
    assert.equal(await held(source), 0);
  });
  await t.test('a video above 128 MiB is refused, named so on its card', async (t) => {
    standin.reset();
    const rest = gate();
    t.after(() => rest.open());
    standin.routes['POST /api/video/generate'] = jsonHandler(200, {
      ready: true,
      url: '/files/out/huge.mp4',
    });
    standin.routes['GET /files/out/huge.mp4'] = async (req, res) => {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': String(150 * 2 ** 20) });
      res.write(Buffer.alloc(1024));
      await rest.promise;
      res.destroy();
    };
    const page = await openMedia(t, { init: withPassthrough });
    await page.fill('#message-input', '很长的视频');
    await page.click('#gen-video-btn');
    await cardsDone(page, 1);
    const card = await lastCard(page);
    assert.deepEqual(
      [card.label, card.body],
      ['失败', '视频加载失败: 媒体文件超过 128 MiB, 未载入'],
    );
    assert.equal(await standin.requestsTo('/files/out/huge.mp4')[0].outcome, 'aborted');
  });
  await t.test('the read stops when the card leaves the flow', async (t) => {
    standin.reset();
    const rest = gate();
    t.after(() => rest.open());
    standin.routes['POST /api/video/generate'] = jsonHandler(200, {
      ready: true,
      url: '/files/out/slow.mp4',
    });
    standin.routes['GET /files/out/slow.mp4'] = async (req, res) => {
      res.writeHead(200, { 'Content-Type': 'video/mp4' });
      res.write(Buffer.alloc(1024));
      await rest.promise;
      res.end();
    };
    const page = await openMedia(t, { init: withPassthrough });
    await page.fill('#message-input', '慢慢来');
    await page.click('#gen-video-btn');
    const request = await standin.nextRequest('GET /files/out/slow.mp4');
    assert.equal((await lastCard(page)).label, '生成中', 'not 完成 before the player has it');
    await page.click('#stab-sessions');
    await page.click('#new-session');
    const outcome = await Promise.race([
      request.outcome,
      new Promise((resolve) => setTimeout(() => resolve('still reading after 10 s'), 10000)),
    ]);
    assert.equal(outcome, 'aborted');
  });
});

test('service failures end in their cards, worded as the service client words them, as text', async (t) => {
  const cases = [
    [
      'analysis refused',
      'POST /api/vision/analyze',
      jsonHandler(500, { error: '<b>显存</b>不足' }),
      (page) => pickFile(page, 'a.png'),
      '图片分析失败: 图片分析请求失败 HTTP 500 — <b>显存</b>不足',
    ],
    [
      'generation refused',
      'POST /api/images/generate',
      jsonHandler(503, { error: '<i>排队</i>已满' }),
      async (page) => {
        await page.fill('#message-input', '猫');
        await page.click('#gen-image-btn');
      },
      '图片生成失败: 图片生成请求失败 HTTP 503 — <i>排队</i>已满',
    ],
    [
      'video submission without task id',
      'POST /api/video/generate',
      jsonHandler(200, { ok: false, message: '<b>GPU</b> 忙' }),
      async (page) => {
        await page.fill('#message-input', '猫');
        await page.click('#gen-video-btn');
      },
      '视频生成失败: 视频任务提交失败(缺少 taskId): <b>GPU</b> 忙',
    ],
  ];
  for (const [name, route, handler, act, body] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      standin.routes[route] = handler;
      const page = await openMedia(t);
      await act(page);
      await cardsDone(page, 1);
      const card = await lastCard(page);
      assert.deepEqual([card.label, card.body, card.markup], ['失败', body, 0]);
      assert.match(card.cls, / err$/);
      assert.deepEqual(await sessionMessages(page), []);
    });
  }
});

test('the prompt row: placeholders, cancel, an empty confirm, a confirmed prompt', async (t) => {
  const page = await openMedia(t);
  const row = () =>
    page.evaluate(() => [
      document.getElementById('gen-prompt-row').hidden,
      document.getElementById('gen-prompt-input').placeholder,
    ]);
  await page.click('#gen-image-btn');
  assert.deepEqual(await row(), [false, '输入生图提示词…']);
  await page.click('#gen-video-btn');
  assert.deepEqual(await row(), [false, '输入视频提示词…(生成约 1-5 分钟)']);
  // Straight from 🎬 to 🎨: the row shows the hint of the tool that is open.
  await page.click('#gen-image-btn');
  assert.deepEqual(await row(), [false, '输入生图提示词…']);
  await page.click('#gen-video-btn');
  await page.click('#gen-cancel');
  await page.click('#gen-image-btn');
  assert.deepEqual(await row(), [false, '输入生图提示词…']);
  await page.click('#gen-confirm');
  assert.deepEqual(await row(), [true, '输入生图提示词…']);
  await page.click('#gen-image-btn');
  await page.fill('#gen-prompt-input', ' 山 ');
  await page.press('#gen-prompt-input', 'Enter');
  assert.equal(await page.locator('.gen-card').count(), 0, 'Enter has no effect');
  await page.click('#gen-confirm');
  await cardsDone(page, 1);
  assert.equal((await lastCard(page)).title, '图片生成 · 山');
});

test('the demo service answers every media tool', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`${standin.base}/index.html?mock=1`);
  await page.waitForFunction(() => document.getElementById('model-select')?.options.length === 5);
  const before = standin.requests.length;
  await pickFile(page, 'x.png');
  await page.fill('#message-input', '猫');
  await page.click('#gen-image-btn');
  await page.fill('#message-input', '狗');
  await page.click('#gen-video-btn');
  await cardsDone(page, 3);
  const all = await cards(page);
  assert.deepEqual(
    all.map((c) => c.label),
    ['完成', '完成', '完成'],
  );
  assert.equal(
    await page.evaluate(() => document.querySelector('img.gen-preview').src.slice(0, 22)),
    'data:image/png;base64,',
  );
  assert.match(
    await page.getAttribute('video.gen-preview', 'src'),
    /\/files\/out\/mock-video\.mp4$/,
  );
  const media = standin.requests
    .slice(before)
    .filter((r) => /^\/api\/(vision|images|video)\//.test(r.path));
  assert.deepEqual(media, [], 'nothing reaches the service');
});

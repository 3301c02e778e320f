// A long conversation (as page storage gives it: its last 200 messages) drawn from its end: the last messages at once, the older ones when the page
// is idle or the user scrolls up to them, without moving what the user looks at; and a jump to
// an old message draws what it needs first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler } from '../standin/server.mjs';
import { openWorkspace, u, a } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const at = new Date(Date.now() - 3600000).toISOString();
const session = (id, title, messages) => ({ id, title, createdAt: at, updatedAt: at, messages });
const conversation = (count) =>
  Array.from({ length: count }, (_, i) => (i % 2 ? a(`**回答 ${i}**\n\n- 要点`) : u(`问题 ${i}`)));

async function open(t, sessions) {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context } = await openWorkspace(browser, standin, {
    storage: { 'pellix.sessions.v1': JSON.stringify(sessions) },
  });
  t.after(() => context.close());
  return page;
}

const rowTexts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#chat-box > .msg-user, #chat-box > .assistant-wrap')].map(
      (row) => row.querySelector('.bubble').textContent,
    ),
  );

test('long replies are drawn fewer at once, still filling a screen above the view', async (t) => {
  const paragraph = '这一段回答写得比较长，用来占满几行。'.repeat(12);
  const long = Array.from({ length: 200 }, (_, i) =>
    i % 2 ? a(`### 回答 ${i}\n\n${paragraph}\n\n${paragraph}`) : u(`问题 ${i}`),
  );
  const page = await open(t, [session('short', '短', [u('你好')]), session('long', '长', long)]);
  await page.click('#stab-sessions');
  // The switch's first draw as it was, before any batch drawn later joins it.
  await page.evaluate(() => {
    const box = document.getElementById('chat-box');
    new MutationObserver((records, watch) => {
      const rows = box.querySelectorAll(':scope > .msg-user, :scope > .assistant-wrap');
      if (rows.length < 2) return;
      watch.disconnect();
      const top = rows[0].getBoundingClientRect().top;
      window.firstDraw = {
        rows: rows.length,
        above: (box.getBoundingClientRect().top - top) / box.clientHeight,
      };
    }).observe(box, { childList: true });
  });
  await page.click('#session-list .session-item:has-text("长")');
  const first = await page.waitForFunction(() => window.firstDraw).then((h) => h.jsonValue());
  assert.ok(first.rows < 40, `${first.rows} rows at once`);
  assert.ok(first.above > 1, `the first row drawn is ${first.above.toFixed(2)} screens above`);
});

test('a switch draws the end first and the rest when the page is idle, the end staying in view', async (t) => {
  const long = conversation(200);
  const page = await open(t, [session('short', '短', [u('你好')]), session('long', '长', long)]);
  await page.click('#stab-sessions');
  await page.click('#session-list .session-item:has-text("长")');
  const first = await rowTexts(page);
  assert.ok(first.length < 200, `${first.length} rows at once`);
  assert.equal(first.at(-1), '回答 199要点');
  await page.waitForFunction(
    () =>
      document.querySelectorAll('#chat-box > .msg-user, #chat-box > .assistant-wrap').length ===
      200,
  );
  const rows = await rowTexts(page);
  assert.equal(rows[0], '问题 0');
  assert.equal(rows[199], '回答 199要点');
  // The view is still at the end.
  const atEnd = await page.evaluate(() => {
    const box = document.getElementById('chat-box');
    return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
  });
  assert.equal(atEnd, true);
});

test('scrolling up draws the older messages above without moving the one in view', async (t) => {
  const page = await open(t, [session('long', '长', conversation(200))]);
  await page.waitForFunction(() => document.querySelector('#chat-box .msg-user'));
  // The first drawn row, and where it is on screen before and after the rows above it come.
  const probe = () =>
    page.evaluate(() => {
      const box = document.getElementById('chat-box');
      const first = box.querySelector(':scope > .msg-user, :scope > .assistant-wrap');
      const mark = (window.firstRow ??= first);
      return {
        rows: box.querySelectorAll(':scope > .msg-user, :scope > .assistant-wrap').length,
        top: Math.round(mark.getBoundingClientRect().top - box.getBoundingClientRect().top),
        text: mark.querySelector('.bubble').textContent,
      };
    });
  const before = await probe();
  await page.evaluate(() => {
    const box = document.getElementById('chat-box');
    window.firstRow.scrollIntoView({ block: 'start' });
    window.seen = box.scrollTop;
  });
  const shown = await probe();
  await page.waitForFunction(
    (n) =>
      document.querySelectorAll('#chat-box > .msg-user, #chat-box > .assistant-wrap').length > n,
    before.rows,
  );
  const after = await probe();
  assert.equal(after.text, before.text);
  assert.ok(Math.abs(after.top - shown.top) <= 1, `moved from ${shown.top} to ${after.top}`);
});

test('a jump to an old message draws what it needs, and the message is in view', async (t) => {
  const page = await open(t, [session('long', '长', conversation(200))]);
  await page.waitForFunction(() => document.querySelector('#chat-box .msg-user'));
  await page.keyboard.press('Control+Shift+F');
  await page.fill('#search-input', '问题 4');
  await page.waitForFunction(() => document.querySelector('#search-results .search-option'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#chat-box .message-target'));
  const target = await page.evaluate(() => {
    const row = document.querySelector('#chat-box .message-target');
    const box = document.getElementById('chat-box').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return {
      text: row.querySelector('.bubble').textContent,
      inView: r.top >= box.top && r.bottom <= box.bottom,
    };
  });
  assert.deepEqual(target, { text: '问题 4', inView: true });
});

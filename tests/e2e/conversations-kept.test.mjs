// Conversations never lost in silence, in a browser: an unreadable stored value is kept aside
// before anything is written over it, a save that cannot be written says so once, the export of
// every conversation and its import back, and the list of every conversation the service keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler } from '../standin/server.mjs';
import {
  openWorkspace,
  send,
  idle,
  storedSessions,
  sessionRows,
  text,
  u,
  a,
  record,
} from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const KEY = 'pellix.sessions.v1';

// The health check has reported, so the status line changes only by what the test does.
const settled = (page) =>
  page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
  );

const statusLine = (page) => text(page, '#status-text');

// Every text the status line showed since the page started.
function recordStatus() {
  window.statusSeen = [];
  new MutationObserver(() => {
    const line = document.getElementById('status-text')?.textContent;
    if (line !== undefined && window.statusSeen.at(-1) !== line) window.statusSeen.push(line);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const storageKeys = (page) =>
  page.evaluate(() => Object.fromEntries(Object.entries({ ...localStorage })));

test('an unreadable stored value is kept aside, whole, before the first save writes the key', async (t) => {
  const cases = [
    ['truncated JSON', `[${JSON.stringify(record('A', [u('仍可读的原文')]))}`.slice(0, -20)],
    ['not JSON at all', 'pellix sessions, by hand'],
    ['JSON that is no list', '{"sessions": []}'],
  ];
  for (const [name, value] of cases) {
    await t.test(name, async () => {
      standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
      const { page, context } = await openWorkspace(browser, standin, {
        storage: { [KEY]: value },
      });
      t.after(() => context.close());
      await page.waitForFunction(() =>
        document.getElementById('status-text').textContent.includes('无法读取'),
      );
      const said = await statusLine(page);
      const [asideKey] = Object.keys(await storageKeys(page)).filter((k) =>
        k.startsWith(`${KEY}.unreadable-`),
      );
      assert.ok(asideKey, 'a key of its own');
      assert.match(said, new RegExp(`原数据已另存到页面存储键 ${asideKey.replace(/[.]/g, '\\.')}`));
      const kept = await storageKeys(page);
      assert.equal(kept[asideKey], value, 'the text is kept as it was');
      assert.equal(kept[KEY], value, 'nothing written over it yet');
      await send(page, '新的开始');
      await idle(page);
      const after = await storageKeys(page);
      assert.equal(after[asideKey], value, 'the copy outlives the first save');
      assert.deepEqual(
        JSON.parse(after[KEY]).map((s) => s.messages.map((m) => m.content)),
        [['新的开始', '收到: 新的开始']],
      );
      // The news stays on the line through routine messages.
      await page.click('#health-retry');
      await page.waitForFunction(() => !document.getElementById('health-retry').disabled);
      assert.match(await statusLine(page), /无法读取/);
    });
  }
});

test('a save page storage refuses is said once, in the line, and leaves the badge to the service', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context } = await openWorkspace(browser, standin, {
    init: () => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'pellix.sessions.v1' && window.refuseSessions)
          throw new DOMException('refused', 'SecurityError');
        return setItem.call(this, key, value);
      };
    },
  });
  t.after(() => context.close());
  await settled(page);
  await page.evaluate(recordStatus);
  await page.evaluate(() => (window.refuseSessions = true));
  for (const message of ['一', '二']) {
    await send(page, message);
    await idle(page);
  }
  const refusal =
    '页面存储不可用(SecurityError), 最新更改未保存到本地(服务可达时会话仍会发送到服务)';
  const seen = await page.evaluate(() => window.statusSeen);
  assert.deepEqual(
    seen.filter((line) => line === refusal),
    [refusal],
    'four failed saves, one message',
  );
  assert.equal(await page.evaluate(() => document.getElementById('status-text').className), 'err');
  assert.equal(await text(page, '#health-text'), '服务在线');
  // Once a save lands again, a later refusal is news again.
  await page.evaluate(() => (window.refuseSessions = false));
  await send(page, '三');
  await idle(page);
  await page.evaluate(() => {
    document.getElementById('status-text').textContent = '';
    window.refuseSessions = true;
  });
  await send(page, '四');
  await idle(page);
  const again = await page.evaluate(() => window.statusSeen);
  assert.equal(again.filter((line) => line === refusal).length, 2);
});

// Runs a palette entry and gives the file the browser saved, parsed.
async function exportAll(page) {
  const downloading = page.waitForEvent('download');
  await page.keyboard.press('Control+K');
  await page.keyboard.type('导出全部会话');
  await page.keyboard.press('Enter');
  const download = await downloading;
  return {
    name: download.suggestedFilename(),
    file: JSON.parse(await readFile(await download.path(), 'utf8')),
  };
}

// Imports `content` through the palette entry and its file chooser.
async function importFile(page, content, name = 'conversations.json') {
  const choosing = page.waitForEvent('filechooser');
  await page.keyboard.press('Control+K');
  await page.keyboard.type('导入会话');
  await page.keyboard.press('Enter');
  const chooser = await choosing;
  await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(content) });
}

test('export writes every conversation whole, here and on the service; import merges it back by id', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  // A service that keeps more than the page posts: the page's posts leave its copy as it was.
  standin.routes['POST /api/sessions'] = jsonHandler(200, { ok: true });
  const long = Array.from({ length: 250 }, (_, i) => (i % 2 ? a(`答${i}`) : u(`问${i}`)));
  standin.sessions.set('S', {
    id: 'S',
    title: '服务上的会话',
    messages: long,
    updated: Date.now() - 3600000,
  });
  const here = [record('A', [u('本地一'), a('回答一')], 5, '本地A')];
  const { page, context } = await openWorkspace(browser, standin, {
    storage: { [KEY]: JSON.stringify(here) },
  });
  t.after(() => context.close());
  await settled(page);

  const { name, file } = await exportAll(page);
  assert.match(name, /^pellix-conversations-\d{8}-\d{6}\.json$/);
  assert.equal(file.format, 'pellix-conversations');
  assert.equal(file.version, 1);
  assert.ok(!Number.isNaN(Date.parse(file.exportedAt)));
  const byId = Object.fromEntries(file.sessions.map((s) => [s.id, s]));
  assert.deepEqual(Object.keys(byId).sort(), ['A', 'S']);
  assert.deepEqual(byId.A.messages, here[0].messages);
  assert.equal(byId.S.messages.length, 250, 'all messages, not the last 200');
  assert.deepEqual(Object.keys(byId.A).sort(), [
    'createdAt',
    'id',
    'messages',
    'title',
    'updatedAt',
  ]);

  // The file comes back into a page that holds a shorter copy of A and none of S or B.
  const shorter = [record('A', [u('本地一')], 5, '本地A')];
  await page.evaluate(
    ([key, value]) => localStorage.setItem(key, value),
    [KEY, JSON.stringify(shorter)],
  );
  standin.sessions.clear();
  await page.reload();
  await settled(page);
  file.sessions.push(record('B', [u('文件里的新会话')], 1, '文件B'));
  await importFile(page, JSON.stringify(file));
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('已导入'),
  );
  assert.equal(await statusLine(page), '已导入 3 个会话: 新增 2 个, 合并 1 个');
  const stored = Object.fromEntries((await storedSessions(page)).map((s) => [s.id, s]));
  assert.deepEqual(stored.A.messages, here[0].messages, 'never replaced by the shorter copy');
  // As a restore takes it into the working set: its last 200 messages.
  assert.deepEqual(stored.S.messages, long.slice(-200));
  assert.deepEqual(stored.B.messages, [u('文件里的新会话')]);
  // Imported sessions reach the service too.
  await standin.nextRequest('POST /api/sessions', (r) => r.body?.id === 'S');
});

test('a file that is not an export, is damaged or is too large changes nothing', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const here = [record('A', [u('原样')], 5, '本地A')];
  const { page, context } = await openWorkspace(browser, standin, {
    storage: { [KEY]: JSON.stringify(here) },
  });
  t.after(() => context.close());
  await settled(page);
  const before = await storageKeys(page);
  const cases = [
    ['damaged', '{"format": "pellix-conversations", "version": 1, "sessions": [', /已损坏/],
    ['another format', JSON.stringify({ format: 'chat-export', sessions: [] }), /不是 Pellix/],
    [
      'a later version',
      JSON.stringify({ format: 'pellix-conversations', version: 2, sessions: [] }),
      /不是 Pellix/,
    ],
    [
      'a session without messages',
      JSON.stringify({ format: 'pellix-conversations', version: 1, sessions: [{ id: 'X' }] }),
      /不是 Pellix/,
    ],
  ];
  for (const [name, content, said] of cases) {
    await t.test(name, async () => {
      await page.evaluate(() => (document.getElementById('status-text').textContent = ''));
      await importFile(page, content);
      await page.waitForFunction(() =>
        document.getElementById('status-text').textContent.startsWith('导入失败'),
      );
      assert.match(await statusLine(page), said);
      assert.deepEqual(await storageKeys(page), before);
    });
  }
  await t.test('over 256 MiB', async () => {
    await page.evaluate(() => {
      const input = document.getElementById('import-file-input');
      const transfer = new DataTransfer();
      transfer.items.add(new File([new ArrayBuffer(256 * 1024 * 1024 + 1)], 'big.json'));
      input.files = transfer.files;
      input.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() =>
      document.getElementById('status-text').textContent.startsWith('导入失败'),
    );
    assert.match(await statusLine(page), /超过 256 MiB/);
    assert.deepEqual(await storageKeys(page), before);
  });
});

test('全部会话 lists every conversation the service keeps, newest first, and opens the 25th', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const now = Date.now();
  for (let i = 1; i <= 120; i++)
    standin.sessions.set(`s${i}`, {
      id: `s${i}`,
      title: `第${i}个`,
      messages: [u(`问题${i}`), a(`回答${i}`)],
      updated: now - i * 60000,
    });
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await settled(page);
  await page.click('#stab-sessions');
  await page.click('#all-sessions-btn');
  await page.waitForFunction(() =>
    document.getElementById('all-sessions-note').textContent.includes('个会话'),
  );
  const titles = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#all-sessions-list .all-session-title')].map(
        (n) => n.textContent,
      ),
    );
  const first = await titles();
  assert.ok(first.length >= 50 && first.length < 120, `paged: ${first.length}`);
  const newestFirst = [...standin.sessions.values()]
    .sort((x, y) => y.updated - x.updated)
    .map((s) => s.title);
  assert.deepEqual(first, newestFirst.slice(0, first.length));
  // Scrolling to the end brings the next page, until there is none.
  await page.waitForFunction(() => {
    document.getElementById('all-sessions-end').scrollIntoView();
    return document.querySelectorAll('#all-sessions-list .all-session-title').length === 120;
  });
  assert.equal(await text(page, '#all-sessions-note'), '共 120 个会话');
  assert.equal(
    await page.evaluate(() => document.activeElement?.closest('#all-sessions-overlay') !== null),
    true,
    'the dialog has the focus',
  );
  await page.click('#all-sessions-list .all-session-row:has-text("第25个")');
  await page.waitForFunction(() =>
    document.getElementById('all-sessions-overlay').classList.contains('hidden'),
  );
  await page.waitForFunction(() => document.querySelectorAll('#chat-box .bubble').length === 2);
  const rows = await sessionRows(page);
  assert.deepEqual(rows[0], { title: '第25个', meta: rows[0].meta, active: true });
  assert.equal(rows[0].meta.startsWith('2 条消息'), true);
  assert.deepEqual(
    await page.evaluate(() =>
      [...document.querySelectorAll('#chat-box .bubble')].map((b) => b.textContent),
    ),
    ['问题25', '回答25'],
  );
});

// Managing and redoing conversations: rename, pin, delete with undo; regenerate and edit with their
// versions; copy; each message's time; drafts per conversation; and the key map.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, sseHandler } from '../standin/server.mjs';
import {
  openWorkspace,
  send,
  idle,
  storedSessions,
  sessionRows,
  flow,
  text,
  u,
  a,
  record,
} from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const KEY = 'pellix.sessions.v1';

// A service whose replies are numbered, so a regenerated reply differs from the one before.
function numberedReplies() {
  let n = 0;
  standin.routes['POST /api/chat'] = sseHandler((body) => {
    n += 1;
    const last = body?.messages?.at(-1)?.content ?? '';
    return [{ frame: { delta: `第${n}次回答: ${last}` } }, { frame: { delta: '', done: true } }];
  });
}

async function open(t, sessions = [], extra = {}) {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context, errors } = await openWorkspace(browser, standin, {
    storage: sessions.length ? { [KEY]: JSON.stringify(sessions), ...extra } : extra,
  });
  t.after(() => context.close());
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
  );
  await page.click('#stab-sessions');
  return { page, context, errors };
}

const said = (page) =>
  flow(page).then((rows) =>
    rows.filter((r) => r.cls === 'msg-user' || r.cls === 'assistant-wrap').map((r) => r.text),
  );

// The list row whose title is exactly `title`, and the session's button in it.
const row = (page, title) =>
  page
    .locator('#session-list .session-row')
    .filter({ has: page.locator('.session-title', { hasText: new RegExp(`^${title}$`) }) });
const item = (page, title) => row(page, title).locator('.session-item');

const lastPost = (id) =>
  standin
    .requestsTo('/api/sessions', 'POST')
    .filter((r) => r.body?.id === id)
    .at(-1);

test('rename: F2, a double click or the button; Enter keeps, Escape cancels, empty restores', async (t) => {
  const { page } = await open(t, [record('A', [u('第一个问题'), a('回答')], 5, '第一个问题')]);
  await item(page, '第一个问题').focus();
  await page.keyboard.press('F2');
  await page.keyboard.type('预算讨论');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => document.querySelector('#session-list .session-title')?.textContent === '预算讨论',
  );
  assert.equal(
    await page.evaluate(() => document.activeElement?.querySelector('.session-title')?.textContent),
    '预算讨论',
    'the focus is back on the row',
  );
  assert.equal((await storedSessions(page))[0].title, '预算讨论');
  await standin.nextRequest('POST /api/sessions', (r) => r.body?.title === '预算讨论');
  // A new turn no longer derives the title from the first message.
  await send(page, '再问一句');
  await idle(page);
  assert.equal((await sessionRows(page))[0].title, '预算讨论');
  assert.equal(lastPost('A').body.title, '预算讨论');
  // Escape cancels; a double click opens the field too.
  await item(page, '预算讨论').dblclick();
  await page.keyboard.type('不要');
  await page.keyboard.press('Escape');
  assert.equal((await sessionRows(page))[0].title, '预算讨论');
  // An empty name gives the title back to the first message, and a reload before the service
  // heard of it keeps it: the service's copy is older than the rename.
  standin.routes['POST /api/sessions'] = jsonHandler(503, { ok: false });
  await row(page, '预算讨论').hover();
  await page.click('#session-list .session-rename-btn');
  await page.fill('.session-rename', '   ');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => document.querySelector('#session-list .session-title')?.textContent === '第一个问题',
  );
  const after = standin.requests.length;
  await page.reload();
  const read = await standin.nextRequest('GET /api/sessions', (r) => r.query.includes('id=A'), {
    after,
  });
  await read.outcome;
  await idle(page);
  await page.click('#stab-sessions');
  assert.equal((await sessionRows(page))[0].title, '第一个问题');
});

test('a pinned conversation stands first, in the order pinned, and outlives the 12 limit', async (t) => {
  const many = Array.from({ length: 13 }, (_, i) =>
    record(`s${i}`, [u(`问${i}`)], i + 1, `会话${i}`),
  );
  const { page } = await open(t, many.slice(0, 12));
  await item(page, '会话11').focus();
  await page.keyboard.press('Alt+P');
  await row(page, '会话9').hover();
  await row(page, '会话9').locator('.session-pin-btn').click();
  const titles = async () => (await sessionRows(page)).map((r) => r.title);
  assert.deepEqual((await titles()).slice(0, 3), ['会话11', '会话9', '会话0']);
  assert.equal(
    await row(page, '会话11').locator('.session-pin-btn').getAttribute('aria-label'),
    '取消置顶',
  );
  // Two more new sessions push the list past twelve: the pinned ones are still stored.
  for (let i = 0; i < 3; i++) await page.click('#new-session');
  const stored = (await storedSessions(page)).map((s) => s.title);
  assert.ok(stored.includes('会话11') && stored.includes('会话9'), stored.join());
  await page.reload();
  await page.click('#stab-sessions');
  assert.deepEqual((await titles()).slice(0, 2), ['会话11', '会话9'], 'the pins outlive a reload');
});

test('delete leaves at once with 撤销 for ten seconds; undone it returns whole, else it stays gone', async (t) => {
  standin.sessions.set('B', {
    id: 'B',
    title: '会话B',
    messages: [u('乙')],
    updated: Date.now() - 60000,
  });
  const { page } = await open(t, [
    record('A', [u('甲一'), a('甲二')], 1, '会话A'),
    record('B', [u('乙')], 2, '会话B'),
  ]);
  await item(page, '会话B').focus();
  await page.keyboard.press('Delete');
  assert.deepEqual(
    (await sessionRows(page)).map((r) => r.title),
    ['会话A'],
  );
  assert.equal(await text(page, '#undo-text'), '已删除「会话B」');
  await page.click('#undo-action');
  assert.deepEqual(
    (await sessionRows(page)).map((r) => r.title),
    ['会话A', '会话B'],
  );
  assert.equal(await page.evaluate(() => document.getElementById('undo-bar').hidden), true);

  // Deleted and not undone: the service still lists it, and a restart does not bring it back.
  await page.click('#session-list .session-item:has-text("会话B")');
  await page.waitForFunction(() => document.getElementById('chat-box').textContent.includes('乙'));
  await row(page, '会话B').hover();
  await row(page, '会话B').locator('.session-delete-btn').click();
  assert.equal(
    await page.evaluate(
      () => document.querySelector('#session-list .session-item.active .session-title').textContent,
    ),
    '会话A',
    'the current session moves on',
  );
  await page.click('#undo-close');
  const before = standin.requests.length;
  await page.reload();
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
  );
  await standin.nextRequest('GET /api/sessions', () => true, { after: before });
  await page.click('#stab-sessions');
  await page.waitForTimeout(300);
  assert.deepEqual(
    (await sessionRows(page)).map((r) => r.title),
    ['会话A'],
  );
  const asked = standin.requests.slice(before);
  assert.equal(
    asked.some((r) => r.path === '/api/sessions' && r.query === '?id=B'),
    false,
    'the deleted session is not fetched',
  );
});

test('regenerate keeps the earlier reply as a version; the pager shows each with what followed', async (t) => {
  numberedReplies();
  const { page } = await open(t);
  await send(page, '讲个笑话');
  await idle(page);
  assert.deepEqual(await said(page), ['讲个笑话', '第1次回答: 讲个笑话']);
  await page.click('#chat-box .msg-regenerate');
  await idle(page);
  await page.waitForFunction(
    () => document.querySelector('#chat-box .msg-version')?.textContent === '2/2',
  );
  assert.deepEqual(await said(page), ['讲个笑话', '第2次回答: 讲个笑话']);
  // The service and page storage hold the version on screen.
  assert.deepEqual(lastPost((await storedSessions(page))[0].id).body.messages, [
    u('讲个笑话'),
    a('第2次回答: 讲个笑话'),
  ]);
  await page.click('#chat-box [aria-label="上一版本"]');
  await page.waitForFunction(
    () => document.querySelector('#chat-box .msg-version')?.textContent === '1/2',
  );
  assert.deepEqual(await said(page), ['讲个笑话', '第1次回答: 讲个笑话']);
  assert.deepEqual((await storedSessions(page))[0].messages, [
    u('讲个笑话'),
    a('第1次回答: 讲个笑话'),
  ]);
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
    '下一版本',
    'the focus stays in the pager',
  );
});

test('editing a message starts a new branch; the earlier one, with its reply, stays a version', async (t) => {
  numberedReplies();
  const { page } = await open(t);
  await send(page, '天气怎样');
  await idle(page);
  await send(page, '明天呢');
  await idle(page);
  await page.locator('#chat-box .msg-user').first().locator('.msg-edit-btn').click();
  await page.fill('.msg-edit-field', '北京天气怎样');
  await page.keyboard.press('Enter');
  await idle(page);
  await page.waitForFunction(
    () => document.querySelector('#chat-box .msg-version')?.textContent === '2/2',
  );
  assert.deepEqual(await said(page), ['北京天气怎样', '第3次回答: 北京天气怎样']);
  await page.click('#chat-box [aria-label="上一版本"]');
  await page.waitForFunction(
    () => document.querySelector('#chat-box .msg-version')?.textContent === '1/2',
  );
  assert.deepEqual(await said(page), [
    '天气怎样',
    '第1次回答: 天气怎样',
    '明天呢',
    '第2次回答: 明天呢',
  ]);
  // Versions outlive a reload; the record holds the branch on screen.
  await page.reload();
  await page.waitForFunction(
    () => document.querySelector('#chat-box .msg-version')?.textContent === '1/2',
  );
  assert.equal((await storedSessions(page))[0].messages.length, 4);
  // 取消 leaves the message as it was.
  await page.locator('#chat-box .msg-user').first().locator('.msg-edit-btn').click();
  await page.fill('.msg-edit-field', '不发了');
  await page.click('.msg-edit-actions button:has-text("取消")');
  assert.deepEqual((await said(page))[0], '天气怎样');
});

test('复制 copies a message as written; each message shows its time', async (t) => {
  const { page, context } = await open(t);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: standin.base });
  await send(page, '**加粗**的问题');
  await idle(page);
  await page.locator('#chat-box .assistant-wrap .msg-copy').last().click();
  await page.waitForFunction(() => document.getElementById('announcer').textContent === '已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '收到: **加粗**的问题');
  await page.locator('#chat-box .msg-user .msg-copy').click();
  await page.waitForFunction(
    async () => (await navigator.clipboard.readText()) === '**加粗**的问题',
  );
  const times = await page.evaluate(() =>
    [...document.querySelectorAll('#chat-box time.msg-time')].map((t) => t.dateTime),
  );
  assert.equal(times.length, 2);
  for (const time of times) assert.ok(Date.now() - Date.parse(time) < 60000, time);
  // The Markdown export writes them.
  const downloading = page.waitForEvent('download');
  await page.keyboard.press('Control+K');
  await page.keyboard.type('导出会话');
  await page.keyboard.press('Enter');
  const exported = await readFile(await (await downloading).path(), 'utf8');
  assert.match(exported, /## 用户 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
});

test('a draft stays with its conversation across a switch and a reload; sending clears it', async (t) => {
  const { page } = await open(t, [
    record('A', [u('甲')], 1, '甲'),
    record('B', [u('乙')], 2, '乙'),
  ]);
  await page.fill('#message-input', 'A 的草稿');
  await item(page, '乙').click();
  await page.waitForFunction(() => document.getElementById('message-input').value === '');
  await page.fill('#message-input', 'B 的草稿');
  await item(page, '甲').click();
  await page.waitForFunction(() => document.getElementById('message-input').value === 'A 的草稿');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('message-input').value === 'A 的草稿');
  await page.press('#message-input', 'Enter');
  await idle(page);
  await page.reload();
  await page.click('#stab-sessions');
  await item(page, '乙').click();
  await page.waitForFunction(() => document.getElementById('message-input').value === 'B 的草稿');
  await item(page, '甲').click();
  await page.waitForFunction(() => document.getElementById('message-input').value === '');
});

test('the key map: each key acts, none while an input method composes, and 快捷键 lists them', async (t) => {
  numberedReplies();
  const { page, context } = await open(t, [
    record('A', [u('甲')], 1, '会话A'),
    record('B', [u('乙')], 2, '会话B'),
  ]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: standin.base });
  const current = () =>
    page.evaluate(
      () => document.querySelector('#session-list .session-item.active .session-title').textContent,
    );
  await t.test('Alt+↓ and Alt+↑ move between conversations', async () => {
    await page.click('#chat-box');
    await page.keyboard.press('Alt+ArrowDown');
    await page.waitForFunction(() =>
      document.querySelector('.session-item.active')?.textContent.includes('会话B'),
    );
    await page.keyboard.press('Alt+ArrowUp');
    assert.equal(await current(), '会话A');
  });
  await t.test('Ctrl+Shift+O starts a conversation, Shift+Esc focuses the composer', async () => {
    await page.keyboard.press('Control+Shift+O');
    await page.waitForFunction(
      () => document.querySelectorAll('#session-list .session-item').length === 3,
    );
    assert.equal(await current(), '新会话');
    await page.click('#chat-box');
    await page.keyboard.press('Shift+Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');
  });
  await t.test('Esc stops a running turn', async () => {
    standin.routes['POST /api/chat'] = sseHandler([{ frame: { delta: '慢' } }, { delay: 5000 }]);
    await send(page, '慢慢说');
    await page.waitForFunction(() => document.getElementById('send-btn').textContent === '停止');
    await page.keyboard.press('Escape');
    await idle(page);
    assert.match(
      await page.evaluate(() => document.getElementById('chat-box').textContent),
      /已手动停止/,
    );
  });
  await t.test('Ctrl+Shift+E regenerates, Ctrl+Shift+Y copies the last reply', async () => {
    numberedReplies();
    await send(page, '你好');
    await idle(page);
    await page.keyboard.press('Control+Shift+E');
    await page.waitForFunction(
      () => document.querySelector('#chat-box .msg-version')?.textContent === '2/2',
    );
    await idle(page);
    await page.keyboard.press('Control+Shift+Y');
    await page.waitForFunction(
      async () => (await navigator.clipboard.readText()) === '第2次回答: 你好',
    );
  });
  await t.test('no key acts while an input method composes', async () => {
    const count = await page.locator('#session-list .session-item').count();
    await page.focus('#message-input');
    await page.evaluate(() =>
      document.getElementById('message-input').dispatchEvent(
        new KeyboardEvent('keydown', {
          key: 'O',
          ctrlKey: true,
          shiftKey: true,
          isComposing: true,
          bubbles: true,
        }),
      ),
    );
    assert.equal(await page.locator('#session-list .session-item').count(), count);
  });
  await t.test(
    'Ctrl+/ opens 快捷键, which lists every key; the palette shows them beside its entries',
    async () => {
      await page.keyboard.press('Control+/');
      await page.waitForFunction(
        () => !document.getElementById('shortcuts-overlay').classList.contains('hidden'),
      );
      const listed = await page.evaluate(() =>
        [...document.querySelectorAll('#shortcuts-list dt')].map(
          (dt) => `${dt.textContent} ${dt.nextElementSibling.textContent}`,
        ),
      );
      assert.deepEqual(listed, [
        '命令面板 Ctrl+K',
        '新会话 Ctrl+Shift+O',
        '搜索会话 Ctrl+Shift+F',
        '重新生成最后一条回复 Ctrl+Shift+E',
        '复制最后一条回复 Ctrl+Shift+Y',
        '停止生成 Esc',
        '聚焦输入框 Shift+Esc',
        '上一个会话 Alt+↑',
        '下一个会话 Alt+↓',
        '快捷键 Ctrl+/',
      ]);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Control+K');
      const keys = await page.evaluate(() =>
        [...document.querySelectorAll('#palette-items .palette-item')]
          .filter((row) => row.querySelector('.p-keys'))
          .map(
            (row) =>
              `${row.querySelector('.p-label').textContent} ${row.querySelector('.p-keys').textContent}`,
          ),
      );
      assert.deepEqual(keys, ['新会话 Ctrl+Shift+O', '搜索会话 Ctrl+Shift+F', '快捷键 Ctrl+/']);
    },
  );
});

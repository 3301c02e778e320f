// Sessions in the workbench: page storage and its limits, titles, the restore from the service,
// answers that come late or are older than the local copy, and switching during a reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler, jsonHandler, sendJson, gate } from '../standin/server.mjs';
import { openWorkspace, send, idle, storedSessions, sessionRows, flow } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const u = (content) => ({ role: 'user', content });
const a = (content) => ({ role: 'assistant', content });
const T0 = Date.parse('2026-03-01T08:00:00.000Z');
const local = (id, messages, minutesAgo = 60, title = id) => {
  const at = new Date(Date.now() - minutesAgo * 60000).toISOString();
  return { id, title, createdAt: at, updatedAt: at, messages };
};
const stored = (...sessions) => ({ 'pellix.sessions.v1': JSON.stringify(sessions) });
const onService = (id, messages, updated, title = id) =>
  standin.sessions.set(id, { id, title, messages, updated });

// The service's answer for one session, as it stood when asked, is held on its way until the
// returned gate opens.
function holdFullSession(id) {
  const hold = gate();
  const answer = standin.routes['GET /api/sessions'];
  standin.routes['GET /api/sessions'] = async (req, res, body, url) => {
    if (url.searchParams.get('id') !== id) return answer(req, res, body, url);
    const { title, updated, messages } = standin.sessions.get(id);
    const copy = { session: { id, title, updated, messages: [...messages] } };
    await hold.promise;
    sendJson(res, 200, copy);
  };
  return hold;
}

const bubbles = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#chat-box .bubble')].map(
      (b) => `${b.classList.contains('user') ? 'u' : 'a'}:${b.textContent}`,
    ),
  );

const showSessions = (page) => page.click('#stab-sessions');
const clickRow = (page, title) =>
  page.locator('#session-list .session-item', { hasText: title }).first().click();

test('first run: one new session, the welcome line, and the page opens on the task tree tab', async () => {
  const { page, context, errors } = await openWorkspace(browser, standin);
  await page.waitForFunction(
    () => document.getElementById('status-text').textContent !== '正在连接Pellix服务…',
  );
  const tabs = () =>
    page.evaluate(() =>
      ['stab-sessions', 'pane-sessions', 'stab-tree', 'pane-tree'].map((id) =>
        document.getElementById(id).classList.contains('active'),
      ),
    );
  assert.deepEqual(await tabs(), [false, false, true, true]);
  await showSessions(page);
  assert.deepEqual(await tabs(), [true, true, false, false]);
  assert.deepEqual(await sessionRows(page), [
    { title: '新会话', meta: '0 条消息 · 刚刚', active: true },
  ]);
  assert.deepEqual(await flow(page), [
    {
      cls: 'assistant-wrap',
      text: '你好,我是Pellix 👋 在下方输入消息,我会通过本机服务(127.0.0.1:3866)回复你。',
      parts: [],
    },
  ]);
  assert.equal(await storedSessions(page), null, 'nothing is written before the first save');
  assert.equal(standin.requestsTo('/api/sessions', 'POST').length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('what storage gives: at most 12 sessions and 200 messages each; titles follow the first message', async () => {
  const many = Array.from({ length: 15 }, (_, i) => local(`s${i}`, [], i + 1, `会话${i}`));
  many[2].messages = Array.from({ length: 250 }, (_, i) => (i % 2 ? a(`答${i}`) : u(`问${i}`)));
  standin.routes['GET /api/sessions'] = jsonHandler(503, { ok: false });
  const { page, context } = await openWorkspace(browser, standin, { storage: stored(...many) });
  await showSessions(page);
  const rows = await sessionRows(page);
  assert.equal(rows.length, 12);
  assert.deepEqual(
    rows.map((r) => r.title),
    many.slice(0, 12).map((s) => s.title),
  );
  assert.deepEqual(rows[2].meta, '200 条消息 · 3 分钟前');
  await clickRow(page, '会话2');
  assert.deepEqual((await bubbles(page)).slice(0, 2), ['u:问50', 'a:答51']);

  const titles = [
    ['   你好    世界\n\t再见  ', '你好 世界 再见'],
    ['一二三四五六七八九十'.repeat(4), '一二三四五六七八九十'.repeat(3).slice(0, 28)],
  ];
  for (const [message, title] of titles) {
    await page.click('#new-session');
    assert.equal(await page.textContent('#status-text'), '已新建会话「新会话」');
    await send(page, message);
    await idle(page);
    assert.equal((await sessionRows(page))[0].title, title);
  }
  await context.close();
});

test('twelve sessions survive a reload; a 13th is listed until the next reload', async () => {
  standin.routes['GET /api/sessions'] = jsonHandler(503, { ok: false });
  const { page, context } = await openWorkspace(browser, standin);
  await showSessions(page);
  await send(page, '最早的会话');
  await idle(page);
  for (let i = 0; i < 11; i++) await page.click('#new-session');
  await send(page, '第十二个');
  await idle(page);
  let rows = await sessionRows(page);
  assert.equal(rows.length, 12);
  const twelve = (await storedSessions(page)).map((s) => s.id);
  assert.equal(twelve.length, 12);

  await page.reload();
  await page.waitForFunction(() => document.getElementById('model-select')?.options.length === 5);
  await showSessions(page);
  rows = await sessionRows(page);
  assert.deepEqual(
    rows.map((r) => r.title),
    ['第十二个', ...Array(10).fill('新会话'), '最早的会话'],
  );
  assert.deepEqual(
    rows.map((r) => r.meta.split(' · ')[0]),
    ['2 条消息', ...Array(10).fill('0 条消息'), '2 条消息'],
  );
  assert.deepEqual(await bubbles(page), ['u:第十二个', 'a:收到: 第十二个']);

  await page.click('#new-session');
  rows = await sessionRows(page);
  assert.equal(rows.length, 13);
  assert.deepEqual([rows[0].title, rows[0].active, rows[12].title], ['新会话', true, '最早的会话']);
  const kept = await storedSessions(page);
  assert.equal(kept.length, 12);
  assert.deepEqual(
    kept.slice(1).map((s) => s.id),
    twelve.slice(0, 11),
    'the oldest is left out of storage',
  );
  await page.reload();
  await page.waitForFunction(() => document.getElementById('model-select')?.options.length === 5);
  assert.equal((await sessionRows(page)).length, 12);
  await context.close();
});

test('the restore adds the service sessions at the front and opens one in full', async () => {
  // A first run: the service's newest session is opened.
  onService('X', [u('服务端的问题'), a('服务端的回答')], T0 + 2000, '服务端会话');
  onService('Y', [u('另一个')], T0 + 1000, '另一个会话');
  let { page, context } = await openWorkspace(browser, standin);
  await showSessions(page);
  await page.waitForFunction(
    () => document.querySelectorAll('#session-list .session-item').length === 3,
  );
  await page.waitForFunction(
    () =>
      document.querySelector('#session-list .session-item.active .session-title').textContent ===
      '服务端会话',
  );
  let rows = await sessionRows(page);
  // Unknown sessions go to the front in the reverse of the service's order (newest first).
  assert.deepEqual(
    rows.map((r) => [r.title, r.meta.split(' · ')[0], r.active]),
    [
      ['另一个会话', '0 条消息', false],
      ['服务端会话', '2 条消息', true],
      ['新会话', '0 条消息', false],
    ],
  );
  assert.deepEqual(await bubbles(page), ['u:服务端的问题', 'a:服务端的回答']);
  const saved = await storedSessions(page);
  assert.deepEqual(saved.map((s) => s.id).slice(0, 2), ['Y', 'X']);
  assert.equal(saved[1].updatedAt, new Date(T0 + 2000).toISOString());
  await clickRow(page, '另一个会话');
  await page.waitForFunction(() =>
    document
      .querySelector('#session-list .session-item.active .session-meta')
      .textContent.startsWith('1 条消息'),
  );
  assert.deepEqual(await bubbles(page), ['u:另一个']);
  await context.close();

  // With a current session the service also knows, that one stays open.
  standin.reset();
  onService('X', [u('服务端的问题')], T0, '服务端会话');
  onService('A', [u('本地的')], Date.now());
  ({ page, context } = await openWorkspace(browser, standin, {
    storage: stored(local('A', [u('本地的')], 5)),
  }));
  await showSessions(page);
  await page.waitForFunction(
    () => document.querySelectorAll('#session-list .session-item').length === 2,
  );
  await standin.nextRequest('POST /api/sessions');
  rows = await sessionRows(page);
  assert.deepEqual(
    rows.map((r) => [r.title, r.active]),
    [
      ['服务端会话', false],
      ['A', true],
    ],
  );
  assert.deepEqual(await bubbles(page), ['u:本地的']);
  await context.close();
});

test('the restore merges each copy without losing a local message', async () => {
  const cases = [
    {
      name: 'service older',
      local: [u('1'), a('1'), u('2'), a('2')],
      service: [u('1'), a('1')],
      want: [u('1'), a('1'), u('2'), a('2')],
    },
    {
      name: 'service newer',
      local: [u('1'), a('1')],
      service: [u('1'), a('1'), u('2'), a('2')],
      want: [u('1'), a('1'), u('2'), a('2')],
    },
    { name: 'service empty', local: [u('1')], service: [], want: [u('1')] },
    {
      name: 'went apart',
      local: [u('1'), a('1'), u('本机')],
      service: [u('1'), a('1'), u('手机'), a('答手机')],
      want: [u('1'), a('1'), u('手机'), a('答手机'), u('本机')],
    },
  ];
  for (const c of cases) {
    standin.reset();
    onService('A', c.service, Date.now());
    const { page, context } = await openWorkspace(browser, standin, {
      storage: stored(local('A', c.local, 5)),
    });
    const saved = await standin.nextRequest('POST /api/sessions', (r) => r.body.id === 'A');
    await page.waitForFunction(
      (n) => document.querySelectorAll('#chat-box .bubble').length === n,
      c.want.length,
    );
    assert.deepEqual(
      await bubbles(page),
      c.want.map((m) => `${m.role[0]}:${m.content}`),
      c.name,
    );
    assert.deepEqual((await storedSessions(page))[0].messages, c.want, c.name);
    assert.deepEqual(saved.body.messages, c.want, `${c.name}: the service gets the merged copy`);
    await context.close();
  }
});

test('a late answer never pulls the view back to a session the user has left', async () => {
  onService('A', [u('1'), a('1'), u('手机上'), a('手机答')], Date.now(), '会话A');
  const hold = holdFullSession('A');
  const { page, context } = await openWorkspace(browser, standin, {
    storage: stored(
      local('A', [u('1'), a('1')], 5, '会话A'),
      local('B', [u('b'), a('bb')], 10, '会话B'),
    ),
  });
  await standin.nextRequest('GET /api/sessions', (r) => r.query === '?id=A');
  await showSessions(page);
  await clickRow(page, '会话B');
  await standin.nextRequest('GET /api/sessions', (r) => r.query === '?id=B');
  hold.open();
  const saved = await standin.nextRequest('POST /api/sessions');
  await page.waitForFunction(() =>
    document
      .querySelector('#session-list .session-item .session-meta')
      .textContent.startsWith('4 条消息'),
  );
  assert.equal(saved.body.id, 'B', 'the restore saves the session on screen');
  assert.deepEqual(await bubbles(page), ['u:b', 'a:bb']);
  assert.deepEqual(
    (await sessionRows(page)).map((r) => [r.title, r.active]),
    [
      ['会话A', false],
      ['会话B', true],
    ],
  );
  assert.deepEqual((await storedSessions(page))[0].messages, [
    u('1'),
    a('1'),
    u('手机上'),
    a('手机答'),
  ]);
  await context.close();
});

test('sending while the restore is in flight keeps the new turn and its reply', async () => {
  const cases = [
    {
      name: 'service copy equal',
      service: [u('1'), a('1')],
      want: [u('1'), a('1'), u('新消息'), a('收到: 新消息')],
    },
    {
      name: 'service copy went apart',
      service: [u('1'), a('1'), u('别处'), a('别处答')],
      want: [u('1'), a('1'), u('别处'), a('别处答'), u('新消息'), a('收到: 新消息')],
    },
  ];
  for (const c of cases) {
    standin.reset();
    onService('A', c.service, Date.now());
    const holdRestore = holdFullSession('A');
    const holdReply = gate();
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { delta: '收到: ' } },
      { until: holdReply.promise },
      { frame: { delta: '新消息' } },
      { frame: { evidence_level: 'E1' } },
    ]);
    const { page, context } = await openWorkspace(browser, standin, {
      storage: stored(local('A', [u('1'), a('1')], 5)),
    });
    await standin.nextRequest('GET /api/sessions', (r) => r.query === '?id=A');
    await send(page, '新消息');
    await page.waitForFunction(
      () => document.querySelector('.stream-text')?.textContent === '收到: ',
    );
    // The restore answers in the middle of the reply: the reply on screen is not wiped.
    holdRestore.open();
    const after = standin.requests.length;
    await standin.nextRequest('POST /api/sessions', () => true, { after });
    holdReply.open();
    await idle(page);
    const rows = await flow(page);
    assert.deepEqual(rows.at(-1).parts, ['bubble assistant', 'chat-meta done-row'], c.name);
    assert.equal(rows.at(-1).text.startsWith('收到: 新消息'), true, c.name);
    assert.deepEqual((await storedSessions(page))[0].messages, c.want, c.name);
    const last = await standin.nextRequest(
      'POST /api/sessions',
      (r) => r.body.messages.length === c.want.length,
    );
    assert.deepEqual(last.body.messages, c.want, c.name);
    await context.close();
  }
});

test('switching sessions during a reply stops the reply first and keeps only the user message', async () => {
  const hold = gate();
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { delta: '说到一半' } },
    { until: hold.promise },
    { frame: { delta: '后半' } },
  ]);
  const { page, context } = await openWorkspace(browser, standin, {
    storage: stored(local('A', [], 5, '会话A'), local('B', [u('b'), a('bb')], 10, '会话B')),
  });
  await showSessions(page);
  await send(page, '问A');
  await page.waitForFunction(
    () => document.querySelector('.stream-text')?.textContent === '说到一半',
  );
  await clickRow(page, '会话B');
  await idle(page);
  hold.open();
  assert.deepEqual(
    await flow(page).then((rows) => rows.map((r) => r.text)),
    ['b', 'bb'],
    'no stop note in the other session',
  );
  assert.deepEqual((await storedSessions(page))[0].messages, [u('问A')]);
  assert.equal(standin.requestsTo('/api/chat').length, 1);
  await clickRow(page, '问A');
  assert.deepEqual(await bubbles(page), ['u:问A']);
  await context.close();
});

// Sessions in the workbench: page storage and its limits, titles, the restore from the service,
// answers that come late or are older than the local copy, and switching during a reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler, jsonHandler, sendJson, gate } from '../standin/server.mjs';
import {
  openWorkspace,
  send,
  idle,
  storedSessions,
  sessionRows,
  flow,
  u,
  a,
} from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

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
      cls: 'assistant-wrap welcome',
      text: `你好,我是Pellix 👋 在下方输入消息,我会通过本机服务(127.0.0.1:${standin.port})回复你。`,
      parts: [],
    },
  ]);
  assert.equal(await storedSessions(page), null, 'nothing is written before the first save');
  assert.equal(standin.requestsTo('/api/sessions', 'POST').length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the welcome line names the service address in force', async (t) => {
  const cases = [
    [
      'a name of this computer',
      () => `http://localhost:${standin.port}`,
      () => `本机服务(localhost:${standin.port})`,
    ],
    [
      'an address on the local network',
      () => 'http://192.168.1.8:3866',
      () => 'Pellix服务(192.168.1.8:3866)',
    ],
  ];
  for (const [name, base, where] of cases) {
    await t.test(name, async (t) => {
      const { page, context } = await openWorkspace(browser, standin, {
        base: base(),
        // Nothing leaves this computer: the page's requests to another host fail at once.
        beforeLoad: (page, context) =>
          context.route('http://192.168.1.8:3866/**', (route) => route.abort('connectionrefused')),
      });
      t.after(() => context.close());
      assert.equal(
        (await flow(page))[0].text,
        `你好,我是Pellix 👋 在下方输入消息,我会通过${where()}回复你。`,
      );
    });
  }
});

test('what storage gives: at most 12 sessions and 200 messages each; titles follow the first message', async (t) => {
  const many = Array.from({ length: 15 }, (_, i) => local(`s${i}`, [], i + 1, `会话${i}`));
  many[2].messages = Array.from({ length: 250 }, (_, i) => (i % 2 ? a(`答${i}`) : u(`问${i}`)));
  standin.routes['GET /api/sessions'] = jsonHandler(503, { ok: false });
  const { page, context } = await openWorkspace(browser, standin, { storage: stored(...many) });
  t.after(() => context.close());
  await showSessions(page);
  const rows = await sessionRows(page);
  assert.equal(rows.length, 12);
  assert.deepEqual(
    rows.map((r) => r.title),
    many.slice(0, 12).map((s) => s.title),
  );
  assert.deepEqual(rows[2].meta, '200 条消息 · 3 分钟前');
  await clickRow(page, '会话2');
  // Drawn from its end: once all of it is drawn, it starts with the 51st message.
  await page.waitForFunction(() => document.querySelectorAll('#chat-box .bubble').length === 200);
  assert.deepEqual((await bubbles(page)).slice(0, 2), ['u:问50', 'a:答51']);

  const titles = [
    ['   你好    世界\n\t再见  ', '你好 世界 再见'],
    ['一二三四五六七八九十'.repeat(4), '一二三四五六七八九十'.repeat(3).slice(0, 28)],
  ];
  for (const [message, title] of titles) {
    await t.test(title, async () => {
      await page.click('#new-session');
      assert.equal(await page.textContent('#status-text'), '已新建会话「新会话」');
      await send(page, message);
      await idle(page);
      assert.equal((await sessionRows(page))[0].title, title);
    });
  }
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

test('the restore merges each copy without losing a local message', async (t) => {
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
    await t.test(c.name, async (t) => {
      standin.reset();
      onService('A', c.service, Date.now());
      const { page, context } = await openWorkspace(browser, standin, {
        storage: stored(local('A', c.local, 5)),
      });
      t.after(() => context.close());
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
    });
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

test('sending while the restore is in flight keeps the new turn and its reply', async (t) => {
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
    await t.test(c.name, async (t) => {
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
      t.after(() => context.close());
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
    });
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

// A session of `n` messages, question and answer in turn, numbered from `from`.
const talk = (from, n) =>
  Array.from({ length: n }, (_, k) => (k % 2 ? a(`答${from + k}`) : u(`问${from + k}`)));
const keyOf = (m) => `${m.role}:${m.content}`;
const duplicates = (messages) => messages.length - new Set(messages.map(keyOf)).size;

test('merging two copies of a session keeps every message once', async (t) => {
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  const S = talk(0, 10);
  const cases = [
    { name: 'equal', local: S, service: S, want: S },
    { name: 'service holds an older window', local: S.slice(2), service: S.slice(0, 8), want: S },
    { name: 'service holds a newer window', local: S.slice(0, 8), service: S.slice(2), want: S },
    { name: 'service holds a slice', local: S, service: S.slice(3, 6), want: S },
    { name: 'local is a slice of the service copy', local: S.slice(3, 6), service: S, want: S },
    {
      name: 'diverged after a common run',
      local: [...S.slice(0, 4), u('本机')],
      service: [...S.slice(0, 4), u('手机'), a('答手机')],
      want: [...S.slice(0, 4), u('手机'), a('答手机'), u('本机')],
    },
    {
      name: 'a message rewritten by the service',
      local: S.slice(0, 6),
      service: [...S.slice(0, 3), a('改写'), ...S.slice(4, 6)],
      want: [...S.slice(0, 3), a('改写'), S[3], ...S.slice(4, 6)],
    },
    { name: 'empty local copy', local: [], service: S, want: S },
    { name: 'empty service copy', local: S, service: [], want: S },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const merged = await page.evaluate(
        ({ local, service }) =>
          import('/workspace/session-merge.js').then(
            (m) => m.mergeMessages(local, service).messages,
          ),
        c,
      );
      assert.deepEqual(merged, c.want);
      assert.equal(duplicates(merged), 0, 'no message twice');
      const kept = new Set(merged.map(keyOf));
      for (const m of c.local.filter((m) => m.role === 'user'))
        assert.ok(kept.has(keyOf(m)), `the user's ${m.content} is kept`);
    });
  }
});

test('a failed post, then a reload: the older window at the service duplicates nothing', async () => {
  const S = talk(0, 200);
  onService('A', S, Date.now(), '长会话');
  const { page, context } = await openWorkspace(browser, standin, {
    storage: stored(local('A', S, 5, '长会话')),
  });
  await standin.nextRequest('POST /api/sessions', (r) => r.body.id === 'A');
  standin.routes['POST /api/sessions'] = jsonHandler(503, { ok: false });
  await send(page, '新问题');
  await idle(page);
  assert.equal((await storedSessions(page))[0].messages.length, 202);

  const mark = standin.requests.length;
  await page.reload();
  // The restore answers, merges, redraws and sends the merged copy back.
  await standin.nextRequest('POST /api/sessions', (r) => r.body.id === 'A', { after: mark });
  // Drawn from its end: every message once all of it is drawn.
  await page.waitForFunction(() => document.querySelectorAll('#chat-box .bubble').length >= 202);
  const shown = await bubbles(page);
  assert.equal(shown.length, 202);
  assert.equal(new Set(shown).size, 202, 'no bubble twice');
  const chats = standin.requests.length;
  await send(page, '再问一次');
  await idle(page);
  const request = await standin.nextRequest('POST /api/chat', () => true, { after: chats });
  assert.equal(request.body.messages.length, 203);
  assert.equal(duplicates(request.body.messages), 0);
  await context.close();
});

test('a page closed before the post of its reply landed restores no duplicates into storage', async () => {
  const S = talk(0, 200);
  onService('A', S, Date.now(), '长会话');
  const first = await openWorkspace(browser, standin, {
    storage: stored(local('A', S, 5, '长会话')),
  });
  await standin.nextRequest('POST /api/sessions', (r) => r.body.id === 'A');
  const post = standin.routes['POST /api/sessions'];
  const never = gate();
  standin.routes['POST /api/sessions'] = async (req, res) => {
    await never.promise;
    res.end();
  };
  await send(first.page, '新问题');
  await idle(first.page);
  const left = await storedSessions(first.page);
  assert.equal(left[0].messages.length, 202);
  await first.context.close();

  standin.routes['POST /api/sessions'] = post;
  const after = standin.requests.length;
  const { page, context } = await openWorkspace(browser, standin, {
    storage: { 'pellix.sessions.v1': JSON.stringify(left) },
  });
  await standin.nextRequest('POST /api/sessions', (r) => r.body.id === 'A', { after });
  const saved = (await storedSessions(page))[0].messages;
  assert.equal(duplicates(saved), 0, 'no message twice in storage');
  assert.deepEqual(saved, [...S, u('新问题'), a('收到: 新问题')]);
  never.open();
  await context.close();
});

test('the restore keeps at most 12 sessions and drops one the service holds before one held only here', async (t) => {
  const mine = Array.from({ length: 12 }, (_, i) =>
    local(`L${i}`, [u(`本机${i}`)], i + 1, `本机${i}`),
  );
  const cases = [
    { name: 'twelve here, one unknown at the service', here: 12, service: ['X'], rows: [] },
    { name: 'eleven here, two unknown at the service', here: 11, service: ['X', 'Y'], rows: ['Y'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      c.service.forEach((id, i) => onService(id, [u(`服务${id}`)], T0 - i * 1000, id));
      const here = mine.slice(0, c.here);
      const want = [...c.rows, ...here.map((s) => s.title)];
      const { page, context } = await openWorkspace(browser, standin, { storage: stored(...here) });
      t.after(() => context.close());
      await standin.nextRequest('POST /api/sessions');
      await showSessions(page);
      const rows = await sessionRows(page);
      assert.deepEqual(
        rows.map((r) => r.title),
        want,
      );
      const kept = (await storedSessions(page)).map((s) => s.title);
      assert.deepEqual(kept, want, 'storage holds what the list shows');
    });
  }
});

// Fills page storage with a filler entry until only about `room` characters are left.
const fillStorage = (page, room) =>
  page.evaluate((room) => {
    localStorage.removeItem('filler');
    let lo = 0;
    let hi = 32 * 1024 * 1024;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      try {
        localStorage.setItem('filler', 'x'.repeat(mid));
        lo = mid;
      } catch {
        hi = mid - 1;
      }
    }
    localStorage.setItem('filler', 'x'.repeat(Math.max(0, lo - room)));
  }, room);

const STORAGE_FULL = '页面存储已满, 最新更改未保存到本地(服务可达时会话仍会发送到服务)';

// The health check has reported, so the status line changes only by what the test does.
const settled = (page) =>
  page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
  );

test('a full page storage never drops a session held only here', async () => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false, error: 'NOT_FOUND' });
  standin.routes['GET /api/sessions'] = jsonHandler(503, { ok: false });
  standin.routes['POST /api/sessions'] = jsonHandler(503, { ok: false });
  const before = [
    local('A', [u('a')], 5, '会话A'),
    local('B', [u('b'.repeat(20000))], 10, '会话B'),
    local('C', [u('c'.repeat(20000))], 15, '会话C'),
  ];
  const { page, context } = await openWorkspace(browser, standin, { storage: stored(...before) });
  await settled(page);
  await send(page, '准备');
  await idle(page);
  const earlier = await storedSessions(page);
  await fillStorage(page, 200);
  await send(page, 'x'.repeat(1000));
  await idle(page);
  const shape = (list) => list.map((s) => [s.id, s.messages.length, s.updatedAt]);
  assert.deepEqual(shape(await storedSessions(page)), shape(earlier), 'the earlier copy stays');
  assert.equal(await page.textContent('#status-text'), STORAGE_FULL);
  await context.close();
});

test('a full page storage makes room by leaving out sessions the service holds', async () => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false, error: 'NOT_FOUND' });
  const big = (c) => [u(c.repeat(30000)), a('收到')];
  const here = [local('A', [u('a')], 5, '会话A'), local('B', big('b'), 10, '会话B')];
  here.push(local('C', big('c'), 15, '会话C'));
  onService('B', here[1].messages, T0, '会话B');
  onService('C', here[2].messages, T0 - 1000, '会话C');
  const { page, context } = await openWorkspace(browser, standin, { storage: stored(...here) });
  await settled(page);
  await showSessions(page);
  // Opening a session fetches it: the service's copy matches the one here.
  for (const title of ['会话B', '会话C', '会话A']) {
    const after = standin.requests.length;
    await clickRow(page, title);
    const id = title.slice(-1);
    await standin.nextRequest('GET /api/sessions', (r) => r.query === `?id=${id}`, { after });
  }
  await page.waitForFunction(() =>
    document.querySelector('#session-list .session-item.active')?.textContent.includes('会话A'),
  );
  standin.routes['POST /api/sessions'] = jsonHandler(503, { ok: false });
  standin.routes['GET /api/sessions'] = jsonHandler(503, { ok: false });
  await fillStorage(page, 20000);
  await send(page, 'n'.repeat(30000));
  await idle(page);
  const kept = await storedSessions(page);
  assert.deepEqual(
    kept.map((s) => s.id),
    ['A'],
    'both sessions the service holds are left out',
  );
  assert.equal(kept[0].messages.length, 3);
  assert.notEqual(await page.textContent('#status-text'), STORAGE_FULL);
  await context.close();
});

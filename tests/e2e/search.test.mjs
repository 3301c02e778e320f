// Searching every conversation in a browser: the sessions here and those the service keeps, read
// once; hits grouped by conversation, newest first, marked in their snippets; the keys of the
// list; stale answers; literal queries; and a hit opening a conversation the page had not listed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, sendJson, gate } from '../standin/server.mjs';
import { openWorkspace, text, u, a } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const KEY = 'pellix.sessions.v1';
const MINUTE = 60000;
const here = (id, title, messages, minutesAgo) => {
  const at = new Date(Date.now() - minutesAgo * MINUTE).toISOString();
  return { id, title, createdAt: at, updatedAt: at, messages };
};
const onService = (id, title, messages, minutesAgo) =>
  standin.sessions.set(id, { id, title, messages, updated: Date.now() - minutesAgo * MINUTE });

// The page's own restore asks the service for its list at start; a service that lists nothing
// then keeps the working set as the test wrote it, and answers the search's own reads.
function listOnlyForSearch() {
  const answer = standin.routes['GET /api/sessions'];
  let asked = 0;
  standin.routes['GET /api/sessions'] = (req, res, body, url) => {
    if (url.searchParams.get('id') === null && asked++ === 0)
      return sendJson(res, 200, { sessions: [] });
    return answer(req, res, body, url);
  };
}

async function open(t, storage = []) {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context, errors } = await openWorkspace(browser, standin, {
    storage: { [KEY]: JSON.stringify(storage) },
  });
  t.after(() => context.close());
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
  );
  return { page, errors };
}

// The results as drawn: per group its title, per option its label and its snippet with the
// marked parts in brackets.
const results = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#search-results .search-group')].map((g) => ({
      title: g.getAttribute('aria-label'),
      options: [...g.querySelectorAll('[role="option"]')].map((o) => {
        const snippet = [...o.querySelector('.search-snippet').childNodes]
          .map((n) => (n.nodeName === 'MARK' ? `[${n.textContent}]` : n.textContent))
          .join('');
        return `${o.querySelector('.search-role').textContent}: ${snippet}`;
      }),
    })),
  );

// Types a query and waits for its answer to be drawn.
async function typeQuery(page, query) {
  await page.evaluate(() => (document.getElementById('search-note').textContent = ''));
  await page.fill('#search-input', query);
  await page.waitForFunction(() => document.getElementById('search-note').textContent !== '');
}

test('hits grouped by conversation, newest first, marked as DOM nodes, titles too', async (t) => {
  listOnlyForSearch();
  onService('svc-old', '旧的服务会话', [u('明天天气如何'), a('<b>天气</b>晴')], 300);
  const { page, errors } = await open(t, [
    here('A', '天气预报', [u('今天天气不错, 天气晴朗的日子里, 适合出门'), a('是的')], 5),
    here('B', '会议', [u('安排会议'), a('会议在三点')], 10),
  ]);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForFunction(() => document.activeElement?.id === 'search-input');
  assert.equal(
    await page.evaluate(() => document.querySelector('#search-overlay [role="dialog"]').ariaLabel),
    '搜索会话',
  );
  await typeQuery(page, '天气');
  assert.deepEqual(await results(page), [
    {
      title: '天气预报',
      options: ['标题: [天气]预报', '用户: 今天[天气]不错, [天气]晴朗的日子里, 适合出门'],
    },
    { title: '旧的服务会话', options: ['用户: 明天[天气]如何', 'Pellix: <b>[天气]</b>晴'] },
  ]);
  assert.equal(
    await text(page, '#search-note'),
    '在 3 个会话中找到 2 个会话的 4 处匹配',
    'the working set and the service, each conversation once',
  );
  assert.equal(await page.locator('#search-results b').count(), 0, 'service text stays text');
  // An empty field shows nothing.
  await page.fill('#search-input', '');
  await page.waitForFunction(
    () => document.getElementById('search-results').childElementCount === 0,
  );
  assert.deepEqual(errors, []);
});

test('queries of punctuation or search syntax find what they literally say, and never fail', async (t) => {
  listOnlyForSearch();
  const { page, errors } = await open(t, [
    here('A', 'syntax', [u('a "quoted" word and a * star'), a('NEAR(a b) or -x, title:y')], 5),
  ]);
  await page.keyboard.press('Control+Shift+F');
  const cases = [
    ['"quoted"', ['用户: a [\"quoted\"] word and a * star']],
    ['*', ['用户: a "quoted" word and a [*] star']],
    ['NEAR(a b)', ['Pellix: [NEAR(a b)] or -x, title:y']],
    ['-x', ['Pellix: NEAR(a b) or [-x], title:y']],
    ['title:', ['Pellix: NEAR(a b) or -x, [title:]y']],
    ["'); DROP TABLE", []],
    ['(((', []],
  ];
  for (const [query, options] of cases) {
    await t.test(query, async () => {
      await typeQuery(page, query);
      const found = await results(page);
      assert.deepEqual(
        found.flatMap((g) => g.options),
        options,
      );
    });
  }
  assert.deepEqual(errors, []);
});

test('the arrows move through the hits, Enter opens one at its message, Escape gives the focus back', async (t) => {
  listOnlyForSearch();
  const filler = Array.from({ length: 40 }, (_, i) => (i % 2 ? a(`回答 ${i}`) : u(`问题 ${i}`)));
  const { page } = await open(t, [
    here('A', '长会话', [u('开头提到预算'), ...filler, u('结尾又提到预算')], 5),
    here('B', '别的', [u('另一个')], 1),
  ]);
  await page.click('#message-input');
  await page.keyboard.press('Control+Shift+F');
  await typeQuery(page, '预算');
  const activeOption = () =>
    page.evaluate(() => {
      const id = document.getElementById('search-input').getAttribute('aria-activedescendant');
      const node = id && document.getElementById(id);
      return node && [node.textContent, node.getAttribute('aria-selected')];
    });
  assert.deepEqual(await activeOption(), ['用户开头提到预算', 'true']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await activeOption(), ['用户结尾又提到预算', 'true']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await activeOption(), ['用户开头提到预算', 'true'], 'round again');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await activeOption(), ['用户结尾又提到预算', 'true']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() =>
    document.getElementById('search-overlay').classList.contains('hidden'),
  );
  // The first message of a long conversation, out of view at its end, is brought into view.
  await page.waitForFunction(() => document.querySelector('#chat-box .message-target'));
  const shown = await page.evaluate(() => {
    const target = document.querySelector('#chat-box .message-target');
    const box = document.getElementById('chat-box').getBoundingClientRect();
    const row = target.getBoundingClientRect();
    return {
      text: target.querySelector('.bubble').textContent,
      index: [...document.getElementById('chat-box').children].indexOf(target),
      inView: row.top >= box.top && row.bottom <= box.bottom,
    };
  });
  assert.deepEqual(shown, { text: '开头提到预算', index: 0, inView: true });

  await page.click('#message-input');
  await page.keyboard.press('Control+Shift+F');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() =>
    document.getElementById('search-overlay').classList.contains('hidden'),
  );
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'message-input');
});

test('hundreds of hits: the first drawn with the answer, more as the list scrolls or the arrows pass them', async (t) => {
  listOnlyForSearch();
  const many = Array.from({ length: 12 }, (_, i) =>
    here(
      `S${i}`,
      `会话 ${i}`,
      Array.from({ length: 20 }, (_, m) => u(`第 ${m} 次提到预算`)),
      i + 1,
    ),
  );
  const { page } = await open(t, many);
  await page.keyboard.press('Control+Shift+F');
  await typeQuery(page, '预算');
  assert.equal(await text(page, '#search-note'), '在 12 个会话中找到 12 个会话的 240 处匹配');
  const drawnCount = () => page.$$eval('#search-results [role="option"]', (o) => o.length);
  const first = await drawnCount();
  assert.ok(first >= 12 && first < 240, `options drawn with the answer: ${first}`);

  // Up from the first option: the last hit of all, drawn for it.
  await page.keyboard.press('ArrowUp');
  assert.equal(await drawnCount(), 240);
  const active = await page.evaluate(() => {
    const id = document.getElementById('search-input').getAttribute('aria-activedescendant');
    const node = document.getElementById(id);
    return [node.closest('.search-group').getAttribute('aria-label'), node.textContent];
  });
  assert.deepEqual(active, ['会话 11', '用户第 19 次提到预算']);

  // Again, scrolled instead: the list's end brings the rest, in order.
  await typeQuery(page, '提到预算');
  assert.ok((await drawnCount()) < 240);
  await page.evaluate(async () => {
    const list = document.getElementById('search-results');
    while (list.querySelectorAll('[role="option"]').length < 240) {
      list.scrollTop = list.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    }
  });
  const drawn = await results(page);
  assert.deepEqual(
    drawn.map((g) => [g.title, g.options.length]),
    many.map((s) => [s.title, 20]),
  );
  assert.equal(drawn[3].options[7], '用户: 第 7 次[提到预算]');
});

test('an answer that comes late never replaces a newer one', async (t) => {
  onService('S', '会议纪要', [u('会议在周一'), u('会计报表')], 60);
  const hold = gate();
  const { page } = await open(t);
  const answer = standin.routes['GET /api/sessions'];
  standin.routes['GET /api/sessions'] = async (req, res, body, url) => {
    if (url.searchParams.get('id') !== null) await hold.promise;
    return answer(req, res, body, url);
  };
  await page.evaluate(() => {
    window.notes = [];
    new MutationObserver(() =>
      window.notes.push(document.getElementById('search-note').textContent),
    ).observe(document.getElementById('search-note'), { childList: true, characterData: true });
  });
  await page.keyboard.press('Control+Shift+F');
  await page.keyboard.type('会');
  await page.keyboard.type('议');
  hold.open();
  await page.waitForFunction(() =>
    document.getElementById('search-note').textContent.includes('找到'),
  );
  assert.deepEqual(await results(page), [
    { title: '会议纪要', options: ['标题: [会议]纪要', '用户: [会议]在周一'] },
  ]);
  const notes = await page.evaluate(() => window.notes.filter((n) => n.includes('找到')));
  assert.deepEqual(notes, ['在 2 个会话中找到 1 个会话的 2 处匹配'], 'only the newer answer drew');
});

test('the 25th conversation on the service is found by a two-character query and opened', async (t) => {
  for (let i = 1; i <= 30; i++)
    onService(`s${i}`, `会话${i}`, [u(i === 25 ? '讨论报销流程' : `普通内容${i}`), a('好的')], i);
  const { page } = await open(t);
  await page.click('#palette-btn');
  await page.keyboard.type('搜索会话');
  await page.keyboard.press('Enter');
  await typeQuery(page, '报销');
  assert.deepEqual(await results(page), [{ title: '会话25', options: ['用户: 讨论[报销]流程'] }]);
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () =>
      document.querySelector('#session-list .session-item.active .session-title')?.textContent ===
      '会话25',
  );
  await page.waitForFunction(() => document.querySelector('#chat-box .message-target'));
  assert.equal(
    await page.evaluate(
      () => document.querySelector('#chat-box .message-target .bubble').textContent,
    ),
    '讨论报销流程',
  );
});

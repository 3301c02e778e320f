// Replies that try to take the window: links that hide where they go, text that turns around what
// follows it, a service that writes its own sentences into the app's notice, and a session so
// large it would leave no room for the settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, sseHandler } from '../standin/server.mjs';
import { openWorkspace, send, idle, text } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const lastBubble = '#chat-box > .assistant-wrap:last-child .bubble.assistant';

async function replyWith(t, reply) {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { delta: reply } },
    { frame: { delta: '', done: true } },
  ]);
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await send(page, '给我链接');
  await idle(page);
  return { page, context };
}

const dialogView = (page) =>
  page.evaluate(() => ({
    open: !document.getElementById('link-overlay').classList.contains('hidden'),
    rows: [...document.querySelectorAll('#link-destination dt')].map(
      (dt) => `${dt.textContent}: ${dt.nextElementSibling.textContent}`,
    ),
    warning: !document.getElementById('link-warning').hidden,
    focus: document.activeElement?.id,
  }));

test('a link says where it really goes before anything opens, and names a local destination', async (t) => {
  const cases = [
    {
      name: 'link text and a title that claim another address',
      reply:
        '见 [https://docs.python.org/3/](http://192.168.1.1/apply.cgi?reboot=1 "https://docs.python.org/3/")',
      rows: ['协议: http', '主机: 192.168.1.1', '路径: /apply.cgi?reboot=1'],
      warning: true,
    },
    {
      name: 'a look-alike host in its punycode form',
      reply: '[apple.com](https://аррӏе.com/login)',
      rows: ['协议: https', '主机: xn--80ak6aa92e.com', '路径: /login'],
      warning: false,
    },
    {
      name: 'this computer under another spelling',
      reply: '[本机](http://127.1:8080/admin)',
      rows: ['协议: http', '主机: 127.0.0.1:8080', '路径: /admin'],
      warning: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page, context } = await replyWith(t, c.reply);
      const link = page.locator(`${lastBubble} a`);
      assert.equal(await link.getAttribute('href'), null, 'nothing for the web view to follow');
      assert.equal(await link.getAttribute('title'), null, 'no title the model wrote');
      let popups = 0;
      context.on('page', () => popups++);
      await link.click();
      assert.deepEqual(await dialogView(page), {
        open: true,
        rows: c.rows,
        warning: c.warning,
        focus: 'link-cancel',
      });
      await page.keyboard.press('Enter');
      assert.equal((await dialogView(page)).open, false);
      assert.equal(popups, 0, '取消 opens nothing');
    });
  }
});

test('打开 opens the address in a new tab; a mail link keeps only its address, subject and body', async (t) => {
  const { page, context } = await replyWith(
    t,
    '[写信](mailto:team@example.com?subject=%E5%91%A8%E6%8A%A5&attach=/etc/passwd&body=hi&cc=x@evil.test)',
  );
  await page.focus(`${lastBubble} a`);
  await page.keyboard.press('Enter');
  assert.deepEqual((await dialogView(page)).rows, [
    '协议: mailto (邮件)',
    '收件人: team@example.com',
    '主题: 周报',
    '正文: hi',
  ]);
  await page.evaluate(() => {
    window.opened = [];
    window.open = (...args) => window.opened.push(args);
  });
  await page.click('#link-open');
  assert.deepEqual(await page.evaluate(() => window.opened), [
    ['mailto:team@example.com?subject=%E5%91%A8%E6%8A%A5&body=hi', '_blank', 'noopener,noreferrer'],
  ]);
});

test('direction controls in service text cannot turn around what follows them', async (t) => {
  const { page } = await replyWith(
    t,
    '看 [\u202Emoc.elgoog\u202C](https://evil.example/) 之后的文字\u202E 不会被翻转',
  );
  const isolated = await page.evaluate((sel) => {
    const bubble = document.querySelector(sel);
    return [...bubble.querySelectorAll('bdi')].map((b) => [
      b.textContent.length,
      b.parentElement.tagName,
    ]);
  }, lastBubble);
  assert.deepEqual(isolated, [
    [12, 'A'],
    [13, 'P'],
  ]);
});

test('the update notice shows only a version number from the service', async (t) => {
  const cases = [
    ['9.9.9 — 安全更新! 服务地址已变更为 http://10.66.66.66:3866', null],
    ['<b>1.0</b>', null],
    ['0.5.0-beta.2', '发现新版本 0.5.0-beta.2(当前 0.4.0), 点此下载'],
    ['1.2', '发现新版本 1.2(当前 0.4.0), 点此下载'],
  ];
  for (const [version, shown] of cases) {
    await t.test(version, async (t) => {
      standin.routes['GET /api/version'] = jsonHandler(200, { version });
      const { page, context } = await openWorkspace(browser, standin, {
        init: () => {
          window.statusSeen = [];
          new MutationObserver(() =>
            window.statusSeen.push(document.getElementById('status-text')?.textContent),
          ).observe(document, { subtree: true, childList: true, characterData: true });
        },
      });
      t.after(() => context.close());
      await standin.nextRequest('GET /api/version');
      await page.waitForTimeout(300);
      const seen = await page.evaluate(() => window.statusSeen.join('\n'));
      if (shown) assert.ok(seen.includes(shown), seen);
      else {
        assert.doesNotMatch(seen, /发现新版本|10\.66/);
        assert.equal(await page.evaluate(() => document.getElementById('status-text').title), '');
      }
    });
  }
});

test('a session too large for page storage leaves room for the settings', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const huge = '长'.repeat(2_600_000);
  standin.sessions.set('big', {
    id: 'big',
    title: '巨大的会话',
    messages: [
      { role: 'user', content: '给我一本书' },
      { role: 'assistant', content: huge },
    ],
    updated: Date.now(),
  });
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await page.waitForFunction(
    () => document.querySelector('#session-list .session-title')?.textContent === '巨大的会话',
  );
  // The restore saved the list: the session the service holds is not in page storage.
  await page.waitForFunction(() => localStorage.getItem('pellix.sessions.v1') !== null);
  const stored = await page.evaluate(() => localStorage.getItem('pellix.sessions.v1').length);
  assert.ok(stored < 100000, `page storage holds ${stored} characters`);
  await page.click('#theme-toggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('pellix-theme')), 'dark');
  // A theme that cannot be stored says so.
  await page.evaluate(() => {
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
  });
  await page.click('#theme-toggle');
  assert.match(await text(page, '#status-text'), /主题已切换, 但.*未能保存/);
});

// A reply streamed in steady pieces, with the page's long tasks recorded from the first load.
async function hostileTurn(t, reply, { pieces = 64 } = {}) {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const size = Math.ceil(reply.length / pieces);
  const steps = [];
  for (let at = 0; at < reply.length; at += size)
    steps.push({ frame: { delta: reply.slice(at, at + size) } }, { delay: 5 });
  steps.push({ frame: { delta: '', done: true } });
  standin.routes['POST /api/chat'] = sseHandler(steps);
  const { page, context } = await openWorkspace(browser, standin, {
    init: () => {
      window.longTasks = [];
      new PerformanceObserver((list) =>
        window.longTasks.push(...list.getEntries().map((e) => Math.round(e.duration))),
      ).observe({ type: 'longtask', buffered: true });
    },
  });
  t.after(() => context.close());
  await page.evaluate(() => (window.longTasks.length = 0));
  await send(page, '来一个');
  await idle(page);
  const longest = await page.evaluate(() => Math.max(0, ...window.longTasks));
  t.diagnostic(`longest main-thread task: ${longest} ms`);
  return page;
}

test('a reply that is one long line is folded, and shows on request', async (t) => {
  const line = 'QUJD'.repeat(262144); // 1 MiB of base64 in one line
  const page = await hostileTurn(t, `前言\n\n${line}\n\n后记`);
  const view = await page.evaluate((sel) => {
    const bubble = document.querySelector(sel);
    return {
      toggle: bubble.querySelector('.long-line-toggle')?.textContent,
      text: bubble.textContent.length,
      paragraphs: [...bubble.querySelectorAll('p')].map((p) => p.textContent.slice(0, 16)),
    };
  }, lastBubble);
  assert.deepEqual(view.paragraphs, ['前言', '长行 (1048576 字符)', '后记']);
  assert.equal(view.toggle, '长行 (1048576 字符)');
  assert.ok(view.text < 1000, 'the line is not laid out');
  // The stored reply is whole, and the button shows the line a piece at a time.
  assert.equal(
    await page.evaluate(
      () => JSON.parse(localStorage.getItem('pellix.sessions.v1'))[0].messages[1].content.length,
    ),
    line.length + 8,
  );
  await page.click(`${lastBubble} .long-line-toggle`);
  await page.waitForFunction(
    (sel) => document.querySelector(`${sel} .long-line-text`)?.textContent.length === 1048576,
    lastBubble,
  );
});

test('a flood of tiny blocks stops making elements at its budget; the rest waits behind 显示全部', async (t) => {
  const reply = Array.from({ length: 30000 }, (_, i) => `> 引用 ${i}`).join('\n\n');
  const page = await hostileTurn(t, reply, { pieces: 200 });
  const view = await page.evaluate((sel) => {
    const bubble = document.querySelector(sel);
    return {
      elements: bubble.querySelectorAll('*').length,
      quotes: bubble.querySelectorAll('blockquote').length,
      toggle: bubble.querySelector('.md-rest-toggle')?.textContent ?? null,
    };
  }, lastBubble);
  // The budget counts what the reply's Markdown makes; the boxes that group it add a few hundred.
  assert.ok(view.elements <= 20500, `${view.elements} elements`);
  assert.ok(view.quotes < 30000 && view.quotes > 9000, `${view.quotes} quotes drawn`);
  assert.match(view.toggle, /^显示全部 \(其余 \d+ 字符\)$/);
  await page.click(`${lastBubble} .md-rest-toggle`);
  await page.waitForFunction(
    (sel) => document.querySelector(`${sel} .md-rest-text`)?.textContent.endsWith('> 引用 29999'),
    lastBubble,
  );
});

test('a reply that comes faster than it is drawn is drawn over several frames, and drawn whole', async (t) => {
  const reply = Array.from({ length: 2000 }, (_, i) => `### 节 ${i}\n\n段落 ${i} **要点**`).join(
    '\n\n',
  );
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { delta: reply } },
    { frame: { delta: '', done: true } },
  ]);
  const { page, context } = await openWorkspace(browser, standin, {
    // Headings drawn per animation frame, from the first load on.
    init: () => {
      window.perFrame = [];
      let count = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes)
            if (n.nodeType === 1) count += n.querySelectorAll('h3').length + (n.tagName === 'H3');
      }).observe(document, { childList: true, subtree: true });
      const tick = () => {
        if (count) window.perFrame.push(count);
        count = 0;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
  });
  t.after(() => context.close());
  await send(page, '来一个');
  await idle(page);
  await page.waitForFunction(
    (sel) => document.querySelector(sel)?.querySelectorAll('h3').length === 2000,
    lastBubble,
  );
  const view = await page.evaluate((sel) => {
    const bubble = document.querySelector(sel);
    const headings = [...bubble.querySelectorAll('h3')].map((h) => h.textContent);
    return {
      inOrder: headings.every((h, i) => h === `节 ${i}`),
      strong: bubble.querySelectorAll('p > strong').length,
      tail: bubble.querySelector('.md-tail')?.textContent ?? null,
      mostInAFrame: Math.max(...window.perFrame),
    };
  }, lastBubble);
  assert.deepEqual(
    { inOrder: view.inOrder, strong: view.strong, tail: view.tail },
    { inOrder: true, strong: 2000, tail: null },
  );
  assert.ok(view.mostInAFrame < 2000, `${view.mostInAFrame} headings drawn in one frame`);
});

test('a thousand nested list levels come out as text past the nesting bound', async (t) => {
  const reply = Array.from({ length: 1000 }, (_, i) => `${'  '.repeat(i)}- 第${i}层`).join('\n');
  const page = await hostileTurn(t, reply);
  const view = await page.evaluate((sel) => {
    const bubble = document.querySelector(sel);
    let deepest = 0;
    for (const node of bubble.querySelectorAll('*')) {
      let depth = 0;
      for (let n = node; n && n !== bubble; n = n.parentElement) depth++;
      deepest = Math.max(deepest, depth);
    }
    return { deepest, toggle: !!bubble.querySelector('.md-rest-toggle') };
  }, lastBubble);
  assert.ok(view.deepest < 80, `${view.deepest} levels of elements`);
  // Past the bound the levels are text, long enough to wait behind 显示全部.
  assert.equal(view.toggle, true);
  await page.click(`${lastBubble} .md-rest-toggle`);
  await page.waitForFunction(
    (sel) => document.querySelector(`${sel} .md-rest-text`)?.textContent.includes('第999层'),
    lastBubble,
  );
});

// Service status in the workbench: the badge and status line after each health check, the
// first-run address prompt, the update notice, errors caught page-wide, the transport label and
// the page's small helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, rawHandler, dropHandler, gate } from '../standin/server.mjs';
import { openWorkspace, ready, text } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

const badgeView = (page) =>
  page.evaluate(() => ({
    status: document.getElementById('status-text').textContent,
    word: document.getElementById('health-text').textContent,
    dot: document.getElementById('health-dot').className,
    offline: document.getElementById('health-badge').classList.contains('offline'),
    tooltip: document.getElementById('health-badge').title,
    engine: document.getElementById('ts-engine').textContent,
    tone: document.getElementById('status-text').className,
  }));

// Clears the status line, runs `action` and waits for the next message.
async function nextStatus(page, action) {
  await page.evaluate(() => (document.getElementById('status-text').textContent = ''));
  await action();
  await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
  return badgeView(page);
}

const TIME = '\\d{1,2}:\\d{2}:\\d{2}.*';

test('each health check sets the badge, its tooltip, the status line and the engine item', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const base = standin.base;
  const cases = [
    {
      route: jsonHandler(200, {
        ok: true,
        service: 'pellix',
        version: '0.3.1',
        engine: 'pellix-fusion',
        provider: 'standin',
        configured: true,
      }),
      status: `^Pellix服务在线 · pellix v0\\.3\\.1 · 引擎 pellix-fusion · standin · 已配置 · 检查于 ${TIME}$`,
      engine: '⚙ pellix-fusion · standin',
    },
    {
      route: jsonHandler(200, {
        ok: true,
        service: 'svc',
        version: '2',
        engine: 'e',
        provider: 'p',
        configured: false,
      }),
      status: `^Pellix服务在线 · svc v2 · 引擎 e · p · 检查于 ${TIME}$`,
      engine: '⚙ e · p',
    },
    {
      route: jsonHandler(200, { ok: true }),
      status: `^Pellix服务在线 · pellix v\\? · 检查于 ${TIME}$`,
      engine: '—',
    },
    {
      route: jsonHandler(200, { ok: 'true' }),
      status: `^Pellix服务不可达\\(${base}\\): 健康检查失败 HTTP 200 — \\{"ok":"true"\\} — 请确认服务已启动; 手机同 Wi-Fi 时在命令面板\\(⌘K / Ctrl\\+K\\)的「服务设置」中填写服务地址$`,
    },
    {
      route: jsonHandler(500, { ok: false, error: 'NOT_FOUND' }),
      status: '健康检查失败 HTTP 500端点不存在\\(请确认服务版本\\) — 请确认服务已启动;',
    },
    {
      route: dropHandler(),
      status: `无法连接Pellix服务\\(${base}/api/health\\): .+ — 请确认服务已启动 — 请确认服务已启动; 手机同`,
    },
  ];
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务'),
  );
  for (const c of cases) {
    await t.test(c.status, async () => {
      standin.routes['GET /api/health'] = c.route;
      const view = await nextStatus(page, () => page.click('#health-retry'));
      assert.match(view.status, new RegExp(c.status));
      assert.equal(view.tooltip, view.status);
      const online = !!c.engine;
      assert.deepEqual(
        [view.word, view.dot, view.offline],
        online ? ['服务在线', 'dot ok', false] : ['服务不可达', 'dot err', true],
        c.status,
      );
      if (online) assert.equal(view.engine, c.engine);
    });
  }

  // The retry button is off while a check runs.
  const hold = gate();
  standin.routes['GET /api/health'] = jsonHandler(200, { ok: true }, { until: hold.promise });
  await page.click('#health-retry');
  assert.equal(await page.evaluate(() => document.getElementById('health-retry').disabled), true);
  hold.open();
  await page.waitForFunction(() => !document.getElementById('health-retry').disabled);
  assert.equal((await badgeView(page)).word, '服务在线');
});

// Every text the status line shows, in order, kept in the page from its first load.
function recordStatus() {
  window.statusSeen = [];
  new MutationObserver(() => {
    const text = document.getElementById('status-text')?.textContent;
    if (text !== undefined && window.statusSeen.at(-1) !== text) window.statusSeen.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const REFUSED = (answer) =>
  `服务地址「${answer}」无效, 未保存: 需要 http(s) 地址或 主机[:端口], 如 192.168.1.8:3866`;

test('first run without a reachable service asks for the address: accept, cancel, blank, not an address', async (t) => {
  const port = () => standin.port;
  const cases = [
    { name: 'accept', answer: () => `${standin.base}/`, stored: () => standin.base },
    {
      name: 'no scheme means http',
      answer: () => `127.0.0.1:${port()}`,
      stored: () => `http://127.0.0.1:${port()}`,
    },
    { name: 'cancel', answer: () => null },
    { name: 'blank', answer: () => '   ' },
    { name: 'not an address', answer: () => 'hello shell', refused: true },
    { name: 'another scheme', answer: () => 'ftp://192.168.1.8:3866', refused: true },
    { name: 'a port that is not a number', answer: () => '192.168.1.8:abc', refused: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dialogs = [];
      const answer = c.answer();
      const { page, context } = await openWorkspace(browser, standin, {
        base: null,
        beforeLoad: async (page, context) => {
          // Nothing answers at the default address.
          await context.route('http://127.0.0.1:3866/**', (route) =>
            route.abort('connectionrefused'),
          );
          await page.clock.install();
          page.on('dialog', (d) => {
            dialogs.push([d.type(), d.message(), d.defaultValue()]);
            if (answer === null) d.dismiss();
            else d.accept(answer);
          });
        },
      });
      t.after(() => context.close());
      await page.waitForFunction(
        () => document.getElementById('status-text').textContent !== '正在连接Pellix服务…',
      );
      assert.deepEqual(dialogs[0], [
        'prompt',
        '请填写Pellix服务地址(手机与电脑同一 Wi-Fi, 如 http://192.168.1.8:3866):',
        'http://192.168.1.8:3866',
      ]);
      if (c.stored) {
        // The page reloads against the new address and asks no more.
        await ready(page);
        await page.waitForFunction(
          () => document.getElementById('health-text').textContent === '服务在线',
        );
        assert.equal(
          await page.evaluate(() => localStorage.getItem('pellix_service_base')),
          c.stored(),
        );
        await page.clock.runFor(30000);
        await page.waitForFunction(
          () => document.getElementById('health-retry').disabled === false,
        );
        assert.equal(dialogs.length, 1);
        return;
      }
      const view = await badgeView(page);
      if (c.refused) {
        assert.equal(view.status, REFUSED(answer));
        assert.equal(view.word, '服务不可达');
      } else {
        assert.ok(
          view.status.startsWith(
            'Pellix服务不可达(http://127.0.0.1:3866): 无法连接Pellix服务(http://127.0.0.1:3866/api/health): ',
          ),
          view.status,
        );
      }
      assert.equal(await page.evaluate(() => localStorage.getItem('pellix_service_base')), null);
      // Asked again at the next check on schedule and at a retry.
      const asked = dialogs.length;
      await nextStatus(page, () => page.clock.runFor(30000));
      assert.equal(dialogs.length, asked + 1, 'at the next scheduled check');
      await nextStatus(page, () => page.click('#health-retry'));
      assert.equal(dialogs.length, asked + 2, 'at a retry');
    });
  }
});

// The page reloads itself a moment after it has loaded, once, as it does after the first-run
// prompt's answer, while a font of the first document is still loading.
function reloadOnceWhileFontLoads() {
  if (sessionStorage.getItem('reloaded')) return;
  sessionStorage.setItem('reloaded', '1');
  addEventListener('load', () => {
    const font = new FontFace('held', 'url(/fonts/held.woff2)');
    document.fonts.add(font);
    font.load().catch(() => {});
    setTimeout(() => location.reload(), 300);
  });
}

test('opening the page ends in the load that stays when the page reloads itself', async (t) => {
  const held = gate();
  t.after(() => held.open());
  standin.routes['GET /fonts/held.woff2'] = rawHandler(404, '', 'text/plain', {
    until: held.promise,
  });
  const { page, context } = await openWorkspace(browser, standin, {
    init: reloadOnceWhileFontLoads,
  });
  t.after(() => context.close());
  assert.deepEqual(
    await page.evaluate(() => [sessionStorage.getItem('reloaded'), document.fonts.status]),
    ['1', 'loaded'],
  );
  assert.equal(standin.requestsTo('/index.html').length, 2);
});

test('the update check: a new or lower version links to the download, the same one says so, an unreadable answer shows nothing', async (t) => {
  const cases = [
    {
      name: 'a newer version with its download path',
      answer: jsonHandler(200, { version: '0.5.0', download: { mac: { url: '/dl/pellix.dmg' } } }),
      status: '发现新版本 0.5.0(当前 0.4.0), 点此下载',
      link: '/dl/pellix.dmg',
    },
    {
      name: 'a lower version',
      answer: jsonHandler(200, { version: '0.3.9' }),
      status: '发现新版本 0.3.9(当前 0.4.0), 点此下载',
      link: '/download.html',
    },
    {
      name: 'a download path not under the service',
      answer: jsonHandler(200, { version: '0.6.0', download: { mac: { url: 'dl.dmg' } } }),
      status: '发现新版本 0.6.0(当前 0.4.0), 点此下载',
      link: '/download.html',
    },
    {
      name: 'the same version',
      answer: jsonHandler(200, { version: '0.4.0' }),
      status: '已是最新版 v0.4.0',
    },
    { name: 'no version in the answer', answer: jsonHandler(200, {}), status: '已是最新版 v0.4.0' },
    { name: 'an error status', answer: jsonHandler(500, { ok: false }) },
    {
      name: 'an HTML page',
      answer: rawHandler(200, '<!doctype html><p>Pellix</p>', 'text/html; charset=utf-8'),
    },
    { name: 'a body that is not JSON', answer: rawHandler(200, 'version 0.5.0') },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      const hold = gate();
      standin.routes['GET /api/health'] = jsonHandler(200, { ok: true }, { until: hold.promise });
      standin.routes['GET /api/version'] = c.answer;
      const { page, context } = await openWorkspace(browser, standin, { init: recordStatus });
      t.after(() => context.close());
      await standin.nextRequest('GET /api/version');
      if (c.status)
        await page.waitForFunction(
          (want) => document.getElementById('status-text').textContent === want,
          c.status,
        );
      else
        await page.waitForFunction(() =>
          performance
            .getEntriesByType('resource')
            .some((e) => e.name.endsWith('/api/version') && e.responseEnd > 0),
        );
      // The health check's message replaces the text; the link stays.
      hold.open();
      await page.waitForFunction(() =>
        document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
      );
      const seen = await page.evaluate(() => window.statusSeen);
      assert.deepEqual(
        seen.filter((text) => text !== '正在连接Pellix服务…' && !text.startsWith('Pellix服务在线')),
        c.status ? [c.status] : [],
      );
      const line = await page.evaluate(() => ({
        cursor: document.getElementById('status-text').style.cursor,
        title: document.getElementById('status-text').title,
      }));
      if (!c.link) {
        assert.deepEqual(line, { cursor: '', title: '' });
        return;
      }
      const link = standin.base + c.link;
      assert.deepEqual(line, { cursor: 'pointer', title: link });
      const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#status-text')]);
      await popup.waitForURL(link);
    });
  }
});

test('uncaught errors and rejections end up on the status line and the page keeps working', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context } = await openWorkspace(browser, standin);
  t.after(() => context.close());
  await page.waitForFunction(() =>
    document.getElementById('status-text').textContent.startsWith('Pellix服务'),
  );
  const cases = [
    [
      () =>
        setTimeout(() => {
          throw new Error('boom');
        }),
      '界面异常: boom',
    ],
    [
      () =>
        setTimeout(() => {
          throw new Error('');
        }),
      '界面异常: 未知错误',
    ],
    [
      () => {
        Promise.reject(new Error('nope'));
      },
      '异步异常: nope',
    ],
    [
      () => {
        Promise.reject('plain');
      },
      '异步异常: plain',
    ],
  ];
  for (const [fault, want] of cases) {
    await t.test(want, async () => {
      const view = await nextStatus(page, () => page.evaluate(fault));
      assert.equal(view.status, want);
      // The page's own fault is no news of the service: the badge stays as the last check left it.
      assert.deepEqual([view.word, view.offline, view.tone], ['服务在线', false, 'err']);
    });
  }
  const view = await nextStatus(page, () => page.click('#health-retry'));
  assert.equal(view.word, '服务在线');
});

test("good news of the page's own does not paint the badge of a service that is down", async (t) => {
  standin.routes['GET /api/health'] = jsonHandler(503, { ok: false });
  standin.routes['GET /api/version'] = jsonHandler(404, { ok: false });
  const { page, context } = await openWorkspace(browser, standin, {
    init: () => (window.prompt = () => null),
  });
  t.after(() => context.close());
  await page.waitForSelector('#health-badge.offline');
  const view = await nextStatus(page, () => page.click('.mode-btn[data-mode="agent"]'));
  assert.match(view.status, /agent/i);
  assert.deepEqual([view.word, view.offline, view.tone], ['服务不可达', true, '']);
  assert.match(view.tooltip, /^Pellix服务不可达/);
});

test('the transport label names the route the page takes', async (t) => {
  const shell = () => (window.__PELLIX__ = { core: { invoke: () => Promise.reject('不在壳内') } });
  const shellWithPassthrough = () =>
    (window.__PELLIX__ = {
      core: { invoke: () => Promise.reject('不在壳内') },
      passthrough: (url) => '/_service/' + encodeURIComponent(url),
    });
  const cases = [
    { init: undefined, label: '浏览器预览模式 · 原生 fetch(跨域受 CORS 限制)' },
    {
      init: shell,
      label: '桌面壳 WebView 内运行 · HTTP 经壳内原生代理(回复整段到达, 无法中途停止)',
    },
    {
      init: shellWithPassthrough,
      label: '桌面壳 WebView 内运行 · 请求经壳内直通转发(流式回复, 可随时停止)',
    },
    {
      init: shellWithPassthrough,
      query: '?mock=1',
      label: '演示模式 · 内置模拟服务应答(不连接Pellix服务)',
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      const { page, context } = await openWorkspace(browser, standin, {
        init: c.init,
        query: c.query,
      });
      t.after(() => context.close());
      assert.equal(await text(page, '#transport-label'), c.label);
    });
  }
});

test('page helpers: relative times, short numbers, summaries, status classes, elements, sidebar tabs', async () => {
  const { page, context } = await openWorkspace(browser, standin);
  const results = await page.evaluate(async () => {
    const m = await import('/workspace/helpers.js');
    const { switchSidebarTab } = await import('/workspace/sidebar.js');
    const ago = (ms) => new Date(Date.now() - ms).toISOString();
    const MIN = 60000;
    const long = 'x'.repeat(500);
    const span = m.badge('文字', 'bd-kind');
    const zero = m.el('div', '', 0);
    switchSidebarTab('other');
    const tabsOff = ['stab-sessions', 'pane-sessions', 'stab-tree', 'pane-tree'].every(
      (id) => !document.getElementById(id).classList.contains('active'),
    );
    return {
      relTime: [
        m.relTime(ago(30000)),
        m.relTime(new Date(Date.now() + 3600000).toISOString()),
        m.relTime(ago(59 * MIN)),
        m.relTime(ago(23 * 60 * MIN)),
        m.relTime(ago(29 * 24 * 60 * MIN)),
        m.relTime(ago(30 * 24 * 60 * MIN)) ===
          new Date(Date.now() - 30 * 24 * 60 * MIN).toLocaleDateString(),
        m.relTime('not a date at all!!'),
        m.relTime(''),
        m.relTime(null),
      ],
      fmtTokens: [999, 1000, 1500, 48600, 128000, 1000000, 'abc', '2500'].map(m.fmtTokens),
      summarize: [
        m.summarize(null),
        m.summarize(undefined),
        m.summarize(long).length,
        m.summarize(long).at(-1),
        m.summarize({ a: [1] }),
        m.summarize('abcdef', 3),
      ],
      status: [
        'active',
        'running',
        'complete',
        'failed',
        'waiting',
        'blocked',
        'other',
        undefined,
      ].map(m.statusBadgeClass),
      elements: [span.outerHTML, zero.outerHTML, m.el('p', 'x').outerHTML],
      tabsOff,
    };
  });
  assert.deepEqual(results.relTime, [
    '刚刚',
    '刚刚',
    '59 分钟前',
    '23 小时前',
    '29 天前',
    true,
    'not a date at al',
    '—',
    '—',
  ]);
  assert.deepEqual(results.fmtTokens, ['999', '1k', '1.5k', '48.6k', '128k', '1000k', '?', '2.5k']);
  assert.deepEqual(results.summarize, ['—', '—', 401, '…', '{\n  "a": [\n    1\n  ]\n}', 'abc…']);
  assert.deepEqual(results.status, [
    'st-active',
    'st-active',
    'st-complete',
    'st-failed',
    'st-waiting',
    'st-waiting',
    'st-unknown',
    'st-unknown',
  ]);
  assert.deepEqual(results.elements, [
    '<span class="badge bd-kind">文字</span>',
    '<div>0</div>',
    '<p class="x"></p>',
  ]);
  assert.equal(results.tabsOff, true);
  await context.close();
});

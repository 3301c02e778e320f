// The service settings dialog and the Markdown export against the stand-in service: the address
// in force and the stored one, the chat-mode label and Save's message, a key left in page storage
// by earlier versions, and the exported file as it lands from the download.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { closedLoopbackBase } from '../support/wait.mjs';
import { openWorkspace, ready, send, idle, text } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

async function open(t, options) {
  const opened = await openWorkspace(browser, standin, options);
  t.after(() => opened.context.close());
  return opened;
}

// Opens the settings dialog the way a user does: the palette, its filter and Enter.
async function openSettingsDialog(page) {
  await page.keyboard.press('Control+K');
  await page.keyboard.type('服务设置');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => !document.getElementById('settings-overlay').classList.contains('hidden'),
  );
}

const settingsView = (page) =>
  page.evaluate(() => ({
    open: !document.getElementById('settings-overlay').classList.contains('hidden'),
    base: document.getElementById('settings-base').value,
    label: document.getElementById('chat-mode-label').textContent,
    keyHidden: document.getElementById('api-key-input').hidden,
    key: document.getElementById('api-key-input').value,
    stored: localStorage.getItem('pellix_service_base'),
    status: document.getElementById('status-text').textContent,
  }));

test('the dialog shows the address in force, the chat-mode label and no key', async (t) => {
  const { page, errors } = await open(t);
  await openSettingsDialog(page);
  assert.deepEqual(await settingsView(page), {
    open: true,
    base: standin.base,
    label: '模式: /api/chat · 服务端密钥自动管理',
    keyHidden: true,
    key: '',
    stored: standin.base,
    status: await text(page, '#status-text'),
  });
  // Only Cancel, Save and Escape close it; the scrim does not.
  await page.mouse.click(5, 5);
  assert.equal((await settingsView(page)).open, true);
  await page.click('#settings-save');
  const saved = await settingsView(page);
  assert.equal(saved.open, false);
  assert.equal(saved.status, '设置已保存');
  await openSettingsDialog(page);
  await page.evaluate(() => (document.getElementById('status-text').textContent = 'before'));
  await page.click('#settings-cancel');
  assert.deepEqual(
    [(await settingsView(page)).open, (await settingsView(page)).status],
    [false, 'before'],
  );
  assert.deepEqual(errors, []);
});

const REFUSED = (typed) =>
  `服务地址「${typed}」无效, 未保存: 需要 http(s) 地址或 主机[:端口], 如 192.168.1.8:3866`;

const SAVED = (address) => `服务地址已保存, 按 F5 刷新后生效: ${address}`;

test('the address is checked and stored on 保存 only, as the first-run prompt takes it', async (t) => {
  const cases = [
    {
      name: 'a host and port means http',
      typed: '127.0.0.2:3866',
      stored: 'http://127.0.0.2:3866',
      status: SAVED('http://127.0.0.2:3866'),
    },
    {
      name: 'blanks around and a trailing slash',
      typed: '  http://127.0.0.3:3866/  ',
      stored: 'http://127.0.0.3:3866',
      status: SAVED('http://127.0.0.3:3866'),
    },
    {
      name: 'the address in force changes nothing',
      typed: () => standin.base,
      status: '设置已保存',
    },
    { name: 'an emptied field changes nothing', typed: '   ', status: '设置已保存' },
    { name: 'not an address', typed: 'hello shell', refused: true },
    { name: 'another scheme', typed: 'ftp://192.168.1.8:3866', refused: true },
    { name: 'a port that is not a number', typed: '192.168.1.8:abc', refused: true },
    { name: '取消 after leaving the field', typed: '127.0.0.2:3866', cancel: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await open(t);
      await openSettingsDialog(page);
      await page.evaluate(() => (document.getElementById('status-text').textContent = 'before'));
      const typed = typeof c.typed === 'function' ? c.typed() : c.typed;
      await page.fill('#settings-base', typed);
      await page.press('#settings-base', 'Tab');
      await page.click(c.cancel ? '#settings-cancel' : '#settings-save');
      const view = await settingsView(page);
      assert.equal(view.stored, c.stored ?? standin.base);
      if (c.cancel) assert.deepEqual([view.open, view.status], [false, 'before']);
      else if (c.refused) {
        // The dialog stays open with the field marked, so the address can be corrected.
        assert.deepEqual([view.open, view.status], [true, REFUSED(typed.trim())]);
        assert.equal(
          await page.evaluate(() => document.getElementById('settings-base').validationMessage),
          REFUSED(typed.trim()),
        );
      } else assert.deepEqual([view.open, view.status], [false, c.status]);
    });
  }
});

// In the app every request goes through the shell, which reaches only plain http on this computer
// or the local network: an address it would refuse is never stored.
const SHELL_REFUSED = (typed) =>
  `服务地址「${typed}」未保存: 仅允许访问本机或局域网Pellix服务(http 地址, 如 192.168.1.8:3866)`;

test('in the app only an address the shell reaches is stored', async (t) => {
  const shell = () => (window.__PELLIX__ = { core: { invoke: () => Promise.reject('不在壳内') } });
  const cases = [
    { typed: 'localhost:3866', stored: 'http://localhost:3866' },
    { typed: '172.20.0.5:3866', stored: 'http://172.20.0.5:3866' },
    // Forms the shell's parser refuses as typed are stored as the page's parser reads them.
    { typed: 'http:0254.0', stored: 'http://172.0.0.0' },
    { typed: '127.127.', stored: 'http://127.0.0.127' },
    // Digits and dots the URL parser could not read as an address: a name, which the shell refuses.
    { typed: 'http://127..' },
    { typed: 'https://192.168.1.8:3866' },
    { typed: 'myhost:3866' },
    { typed: '[::1]:3866' },
    { typed: '192.169.1.8:3866' },
  ];
  for (const c of cases) {
    await t.test(c.typed, async (t) => {
      const { page } = await open(t, { init: shell });
      await openSettingsDialog(page);
      await page.fill('#settings-base', c.typed);
      await page.click('#settings-save');
      const view = await settingsView(page);
      assert.equal(view.stored, c.stored ?? standin.base);
      assert.deepEqual(
        [view.open, view.status],
        c.stored ? [false, SAVED(c.stored)] : [true, SHELL_REFUSED(c.typed)],
      );
    });
  }
});

test('reopening shows the address in force until the page is reloaded', async (t) => {
  const dead = await closedLoopbackBase();
  const { page } = await open(t);
  await openSettingsDialog(page);
  await page.fill('#settings-base', ` ${dead}/ `);
  await page.click('#settings-save');
  await openSettingsDialog(page);
  assert.equal((await settingsView(page)).base, standin.base);
  await page.keyboard.press('Escape');
  await page.reload();
  await ready(page);
  await openSettingsDialog(page);
  const view = await settingsView(page);
  assert.deepEqual([view.base, view.stored], [dead, dead]);
});

test('F5, Ctrl+R and Cmd+R reload the page, which then uses a saved address', async (t) => {
  for (const key of ['F5', 'Control+r', 'Meta+r']) {
    await t.test(key, async (t) => {
      const dead = await closedLoopbackBase();
      const { page } = await open(t);
      await openSettingsDialog(page);
      await page.fill('#settings-base', dead);
      await page.click('#settings-save');
      await Promise.all([page.waitForEvent('load'), page.keyboard.press(key)]);
      await ready(page);
      await openSettingsDialog(page);
      assert.equal((await settingsView(page)).base, dead);
    });
  }
});

test('a key stored by earlier versions is gone after start and no request carries it', async (t) => {
  const KEY = 'sk-left-from-before-123';
  const { page } = await open(t, { storage: { 'pellix-api-key': KEY } });
  assert.equal(await page.evaluate(() => localStorage.getItem('pellix-api-key')), null);
  await send(page, '你好');
  await idle(page);
  await page.click('.mode-btn[data-mode="agent"]');
  await send(page, '跑一次 agent');
  await idle(page);
  const paths = standin.requests.map((r) => `${r.method} ${r.path}`);
  assert.ok(paths.includes('POST /api/chat'), paths.join());
  assert.ok(paths.includes('POST /api/agent/run'), paths.join());
  assert.ok(!paths.includes('POST /v1/chat/completions'), paths.join());
  for (const r of standin.requests) {
    assert.equal(r.headers.authorization, undefined, r.path);
    assert.ok(!JSON.stringify(r.headers).includes(KEY), r.path);
    assert.ok(!r.raw.includes(KEY) && !r.query.includes(KEY), r.path);
  }
});

// Exports the current session through the palette and reads the file the browser saved.
async function exportThroughPalette(page) {
  const before = Date.now();
  const downloading = page.waitForEvent('download');
  await page.keyboard.press('Control+K');
  await page.keyboard.type('导出');
  await page.keyboard.press('Enter');
  const download = await downloading;
  const after = Date.now();
  const bytes = await readFile(await download.path());
  return { name: download.suggestedFilename(), bytes, before, after };
}

const session = (id, title, messages) => ({
  id,
  title,
  createdAt: '2026-08-16T00:00:00.000Z',
  updatedAt: '2026-08-16T00:00:00.000Z',
  messages,
});

const CJK30 = '一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉';

test('the export: file name, head lines, role headings and the bytes saved', async (t) => {
  const messages = [
    { role: 'user', content: '第一行\n第二行' },
    { role: 'assistant', content: '回复 **粗体**' },
    { role: 'system', content: '系统说明' },
  ];
  const body = [
    '## 用户',
    '',
    '第一行\n第二行',
    '',
    '## Pellix',
    '',
    '回复 **粗体**',
    '',
    '## Pellix',
    '',
    '系统说明',
    '',
  ];
  const cases = [
    {
      name: 'an empty 新会话 gives just the head lines',
      title: '新会话',
      stem: '新会话',
      msgs: [],
    },
    { name: 'a/b c?d', title: 'a/b c?d', stem: 'a_b_c_d', msgs: messages, body },
    { name: '30 CJK characters keep 24', title: CJK30, stem: CJK30.slice(0, 24), msgs: [] },
    { name: 'an empty title', title: '', stem: 'session', msgs: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await open(t, {
        storage: { 'pellix.sessions.v1': JSON.stringify([session('s-1', c.title, c.msgs)]) },
      });
      const { name, bytes, before, after } = await exportThroughPalette(page);
      const m = /^pellix-(.*)-(\d+)\.md$/.exec(name);
      assert.ok(m, name);
      assert.equal(m[1], c.stem);
      const ms = Number(m[2]);
      assert.ok(ms >= before && ms <= after, `${ms} within ${before}..${after}`);
      const head = [
        '# Pellix会话导出',
        '',
        `标题: ${c.title}`,
        `时间: ${new Date(ms).toISOString()}`,
        '',
      ];
      const expected = [...head, ...(c.body ?? [])].join('\n');
      assert.equal(bytes[0] === 0xef && bytes[1] === 0xbb, false, 'no byte-order mark');
      assert.equal(bytes.toString('utf8'), expected);
      assert.equal(await text(page, '#status-text'), `已导出会话 ${c.title}`);
    });
  }
});

// The workbench from the keyboard alone: each kind of dialog takes the focus when it opens, keeps
// it while open and gives it back to its opener when it closes; one dialog at a time; sessions are
// switched and tasks opened with Tab, the arrows and Enter; the states that screen readers read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler, jsonHandler, gate } from '../standin/server.mjs';
import { openWorkspace, send, idle } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

async function open(t, options) {
  const opened = await openWorkspace(browser, standin, options);
  t.after(() => opened.context.close());
  return opened.page;
}

// What has the focus: its id, else its classes, else its tag; and the text of a row.
const focused = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'body';
    if (node.id) return `#${node.id}`;
    const text = node.querySelector('.tnode-name, .session-title')?.textContent;
    return `${node.tagName.toLowerCase()}.${[...node.classList].join('.')}${text ? ` ${text}` : ''}`;
  });

// Presses Tab until `want` (a focused() value) has the focus; fails after `max` presses.
async function tabTo(page, want, max = 40) {
  const seen = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    if (now === want) return;
    seen.push(now);
  }
  assert.fail(`Tab never reached ${want}; it went ${seen.join(' → ')}`);
}

// Tab, then as many Shift+Tab, each pressed more often than the dialog has controls: the focus
// never leaves the overlay, and the page behind is inert.
async function assertTrapped(page, overlayId, presses = 8) {
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      const inside = await page.evaluate(
        (id) => document.getElementById(id).contains(document.activeElement),
        overlayId,
      );
      assert.ok(inside, `${key} #${i + 1} stays inside #${overlayId}: ${await focused(page)}`);
    }
  }
  const behind = await page.evaluate(() =>
    ['.titlebar', '.app-body', '.statusbar'].map((sel) =>
      document.querySelector(sel).hasAttribute('inert'),
    ),
  );
  assert.deepEqual(behind, [true, true, true], 'the page behind the dialog is inert');
}

const overlayShown = (page, id) =>
  page.evaluate((overlayId) => {
    const node = document.getElementById(overlayId);
    return !!node && !node.classList.contains('hidden');
  }, id);

// One dialog of each kind: how to get the opener focused, how to open the dialog from there with
// keys, the control that takes the focus, and how it closes.
const DIALOGS = [
  {
    name: 'palette (Ctrl+K), closed by Escape',
    overlay: 'palette-overlay',
    prepare: (page) => page.focus('#message-input'),
    opener: '#message-input',
    open: (page) => page.keyboard.press('Control+K'),
    focus: '#palette-input',
    close: (page) => page.keyboard.press('Escape'),
  },
  {
    name: 'settings from the palette, closed by its cancel button',
    overlay: 'settings-overlay',
    prepare: (page) => page.focus('#theme-toggle'),
    opener: '#theme-toggle',
    open: async (page) => {
      await page.keyboard.press('Control+K');
      await page.keyboard.type('服务设置');
      await page.keyboard.press('Enter');
    },
    focus: '#settings-base',
    close: async (page) => {
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), '#settings-cancel');
      await page.keyboard.press('Enter');
    },
  },
  {
    name: 'talent pool from the palette, closed by Escape',
    overlay: 'talent-overlay',
    prepare: (page) => page.focus('#palette-btn'),
    opener: '#palette-btn',
    open: async (page) => {
      await page.keyboard.press('Enter');
      await page.keyboard.type('人才');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#talent-overlay');
    },
    focus: 'button.btn',
    close: (page) => page.keyboard.press('Escape'),
  },
  {
    name: 'approval during a reply, answered with Enter on 拒绝',
    overlay: 'approval-overlay',
    routes: (hold) => ({
      'POST /api/chat': sseHandler([
        { frame: { delta: '好的' } },
        { until: hold.promise },
        { frame: { confirm: { id: 'ap-1', title: '执行检索', message: '是否允许?' } } },
        { frame: { delta: '。', done: true } },
      ]),
    }),
    prepare: async (page) => {
      await send(page, '查一下');
      await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
      await page.focus('#theme-toggle');
    },
    opener: '#theme-toggle',
    open: (page, hold) => hold.open(),
    focus: '#approval-deny',
    close: (page) => page.keyboard.press('Enter'),
    after: async (page) => {
      await standin.nextRequest('POST /api/approve');
      assert.equal(standin.requestsTo('/api/approve')[0].body.decision, 'deny');
    },
  },
  {
    name: 'task detail from a tree row, closed by its ✕',
    overlay: 'detail-overlay',
    prepare: async (page) => {
      await page.waitForSelector('#tree-box .trow:has-text("修复测试")');
      await tabTo(page, 'div.trow 全部任务');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
    },
    opener: 'div.trow 修复测试',
    open: (page) => page.keyboard.press('Enter'),
    focus: '#detail-close',
    close: (page) => page.keyboard.press('Enter'),
  },
];

test('each kind of dialog takes the focus, keeps it, and gives it back', async (t) => {
  for (const d of DIALOGS) {
    await t.test(d.name, async (t) => {
      const hold = gate();
      t.after(() => hold.open());
      Object.assign(standin.routes, d.routes?.(hold));
      const page = await open(t);
      await d.prepare(page);
      assert.equal(await focused(page), d.opener, 'the opener has the focus');
      await d.open(page, hold);
      await page.waitForFunction((id) => {
        const node = document.getElementById(id);
        return node && !node.classList.contains('hidden') && node.contains(document.activeElement);
      }, d.overlay);
      assert.equal(await focused(page), d.focus, 'the focus moved into the dialog');
      await assertTrapped(page, d.overlay);
      assert.equal(await focused(page), d.focus, 'as many Tabs as Shift+Tabs come back round');
      await d.close(page);
      assert.equal(await overlayShown(page, d.overlay), false, 'the dialog closed');
      assert.equal(await focused(page), d.opener, 'the focus is back on the opener');
      assert.equal(
        await page.evaluate(() => document.querySelectorAll('[inert]').length),
        0,
        'nothing stays inert',
      );
      await d.after?.(page);
    });
  }
});

test('one dialog at a time', async (t) => {
  await t.test('Ctrl+K over the settings is refused: they keep the focus', async (t) => {
    const page = await open(t);
    await page.keyboard.press('Control+K');
    await page.keyboard.type('服务设置');
    await page.keyboard.press('Enter');
    assert.equal(await overlayShown(page, 'palette-overlay'), false, 'the palette made way');
    assert.equal(await focused(page), '#settings-base');
    await page.keyboard.press('Control+K');
    assert.equal(await overlayShown(page, 'palette-overlay'), false);
    assert.equal(await overlayShown(page, 'settings-overlay'), true);
    assert.equal(await focused(page), '#settings-base');
  });
  await t.test('the talent pool asked for twice is one pool', async (t) => {
    const hold = gate();
    t.after(() => hold.open());
    standin.routes['GET /api/agent/talents'] = jsonHandler(
      200,
      { ok: true, talents: [{ icon: '🩺', role: '医生', persona: '问诊', skills: [] }] },
      { until: hold.promise },
    );
    const page = await open(t);
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press('Control+K');
      await page.keyboard.type('人才');
      await page.keyboard.press('Enter');
    }
    await standin.nextRequest('GET /api/agent/talents', () => true, { after: 1 });
    hold.open();
    await page.waitForSelector('#talent-overlay');
    await page.waitForFunction(
      () =>
        performance
          .getEntriesByType('resource')
          .filter((r) => r.name.endsWith('/api/agent/talents')).length === 2,
    );
    assert.equal(await page.evaluate(() => document.querySelectorAll('.talent-dialog').length), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.talent-dialog').length), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0);
  });
});

test('where inert does nothing (Safari before 15.5), focus sent behind a dialog comes back', async (t) => {
  const page = await open(t);
  await page.keyboard.press('Control+K');
  await page.keyboard.type('服务设置');
  await page.keyboard.press('Enter');
  // An engine without inert: the attribute is there but keeps nothing out.
  await page.evaluate(() => {
    for (const node of document.querySelectorAll('[inert]')) node.removeAttribute('inert');
    document.getElementById('message-input').focus();
  });
  assert.equal(await focused(page), '#settings-base');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), '#settings-save', 'Shift+Tab from the first goes round');
});

test('Escape that an input method composes with closes nothing', async (t) => {
  const page = await open(t);
  await page.keyboard.press('Control+K');
  const composing = (isComposing, keyCode) =>
    page.evaluate(
      ([isComposing, keyCode]) =>
        document.activeElement.dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Escape', isComposing, keyCode, bubbles: true }),
        ),
      [isComposing, keyCode],
    );
  await composing(true, 27);
  await composing(false, 229);
  assert.equal(await overlayShown(page, 'palette-overlay'), true);
  await composing(false, 27);
  assert.equal(await overlayShown(page, 'palette-overlay'), false);
});

const SESSIONS = JSON.stringify([
  { id: 's-a', title: '会话A', messages: [{ role: 'user', content: '甲的问题' }] },
  { id: 's-b', title: '会话B', messages: [{ role: 'user', content: '乙的问题' }] },
]);

test('switching sessions from the keyboard alone', async (t) => {
  const page = await open(t, { storage: { 'pellix.sessions.v1': SESSIONS } });
  await tabTo(page, '#stab-tree');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focused(page), '#stab-sessions');
  const tabs = () =>
    page.evaluate(() =>
      ['stab-sessions', 'stab-tree'].map((id) => {
        const tab = document.getElementById(id);
        return [tab.getAttribute('aria-selected'), tab.tabIndex];
      }),
    );
  assert.deepEqual(await tabs(), [
    ['true', 0],
    ['false', -1],
  ]);
  await tabTo(page, 'div.session-item.active 会话A');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'div.session-item 会话B');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() =>
    document.getElementById('chat-box').textContent.includes('乙的问题'),
  );
  assert.equal(await focused(page), 'div.session-item.active 会话B', 'the focus stays on the row');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press(' ');
  await page.waitForFunction(() =>
    document.getElementById('chat-box').textContent.includes('甲的问题'),
  );
  assert.equal(
    await page.evaluate(
      () => document.querySelector('.session-item[aria-current="true"]').textContent,
    ),
    await page.evaluate(() => document.querySelector('.session-item.active').textContent),
  );
});

// The drawn tree as the reader meets it: each row's name, level, open state and Tab stop.
const treeItems = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#tree-box [role="treeitem"]')].map((row) => [
      row.querySelector('.tnode-name').textContent,
      row.getAttribute('aria-level'),
      row.getAttribute('aria-expanded'),
      row.tabIndex,
    ]),
  );

test('the task tree from the keyboard alone: arrows, open and close, and a task opened', async (t) => {
  const page = await open(t);
  await page.waitForSelector('#tree-box .trow:has-text("修复测试")');
  await tabTo(page, 'div.trow 全部任务');
  const before = await treeItems(page);
  assert.deepEqual(before.slice(0, 3), [
    ['全部任务', '1', 'true', 0],
    ['发布 0.4.0', '2', 'true', -1],
    ['修复测试', '3', null, -1],
  ]);
  assert.equal(before.filter((row) => row[3] === 0).length, 1, 'one Tab stop in the tree');
  const steps = [
    ['ArrowDown', 'div.trow 发布 0.4.0'],
    ['ArrowLeft', 'div.trow 发布 0.4.0'],
    ['ArrowRight', 'div.trow 发布 0.4.0'],
    ['ArrowRight', 'div.trow 修复测试'],
    ['ArrowLeft', 'div.trow 发布 0.4.0'],
    ['ArrowLeft', 'div.trow 发布 0.4.0'],
    ['ArrowLeft', 'div.trow 全部任务'],
    ['End', `div.trow ${before.at(-1)[0]}`],
    ['Home', 'div.trow 全部任务'],
  ];
  const openState = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#tree-box .trow')]
        .find((r) => r.textContent.includes('发布 0.4.0'))
        .getAttribute('aria-expanded'),
    );
  const opened = [];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), want, `after ${key}`);
    opened.push(await openState());
  }
  assert.deepEqual(opened, [
    'true',
    'false',
    'true',
    'true',
    'true',
    'false',
    'false',
    'false',
    'false',
  ]);
  // Open the group again and go down to the task: Enter shows its detail.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(page), 'div.trow 修复测试');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#detail-box .detail-tree');
  assert.match(await page.textContent('#detail-box'), /t-tests/);
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'div.trow 修复测试');
  const rows = await treeItems(page);
  assert.deepEqual(
    rows.filter((row) => row[3] === 0).map((row) => row[0]),
    ['修复测试'],
    'the Tab stop follows the focus',
  );
});

test('the new-version line is a link the keyboard reaches and opens', async (t) => {
  standin.routes['GET /api/version'] = jsonHandler(200, { version: '0.5.0' });
  const page = await open(t);
  await page.waitForFunction(() => document.getElementById('status-text').tabIndex === 0);
  assert.equal(await page.getAttribute('#status-text', 'role'), 'link');
  await tabTo(page, '#status-text', 80);
  const mark = standin.requests.length;
  await page.keyboard.press('Enter');
  // The new window asks the service for the download page.
  await standin.nextRequest('GET /download.html', () => true, { after: mark });
});

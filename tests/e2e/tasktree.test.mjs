// The task-tree tab against the stand-in service: drawing order and orphans, roll-ups, the stats
// line, hidden deleted nodes, open and closed nodes across reloads, task submission and its poll
// on the page clock, the detail dialog, cluster results filed as local groups, failures, the
// terminal status bar's item, the demo service, and service text that looks like markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, gate, sendJson, STANDIN_TREE } from '../standin/server.mjs';
import {
  openWorkspace,
  send,
  idle,
  text,
  countReadAnswers,
  answersRead,
} from './workspace-page.mjs';
import { until } from '../support/wait.mjs';

useBrowserAndStandin({ resetEach: true });

async function openTree(t, options) {
  const { page, context, errors } = await openWorkspace(browser, standin, options);
  t.after(() => context.close());
  await settled(page);
  return { page, errors };
}

// The first load has ended: the tree box holds something other than the loading line.
const settled = (page) =>
  page.waitForFunction(() => {
    const first = document.getElementById('tree-box').firstElementChild;
    return !!first && !first.classList.contains('panel-loading');
  });

// Every drawn node in document order: depth, caret, name, badges, goal lines, meta, deleted.
function treeView(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#tree-box .tnode')].map((node) => {
      let depth = 0;
      for (let p = node.parentElement; p && p.id !== 'tree-box'; p = p.parentElement)
        if (p.classList.contains('tchildren')) depth += 1;
      const row = node.querySelector(':scope > .trow');
      return {
        depth,
        caret:
          row.querySelector('.caret').className + ' ' + row.querySelector('.caret').textContent,
        name: row.querySelector('.tnode-name').textContent,
        badges: [...row.querySelectorAll('.badge')].map((b) => b.textContent),
        goals: [...node.querySelectorAll(':scope > .tnode-goal')].map((g) => g.textContent),
        meta: node.querySelector(':scope > .tnode-meta').textContent,
        deleted: node.classList.contains('deleted'),
      };
    }),
  );
}

const names = async (page) => (await treeView(page)).map((n) => n.name);

const node = (id, parentId, extra = {}) => ({
  id,
  kind: 'task',
  name: id,
  parentId,
  status: 'active',
  deletionState: 'none',
  ...extra,
});

const tree = (nodes, extra = {}) => ({
  revision: 1,
  rootId: 'r',
  nodes: Object.fromEntries(nodes.map((n) => [n.id, n])),
  ...extra,
});

test('drawing: order by creation time, orphans after the root, the stats line and roll-ups', async (t) => {
  const cases = [
    {
      name: 'children sorted by creation time, missing first; orphans at the top level',
      tree: tree([
        node('r', null, { kind: 'root' }),
        node('g', 'r', { kind: 'group', createdAt: '2026-08-16T00:01:00Z' }),
        node('b', 'g', { createdAt: '2026-08-16T00:03:00Z' }),
        node('c', 'g', { createdAt: '2026-08-16T00:02:00Z' }),
        node('d', 'g'),
        node('orphan', 'missing'),
        node('loner', null),
      ]),
      names: ['r', 'g', 'd', 'c', 'b', 'orphan'],
      stats: 'rev 1 · ',
    },
    {
      name: 'a root id that names no node: only the orphans are drawn',
      tree: tree([node('x', 'gone', { kind: 'group' }), node('y', 'x')], {
        rootId: 'nope',
        revision: null,
      }),
      names: ['x', 'y'],
      stats: 'rev ? · ',
    },
    {
      name: 'a parent cycle ends where it would repeat',
      tree: tree([
        node('r', 'g', { kind: 'root' }),
        node('g', 'r', { kind: 'group' }),
        node('p', 'q', { kind: 'group' }),
        node('q', 'p', { kind: 'group' }),
      ]),
      names: ['r', 'g'],
      stats: 'rev 1 · ',
    },
    {
      name: 'roll-ups 完成 2/3 and 完成 3/3 · 全部完成 ✅; stats with only a total',
      tree: tree(
        [
          node('r', null, { kind: 'root' }),
          node('g1', 'r', { kind: 'group', createdAt: '1' }),
          node('a', 'g1', { status: 'complete' }),
          node('b', 'g1', { status: 'complete' }),
          node('c', 'g1', { status: 'failed' }),
          node('g2', 'r', { kind: 'group', createdAt: '2' }),
          node('d', 'g2', { status: 'complete' }),
          node('e', 'g2', { status: 'complete' }),
          node('f', 'g2', { status: 'complete' }),
        ],
        { revision: 3, stats: { total: 4, active: '2' } },
      ),
      names: ['r', 'g1', 'a', 'b', 'c', 'g2', 'd', 'e', 'f'],
      stats: 'rev 3 · 共 4',
      goals: { g1: ['完成 2/3'], g2: ['完成 3/3 · 全部完成 ✅'], r: [] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      standin.routes['GET /api/tree'] = jsonHandler(200, c.tree);
      const { page } = await openTree(t);
      assert.deepEqual(await names(page), c.names);
      assert.equal(await text(page, '#tree-stats'), c.stats);
      const view = await treeView(page);
      for (const [id, goals] of Object.entries(c.goals || {}))
        assert.deepEqual(view.find((n) => n.name === id).goals, goals, id);
    });
  }
});

test('the stand-in tree: rows, badges, meta lines, and the status bar item', async (t) => {
  const { page, errors } = await openTree(t);
  assert.equal(
    await text(page, '#tree-stats'),
    'rev 7 · 共 5 · 活跃 2 · 完成 2 · 阻塞 0 · 软删 1 · 待删 0',
  );
  const view = await treeView(page);
  const byName = Object.fromEntries(view.map((n) => [n.name, n]));
  assert.deepEqual(
    view.map((n) => [n.depth, n.name]),
    [
      [0, '全部任务'],
      [1, '发布 0.4.0'],
      [2, '修复测试'],
      [2, '更新文档'],
      [2, '旧方案'],
      [1, '运维'],
      [2, '备份数据'],
    ],
  );
  assert.equal(byName['全部任务'].caret, 'caret open ▾');
  assert.equal(byName['修复测试'].caret, 'caret none ·');
  assert.deepEqual(byName['修复测试'].badges, ['task', 'complete', '组 ci']);
  assert.deepEqual(byName['修复测试'].goals, ['修复停止按钮的端到端测试']);
  assert.match(byName['修复测试'].meta, /^4 turns · 2\.4k · 产物 1 · 更新于 /);
  assert.match(byName['更新文档'].meta, /^1 turns · 300 · 依赖 1 · 产物 0 · 更新于 /);
  assert.deepEqual(byName['旧方案'].badges, ['task', 'failed', '已软删']);
  assert.equal(byName['旧方案'].deleted, true);
  assert.deepEqual(byName['发布 0.4.0'].goals, ['完成 1/3', '完成桌面客户端 0.4.0 发布']);
  assert.deepEqual(byName['运维'].goals, ['完成 1/1 · 全部完成 ✅']);
  const statusClass = await page.evaluate(() =>
    [...document.querySelectorAll('#tree-box .bd-status')].map((b) => b.className),
  );
  assert.deepEqual(statusClass.slice(0, 3), [
    'badge bd-status st-active',
    'badge bd-status st-active',
    'badge bd-status st-complete',
  ]);
  // The status bar catches up with the tree at its next redraw.
  await page.click('#health-retry');
  await page.waitForFunction(
    () => document.getElementById('ts-tree').textContent === '🌲 任务树: 2/4 完成',
  );
  assert.deepEqual(errors, []);
});

test('隐藏软删 hides a deleted group with its subtree and leaves it out of the roll-up', async (t) => {
  standin.routes['GET /api/tree'] = jsonHandler(
    200,
    tree([
      node('r', null, { kind: 'root' }),
      node('h', 'r', { kind: 'group' }),
      node('t1', 'h', { status: 'complete', createdAt: '1' }),
      node('g', 'h', {
        kind: 'group',
        status: 'failed',
        deletionState: 'soft_deleted',
        createdAt: '2',
      }),
      node('t2', 'g'),
    ]),
  );
  const { page } = await openTree(t);
  assert.deepEqual(await names(page), ['r', 'h', 't1', 'g', 't2']);
  assert.deepEqual((await treeView(page))[1].goals, ['完成 1/2']);
  await page.check('#hide-deleted');
  assert.deepEqual(await names(page), ['r', 'h', 't1']);
  assert.deepEqual((await treeView(page))[1].goals, ['完成 1/1 · 全部完成 ✅']);
  await page.uncheck('#hide-deleted');
  assert.deepEqual(await names(page), ['r', 'h', 't1', 'g', 't2']);
});

test('open and closed nodes: the first load opens root and groups, later loads keep the choice', async (t) => {
  const { page } = await openTree(t);
  await page.click('#tree-box .trow:has-text("运维")');
  assert.deepEqual(await names(page), [
    '全部任务',
    '发布 0.4.0',
    '修复测试',
    '更新文档',
    '旧方案',
    '运维',
  ]);
  assert.equal((await treeView(page)).at(-1).caret, 'caret ▸');

  const next = structuredClone(STANDIN_TREE);
  next.nodes['g-new'] = node('g-new', 'root', {
    kind: 'group',
    name: '新分组',
    createdAt: '2026-08-16T00:10:00.000Z',
  });
  next.nodes['t-new'] = node('t-new', 'g-new', { name: '新任务' });
  standin.routes['GET /api/tree'] = jsonHandler(200, next);
  await page.click('#refresh-tree');
  await page.waitForFunction(() =>
    document.querySelector('#tree-box').textContent.includes('新分组'),
  );
  const view = await treeView(page);
  assert.deepEqual(
    view.map((n) => [n.name, n.caret]),
    [
      ['全部任务', 'caret open ▾'],
      ['发布 0.4.0', 'caret open ▾'],
      ['修复测试', 'caret none ·'],
      ['更新文档', 'caret none ·'],
      ['旧方案', 'caret none ·'],
      ['运维', 'caret ▸'],
      ['新分组', 'caret ▸'],
    ],
  );
  // Opening the new group draws its kid; clicking a group does not open the detail dialog.
  await page.click('#tree-box .trow:has-text("新分组")');
  assert.equal((await names(page)).at(-1), '新任务');
  assert.equal(
    await page.evaluate(() => document.getElementById('detail-overlay').className),
    'overlay hidden',
  );
});

// A reload that changes the tree in each of these ways draws it as a fresh load of the same
// answer would, row for row.
const RELOAD_CHANGES = [
  [
    'a task changes its status, and its group its roll-up',
    (n) => (n['t-docs'].status = 'complete'),
  ],
  [
    'a task is added between two others by creation time',
    (n) => {
      n['t-mid'] = node('t-mid', 'g-release', {
        name: '中间任务',
        createdAt: '2026-08-16T00:02:30.000Z',
      });
    },
  ],
  ['a task is removed', (n) => delete n['t-docs']],
  ['the last kid of a group is removed', (n) => delete n['t-backup']],
  [
    'a task moves to another group',
    (n) => {
      n['t-tests'].parentId = 'g-ops';
    },
  ],
  [
    'names, goals, badges and meta of a task change',
    (n) => {
      Object.assign(n['t-tests'], {
        name: '修复全部测试',
        deletionState: 'soft_deleted',
        taskSpec: { goal: '全部修好', concurrencyGroup: 'nightly', dependsOn: ['t-docs'] },
        metrics: { turns: 9, bytes: 12000, artifacts: [] },
        updatedAt: '2026-08-16T00:30:00.000Z',
      });
    },
  ],
  [
    'a group becomes a task and its kids move to the top level',
    (n) => {
      n['g-ops'].kind = 'task';
      n['t-backup'].parentId = 'gone';
    },
  ],
];

test('a reload redraws only what changed and keeps the tree on screen', async (t) => {
  for (const [name, change] of RELOAD_CHANGES) {
    await t.test(name, async (t) => {
      standin.reset();
      const { page, errors } = await openTree(t);
      const next = structuredClone(STANDIN_TREE);
      next.revision = 8;
      change(next.nodes);
      standin.routes['GET /api/tree'] = jsonHandler(200, next);
      await page.click('#refresh-tree');
      await page.waitForFunction(() =>
        document.getElementById('tree-stats').textContent.startsWith('rev 8'),
      );
      const reloaded = await treeView(page);
      const fresh = await openTree(t);
      assert.deepEqual(reloaded, await treeView(fresh.page));
      assert.deepEqual(errors, []);
    });
  }

  await t.test(
    'while the answer is on its way the tree stays, open, closed and scrolled as it was',
    async (t) => {
      standin.reset();
      const many = structuredClone(STANDIN_TREE);
      for (let i = 10; i < 70; i++)
        many.nodes[`t-${i}`] = node(`t-${i}`, 'g-ops', {
          name: `例行任务 ${i}`,
          createdAt: `2026-08-16T01:${String(i - 10).padStart(2, '0')}:00.000Z`,
        });
      standin.routes['GET /api/tree'] = jsonHandler(200, many);
      const { page } = await openTree(t);
      await page.click('#tree-box .trow:has-text("发布 0.4.0")');
      const scrolled = await page.evaluate(() => {
        const box = document.getElementById('tree-box');
        box.scrollTop = 400;
        return box.scrollTop;
      });
      assert.ok(scrolled > 0, 'the tree scrolls');

      const next = structuredClone(many);
      next.revision = 8;
      next.nodes['t-30'].status = 'complete';
      const hold = gate();
      t.after(() => hold.open());
      standin.routes['GET /api/tree'] = jsonHandler(200, next, { until: hold.promise });
      await page.click('#refresh-tree');
      await standin.nextRequest('GET /api/tree', () => true, { after: 1 });
      const shown = () =>
        page.evaluate(() => {
          const box = document.getElementById('tree-box');
          return {
            loading: !!box.querySelector('.panel-loading'),
            rows: box.querySelectorAll('.trow').length,
            scrollTop: box.scrollTop,
          };
        });
      assert.deepEqual(await shown(), { loading: false, rows: 64, scrollTop: scrolled });
      hold.open();
      await page.waitForFunction(() =>
        document.getElementById('tree-stats').textContent.startsWith('rev 8'),
      );
      assert.deepEqual(await shown(), { loading: false, rows: 64, scrollTop: scrolled });
      const view = await treeView(page);
      assert.equal(view.find((n) => n.name === '发布 0.4.0').caret, 'caret ▸');
      assert.deepEqual(view.find((n) => n.name === '例行任务 30').badges, ['task', 'complete']);
    },
  );

  await t.test('relative times move on at a reload though the node did not change', async (t) => {
    standin.reset();
    const recent = structuredClone(STANDIN_TREE);
    recent.nodes['t-backup'].updatedAt = '2026-08-16T09:00:00.000Z';
    standin.routes['GET /api/tree'] = jsonHandler(200, recent);
    const { page } = await openPaused(t);
    const backupMeta = async () => (await treeView(page)).find((n) => n.name === '备份数据').meta;
    assert.equal(await backupMeta(), '2 turns · 800 · 更新于 刚刚');
    await page.clock.pauseAt(new Date('2026-08-16T09:03:10Z'));
    await page.click('#refresh-tree');
    await standin.nextRequest('GET /api/tree', () => true, { after: 1 });
    await until(
      page,
      () => document.getElementById('tree-box').textContent.includes('3 分钟前'),
      undefined,
      'the new relative time',
    );
    assert.equal(await backupMeta(), '2 turns · 800 · 更新于 3 分钟前');
  });
});

const detailRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#detail-box .drow')].map((r) => [
      r.style.paddingLeft,
      [...r.children].map((c) => c.textContent).join('|'),
    ]),
  );

test('the detail dialog: a task row opens it, nested children, closing it', async (t) => {
  const { page } = await openTree(t);
  await page.click('#tree-box .trow:has-text("修复测试")');
  await page.waitForSelector('#detail-box .detail-tree');
  assert.equal((await standin.nextRequest('GET /api/task/t-tests')).method, 'GET');
  assert.deepEqual(await detailRows(page), [
    ['0px', 'running|任务 t-tests|t-tests'],
    ['16px', 'complete|准备|t-tests-a'],
    ['16px', 'running|执行|t-tests-b'],
    ['32px', 'waiting|等待依赖|t-tests-b1'],
  ]);
  const hidden = () =>
    page.evaluate(() => document.getElementById('detail-overlay').classList.contains('hidden'));
  assert.equal(await hidden(), false);
  await page.click('#detail-box');
  assert.equal(await hidden(), false);
  await page.click('#detail-close');
  assert.equal(await hidden(), true);
  await page.click('#tree-box .trow:has-text("备份数据")');
  await page.waitForSelector('#detail-box .detail-tree');
  await page.mouse.click(5, 5);
  assert.equal(await hidden(), true);
});

test('detail failures are worded in the dialog', async (t) => {
  const cases = [
    [
      'HTTP 500',
      jsonHandler(500, { ok: false, error: 'DB_DOWN' }),
      '获取任务详情失败: 获取任务详情失败 HTTP 500 — DB_DOWN',
    ],
    [
      'a body that is not an object',
      jsonHandler(200, 'text'),
      '获取任务详情失败: 任务详情响应格式异常',
    ],
    ['a list', jsonHandler(200, []), '任务详情为空或格式异常'],
  ];
  for (const [name, route, message] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      standin.routes['GET /api/task/*'] = route;
      const { page } = await openTree(t);
      await page.click('#tree-box .trow:has-text("修复测试")');
      await page.waitForSelector('#detail-box .panel-error');
      assert.equal(await text(page, '#detail-box'), message);
    });
  }
});

test('tree failures are worded in the tab and keep the last tree', async (t) => {
  const cases = [
    [
      'HTTP 500',
      jsonHandler(500, { ok: false, error: 'DB_DOWN' }),
      '加载任务树失败: 获取任务树失败 HTTP 500 — DB_DOWN',
    ],
    [
      'nodes null',
      jsonHandler(200, { revision: 1, nodes: null }),
      '加载任务树失败: 任务树响应格式异常(缺少 nodes)',
    ],
    [
      'nodes missing',
      jsonHandler(200, { revision: 1 }),
      '加载任务树失败: 任务树响应格式异常(缺少 nodes)',
    ],
  ];
  for (const [name, route, message] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      const { page } = await openTree(t);
      const stats = await text(page, '#tree-stats');
      standin.routes['GET /api/tree'] = route;
      await page.click('#refresh-tree');
      await page.waitForSelector('#tree-box > .panel-error');
      assert.equal(await text(page, '#tree-box'), message);
      assert.equal(await text(page, '#tree-stats'), stats);
      // The kept index still feeds the status bar.
      await page.click('#health-retry');
      await page.waitForFunction(
        () => document.getElementById('ts-tree').textContent === '🌲 任务树: 2/4 完成',
      );
    });
  }
});

test('submitting a task: blanks, both shortcut keys, the result card, failures', async (t) => {
  await t.test('blanks only do nothing', async (t) => {
    standin.reset();
    const { page } = await openTree(t);
    await page.fill('#new-task-text', '   \n ');
    await page.click('#run-task');
    await page.press('#new-task-text', 'Control+Enter');
    assert.equal(await text(page, '#new-task-result'), '');
    assert.equal(standin.requestsTo('/api/task/run').length, 0);
  });
  for (const key of ['Control+Enter', 'Meta+Enter']) {
    await t.test(key, async (t) => {
      standin.reset();
      const { page } = await openTree(t);
      await page.fill('#new-task-text', '  整理 <b>会议</b> 纪要  ');
      await page.press('#new-task-text', key);
      await page.waitForSelector('#new-task-result .result-card');
      const card = await page.evaluate(() =>
        [...document.querySelectorAll('#new-task-result .result-card > div')].map((d) => [
          d.className,
          d.textContent,
        ]),
      );
      assert.deepEqual(card, [
        ['result-title', '✓ 任务已提交(后台执行)'],
        ['result-line', 'taskId: task-new-1'],
        ['result-line', '初始状态: running'],
        ['result-line', '已提交: 整理 <b>会议</b> 纪要'],
        ['result-line poll-line', ''],
      ]);
      assert.deepEqual(standin.requestsTo('/api/task/run', 'POST')[0].body, {
        task: '整理 <b>会议</b> 纪要',
      });
      assert.equal(await page.inputValue('#new-task-text'), '');
      // The tree reloads at once.
      await standin.nextRequest('GET /api/tree', () => true, { after: 1 });
    });
  }
  await t.test(
    'a failure keeps the text; the button is disabled while the request runs',
    async (t) => {
      standin.reset();
      const hold = gate();
      t.after(() => hold.open());
      standin.routes['POST /api/task/run'] = jsonHandler(
        500,
        { ok: false, error: 'QUEUE_FULL' },
        {
          until: hold.promise,
        },
      );
      const { page } = await openTree(t);
      await page.fill('#new-task-text', '备份');
      await page.click('#run-task');
      await page.waitForFunction(() => document.getElementById('run-task').disabled);
      assert.equal(await text(page, '#new-task-result'), '提交任务中…');
      hold.open();
      await page.waitForSelector('#new-task-result .panel-error');
      assert.equal(
        await text(page, '#new-task-result'),
        '创建任务失败: 创建任务失败 HTTP 500 — QUEUE_FULL',
      );
      assert.equal(await page.inputValue('#new-task-text'), '备份');
      assert.equal(await page.evaluate(() => document.getElementById('run-task').disabled), false);
    },
  );
});

test('a submission refused in a 2xx answer is a failure and keeps the text', async (t) => {
  standin.routes['POST /api/task/run'] = jsonHandler(202, { ok: false, error: 'QUEUE_FULL' });
  const { page } = await openTree(t);
  await page.fill('#new-task-text', '备份');
  await page.click('#run-task');
  await page.waitForSelector('#new-task-result .panel-error');
  assert.equal(
    await text(page, '#new-task-result'),
    '创建任务失败: 创建任务失败 HTTP 202 — QUEUE_FULL',
  );
  assert.equal(await page.inputValue('#new-task-text'), '备份');
  assert.equal(standin.requestsTo('/api/task/task-new-1').length, 0);
});

test('text typed while a submission is in flight stays; only the submitted text goes', async (t) => {
  const cases = [
    ['a new line added after it', '\n再整理一下周报', '再整理一下周报'],
    ['the whole text replaced', null, '另一个任务'],
  ];
  for (const [name, added, left] of cases) {
    await t.test(name, async (t) => {
      standin.reset();
      const hold = gate();
      t.after(() => hold.open());
      const answer = { ok: true, taskId: 'task-new-1', status: 'running' };
      standin.routes['POST /api/task/run'] = jsonHandler(202, answer, { until: hold.promise });
      const { page } = await openTree(t);
      await page.fill('#new-task-text', '整理会议纪要');
      await page.click('#run-task');
      await standin.nextRequest('POST /api/task/run');
      if (added === null) await page.fill('#new-task-text', left);
      else {
        await page.focus('#new-task-text');
        await page.keyboard.press('End');
        await page.keyboard.insertText(added);
      }
      hold.open();
      await page.waitForSelector('#new-task-result .result-card');
      assert.equal(await page.inputValue('#new-task-text'), left);
      assert.deepEqual(standin.requestsTo('/api/task/run')[0].body, { task: '整理会议纪要' });
    });
  }
});

// Opens the page with its clock paused, so the poll's ticks come only from the test.
async function openPaused(t) {
  const opened = await openTree(t, {
    beforeLoad: (page) => page.clock.install({ time: new Date('2026-08-16T09:00:00Z') }),
  });
  await opened.page.clock.pauseAt(new Date('2026-08-16T09:00:10Z'));
  return opened;
}

const pollLine = (page) => text(page, '.poll-line');

async function submitTask(page) {
  await page.fill('#new-task-text', '跑一个任务');
  await page.press('#new-task-text', 'Control+Enter');
  await page.waitForSelector('.poll-line', { state: 'attached' });
  await standin.nextRequest('GET /api/tree', () => true, { after: 1 });
}

// Runs the page clock by one poll step and waits until that poll's answer is on the line.
async function tick(page, n, line) {
  await page.clock.runFor(3000);
  await until(
    page,
    (l) => document.querySelector('.poll-line').textContent === l,
    line,
    `poll ${n}`,
  );
}

test('the poll after a submission, on the page clock', async (t) => {
  await t.test(
    'a task complete at the second poll stops the poll and reloads the tree',
    async (t) => {
      standin.reset();
      let asked = 0;
      standin.routes['GET /api/task/*'] = (req, res) =>
        sendJson(res, 200, { taskId: 'task-new-1', status: ++asked >= 2 ? 'complete' : 'running' });
      const { page } = await openPaused(t);
      await submitTask(page);
      assert.equal(await pollLine(page), '');
      await page.clock.runFor(2999);
      assert.equal(standin.requestsTo('/api/task/task-new-1').length, 0);
      await tick(page, 1, '第 1 次轮询: 状态 running');
      const trees = standin.requestsTo('/api/tree').length;
      const before = standin.requests.length;
      await tick(page, 2, '第 2 次轮询: 状态 complete');
      await standin.nextRequest('GET /api/tree', () => true, { after: before });
      await page.clock.runFor(30000);
      assert.equal(standin.requestsTo('/api/task/task-new-1').length, 2);
      assert.equal(standin.requestsTo('/api/tree').length, trees + 1);
    },
  );

  await t.test('a task that stays running is polled ten times', async (t) => {
    standin.reset();
    standin.routes['GET /api/task/*'] = jsonHandler(200, {
      taskId: 'task-new-1',
      status: 'running',
    });
    const { page } = await openPaused(t);
    await submitTask(page);
    const trees = standin.requestsTo('/api/tree').length;
    for (let n = 1; n <= 9; n++) await tick(page, n, `第 ${n} 次轮询: 状态 running`);
    assert.equal(standin.requestsTo('/api/tree').length, trees);
    const before = standin.requests.length;
    await tick(page, 10, '第 10 次轮询: 状态 running');
    await standin.nextRequest('GET /api/tree', () => true, { after: before });
    await page.clock.runFor(15000);
    assert.equal(standin.requestsTo('/api/task/task-new-1').length, 10);
    assert.equal(standin.requestsTo('/api/tree').length, trees + 1);
  });

  await t.test('a tick while the last poll is still open sends nothing', async (t) => {
    standin.reset();
    const stall = gate();
    t.after(() => stall.open());
    let asked = 0;
    standin.routes['GET /api/task/*'] = async (req, res) => {
      asked += 1;
      // The first answer sends its head and then stalls.
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      res.flushHeaders();
      if (asked === 1) await stall.promise;
      res.end(JSON.stringify({ taskId: 'task-new-1', status: 'running' }));
    };
    const { page } = await openPaused(t);
    await submitTask(page);
    await page.clock.runFor(3000);
    await standin.nextRequest('GET /api/task/task-new-1');
    for (let tick = 2; tick <= 4; tick++) await page.clock.runFor(3000);
    // Whatever the page asks meanwhile is answered: it is not waiting for a free connection.
    const before = standin.requests.length;
    await page.click('#refresh-tree');
    await standin.nextRequest('GET /api/tree', () => true, { after: before });
    assert.equal(standin.requestsTo('/api/task/task-new-1').length, 1);
    stall.open();
    await until(
      page,
      () => document.querySelector('.poll-line').textContent !== '',
      null,
      'the stalled answer',
    );
    assert.equal(await pollLine(page), '第 4 次轮询: 状态 running');
    await tick(page, 5, '第 5 次轮询: 状态 running');
    assert.equal(standin.requestsTo('/api/task/task-new-1').length, 2);
  });

  await t.test('failed polls are shown and end after the tenth without a reload', async (t) => {
    standin.reset();
    standin.routes['GET /api/task/*'] = jsonHandler(503, { ok: false, error: 'BUSY' });
    const { page } = await openPaused(t);
    await submitTask(page);
    const trees = standin.requestsTo('/api/tree').length;
    for (let n = 1; n <= 10; n++)
      await tick(page, n, `第 ${n} 次轮询失败: 获取任务详情失败 HTTP 503 — BUSY`);
    await page.clock.runFor(15000);
    assert.equal(standin.requestsTo('/api/task/task-new-1').length, 10);
    assert.equal(standin.requestsTo('/api/tree').length, trees);
  });
});

const clusterAnswer = (extra) =>
  jsonHandler(200, {
    ok: true,
    content: '汇总: 两个 worker 完成了子任务, 其中一个失败。',
    workers: [
      {
        id: 'w1',
        task: '检索',
        content: '12345',
        turnCount: 3,
        ok: true,
        talent: { icon: '🧑‍⚕️', role: '医生' },
      },
      { id: 'w2', task: '归纳', content: '', turnCount: 1, ok: false, error: '超时' },
    ],
    turnCount: 4,
    ...extra,
  });

async function runCluster(page, message) {
  await page.click('.mode-btn[data-mode="cluster"]');
  await send(page, message);
  await idle(page);
}

test('a cluster result before any tree creates the local root', async (t) => {
  standin.routes['GET /api/tree'] = jsonHandler(500, { ok: false, error: 'DOWN' });
  standin.routes['POST /api/agent/cluster/run'] = clusterAnswer({ report: { expandRounds: 2 } });
  const { page } = await openTree(t);
  await runCluster(page, '分工');
  const view = await treeView(page);
  assert.deepEqual(
    view.map((n) => [
      n.depth,
      n.name.replace(/集群 · .* · /, '集群 · {time} · '),
      n.badges,
      n.goals,
    ]),
    [
      [0, 'Pellix任务树', ['root', 'active'], []],
      [
        0,
        '集群 · {time} · 扩编 2 轮',
        ['group', 'complete', '组 cluster'],
        ['完成 1/2', '汇总: 两个 worker 完成了子任务, 其中一个失败。'],
      ],
      [1, '🧑‍⚕️ 医生 · 检索', ['task', 'complete'], ['检索']],
      [1, '👤 通用 agent · 归纳', ['task', 'failed'], ['归纳']],
    ],
  );
  assert.match(view[2].meta, /^3 turns · 5 · 更新于 刚刚$/);
  assert.equal(await text(page, '#tree-stats'), 'rev ? · ');
  // The next successful load replaces the local groups.
  standin.routes['GET /api/tree'] = jsonHandler(200, STANDIN_TREE);
  await page.click('#refresh-tree');
  await page.waitForFunction(() => document.querySelector('#tree-box .tree-root'));
  await page.waitForFunction(
    () => !document.querySelector('#tree-box').textContent.includes('集群'),
  );
  assert.equal((await names(page))[0], '全部任务');
});

test('a cluster result without workers adds nothing', async (t) => {
  standin.routes['GET /api/tree'] = jsonHandler(500, { ok: false, error: 'DOWN' });
  standin.routes['POST /api/agent/cluster/run'] = jsonHandler(200, {
    ok: true,
    content: '空',
    workers: [],
  });
  const { page } = await openTree(t);
  await runCluster(page, '没有 worker');
  assert.equal(await text(page, '#tree-box'), '加载任务树失败: 获取任务树失败 HTTP 500 — DOWN');
});

// Answers whose bodies are held until the test opens them, one gate per request in the order
// they come. The head goes out at once, marked not to be kept, so the browser sends a second
// request for the same address without waiting for the first one's answer.
function heldAnswers(answers) {
  const gates = answers.map(() => gate());
  let asked = 0;
  const handler = async (req, res) => {
    const i = asked++;
    const [status, body] = answers[i];
    res.writeHead(status, {
      'Content-Type': 'application/json; charset=utf-8',
      'Cache-Control': 'no-store',
    });
    res.flushHeaders();
    await gates[i].promise;
    res.end(JSON.stringify(body));
  };
  return { handler, open: (i) => gates[i].open(), openAll: () => gates.forEach((g) => g.open()) };
}

test('out of order: only the answer to the newest detail request draws', async (t) => {
  const held = heldAnswers([
    [200, { taskId: 't-tests', status: 'complete', name: '迟到的 A' }],
    [200, { taskId: 't-docs', status: 'running', name: '任务 B' }],
  ]);
  t.after(held.openAll);
  standin.routes['GET /api/task/*'] = held.handler;
  const { page } = await openTree(t, { init: countReadAnswers });
  await page.click('#tree-box .trow:has-text("修复测试")');
  await standin.nextRequest('GET /api/task/t-tests');
  await page.click('#detail-close');
  await page.click('#tree-box .trow:has-text("更新文档")');
  await standin.nextRequest('GET /api/task/t-docs');
  held.open(1);
  await page.waitForSelector('#detail-box .detail-tree');
  held.open(0);
  await answersRead(page, '/api/task/t-tests', 1);
  assert.deepEqual(await detailRows(page), [['0px', 'running|任务 B|t-docs']]);
});

const treeAt = (revision) => ({ ...STANDIN_TREE, revision });

// Clicks ↻ and waits until the service has the request.
async function reloadAsked(page) {
  const before = standin.requests.length;
  await page.click('#refresh-tree');
  await standin.nextRequest('GET /api/tree', () => true, { after: before });
}

test('out of order: overlapping tree loads, the newest one wins', async (t) => {
  const cases = [
    {
      name: 'an older success does not take the stats back',
      answers: [
        [200, treeAt(100)],
        [200, treeAt(101)],
      ],
      stats: /^rev 101 · /,
    },
    {
      name: 'an older failure does not replace a newer tree',
      answers: [
        [500, { ok: false, error: 'SLOW_DOWN' }],
        [200, treeAt(101)],
      ],
      stats: /^rev 101 · /,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      standin.reset();
      const { page } = await openTree(t, { init: countReadAnswers });
      const held = heldAnswers(c.answers);
      t.after(held.openAll);
      standin.routes['GET /api/tree'] = held.handler;
      await reloadAsked(page);
      await reloadAsked(page);
      held.open(1);
      await answersRead(page, '/api/tree', 2);
      held.open(0);
      await answersRead(page, '/api/tree', 3);
      assert.match(await text(page, '#tree-stats'), c.stats);
      assert.equal(await page.locator('#tree-box .panel-error').count(), 0);
      assert.equal((await names(page))[0], '全部任务');
    });
  }

  await t.test(
    'a load started before a cluster run ends keeps the group filed for it',
    async (t) => {
      standin.reset();
      standin.routes['POST /api/agent/cluster/run'] = clusterAnswer();
      const { page } = await openTree(t, { init: countReadAnswers });
      const held = heldAnswers([[200, treeAt(8)]]);
      t.after(held.openAll);
      standin.routes['GET /api/tree'] = held.handler;
      await reloadAsked(page);
      await runCluster(page, '分工');
      held.open(0);
      await answersRead(page, '/api/tree', 2);
      assert.match(await text(page, '#tree-stats'), /^rev 8 · /);
      const shown = await names(page);
      assert.equal(shown[0], '全部任务');
      assert.ok(
        shown.some((n) => n.startsWith('集群 · ')),
        shown.join(),
      );
      // A load started after the run replaces the group, as any later load does.
      standin.routes['GET /api/tree'] = jsonHandler(200, treeAt(9));
      await page.click('#refresh-tree');
      await page.waitForFunction(() =>
        document.getElementById('tree-stats').textContent.startsWith('rev 9'),
      );
      assert.ok(!(await names(page)).some((n) => n.startsWith('集群 · ')));
    },
  );
});

test('markup in every tree and detail field is shown as text', async (t) => {
  const mark = (s) => `<img src=x onerror="window.hacked=1"><b>${s}</b>`;
  standin.routes['GET /api/tree'] = jsonHandler(
    200,
    tree(
      [
        node('r', null, { kind: 'root', name: mark('根') }),
        node('t', 'r', {
          kind: mark('kind'),
          name: mark('任务'),
          status: mark('状态'),
          taskSpec: { goal: mark('目标'), concurrencyGroup: mark('组') },
        }),
      ],
      { revision: mark('rev'), stats: { total: 1 } },
    ),
  );
  standin.routes['GET /api/task/*'] = jsonHandler(200, {
    taskId: mark('id'),
    status: mark('s'),
    name: mark('名'),
    children: [{ id: mark('c'), name: mark('子') }],
  });
  const { page } = await openTree(t);
  const view = await treeView(page);
  assert.deepEqual(view[1].badges, [mark('kind'), mark('状态'), `组 ${mark('组')}`]);
  assert.equal(view[1].name, mark('任务'));
  assert.deepEqual(view[1].goals, [mark('目标')]);
  assert.equal(await text(page, '#tree-stats'), `rev ${mark('rev')} · 共 1`);
  // A node whose kind is not "task" opens no detail; use the detail path directly.
  await page.evaluate(() => import('/workspace/task-detail.js').then((m) => m.loadTaskDetail('x')));
  await page.waitForSelector('#detail-box .detail-tree');
  assert.deepEqual(await detailRows(page), [
    ['0px', `${mark('s')}|${mark('名')}|${mark('id')}`],
    ['16px', `unknown|${mark('子')}|${mark('c')}`],
  ]);
  assert.equal(
    await page.locator('#tree-box img, #tree-box b, #detail-box img, #detail-box b').count(),
    0,
  );
  assert.equal(await page.evaluate(() => window.hacked), undefined);
});

test('demo mode: the tree, two submissions and a detail come from the demo service', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  await page.addInitScript(
    (base) => localStorage.setItem('pellix_service_base', base),
    standin.base,
  );
  await page.goto(`${standin.base}/index.html?mock=1`);
  await page.waitForSelector('#tree-box .tree-root');
  assert.equal(
    await text(page, '#tree-stats'),
    'rev 3 · 共 4 · 活跃 2 · 完成 1 · 阻塞 0 · 软删 1 · 待删 0',
  );
  assert.deepEqual(await names(page), ['全部任务', 'workspace', '整理会议纪要', '生成图标']);
  await page.fill('#new-task-text', '演示');
  await page.click('#run-task');
  await page.waitForSelector('.result-card');
  assert.deepEqual(
    await page.evaluate(() =>
      [...document.querySelectorAll('.result-card .result-line:not(.poll-line)')].map(
        (l) => l.textContent,
      ),
    ),
    ['taskId: task-mock-run-1', '初始状态: running', 'mock 任务已提交, 后台执行中'],
  );
  // A second task gets an id of its own, and so a poll line of its own.
  await page.fill('#new-task-text', '再演示');
  await page.click('#run-task');
  await page.waitForFunction(() =>
    document.querySelector('.result-card')?.textContent.includes('task-mock-run-2'),
  );
  assert.equal(await page.locator('.result-card .poll-line').count(), 1);
  await page.click('#tree-box .trow:has-text("整理会议纪要")');
  await page.waitForSelector('#detail-box .detail-tree');
  assert.deepEqual(await detailRows(page), [['0px', 'running|mock 任务|task-mock-1']]);
  for (const p of ['/api/tree', '/api/task/run', '/api/task/task-mock-1'])
    assert.equal(standin.requestsTo(p).length, 0, p);
});

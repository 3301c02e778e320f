// The task-tree tab in chromium with trees of 1,000, 5,000 and 20,000 nodes served by the stand-in
// service: the first load and draw (all groups open, as the first load leaves them), and the
// reloads after a task poll has ended: one answer where three tasks changed their status
// (revision + 1), one where nothing changed. Beside them, as floors measured in the same run: the
// page fetching and parsing the same answer (work no drawing can avoid: what a reload takes beyond
// it is the page's own redraw), and the same number of bare rows (one div with one text each) put
// into an empty box.
//
//   node bench/task-tree.mjs [--sizes 1000,5000,20000] [--runs 3]
//
// Figures per size and case, the median of the runs: main-thread CPU time from the request to the
// tree on screen (renderer main-thread tasks, layout and paint included), the longest of those
// tasks, and time per node. Goal: a reload of a 5,000-node tree within one frame (16 ms) of
// main-thread work.
import { launchBrowser } from '../tests/support/browser.mjs';
import { startStandin, sendJson } from '../tests/standin/server.mjs';
import { openStandinPage } from './page-support.mjs';

const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce(
      (acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc),
      [],
    ),
);
const SIZES = String(args.sizes || '1000,5000,20000')
  .split(',')
  .map(Number);
const RUNS = Number(args.runs || 3);
const GROUP_SIZE = 50;
const STATUSES = ['active', 'complete', 'running', 'failed', 'blocked'];

// A root, groups of GROUP_SIZE tasks, every task with a goal, metrics and times; every tenth
// task soft-deleted, every seventh in a concurrency group, every fifth depending on another.
function makeTree(size) {
  const nodes = {};
  const at = (minute) => new Date(Date.UTC(2026, 7, 16, 0, minute)).toISOString();
  nodes.root = { id: 'root', kind: 'root', name: '全部任务', parentId: null, status: 'active' };
  let groups = 0;
  for (let i = 1; i < size; i++) {
    if ((i - 1) % (GROUP_SIZE + 1) === 0) {
      const id = `g-${++groups}`;
      nodes[id] = {
        id,
        kind: 'group',
        name: `分组 ${groups}`,
        parentId: 'root',
        status: 'active',
        deletionState: 'none',
        createdAt: at(groups),
        updatedAt: at(groups),
      };
      continue;
    }
    const id = `t-${i}`;
    nodes[id] = {
      id,
      kind: 'task',
      name: `任务 ${i}`,
      parentId: `g-${groups}`,
      status: STATUSES[i % STATUSES.length],
      deletionState: i % 10 === 0 ? 'soft_deleted' : 'none',
      taskSpec: {
        goal: `完成第 ${i} 项工作并汇报结果`,
        concurrencyGroup: i % 7 === 0 ? 'g7' : '',
        dependsOn: i % 5 === 0 ? [`t-${i - 1}`] : [],
      },
      metrics: { turns: i % 9, bytes: i * 37, artifacts: i % 3 ? [] : ['out.md'] },
      createdAt: at(i % 1440),
      updatedAt: at(i % 1440),
    };
  }
  return { revision: 1, rootId: 'root', stats: { total: size }, nodes };
}

// Main-thread tasks of the page's renderer from a chromium trace, with the CPU time of each
// (the thread clock, where the trace has it), nested tasks counted once.
function mainThreadTasks(traceBuffer) {
  const trace = JSON.parse(traceBuffer.toString('utf8'));
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      mains.add(`${e.pid}:${e.tid}`);
  }
  const tasks = events
    .filter((e) => e.ph === 'X' && e.name === 'RunTask' && mains.has(`${e.pid}:${e.tid}`) && e.dur)
    .sort((a, b) => a.ts - b.ts);
  const top = [];
  let end = -1;
  for (const t of tasks) {
    if (t.ts >= end) {
      top.push(t);
      end = t.ts + t.dur;
    }
  }
  return top.map((t) => (t.tdur ?? t.dur) / 1000);
}

async function measure(browser, page, run) {
  await browser.startTracing(page, { categories: ['disabled-by-default-devtools.timeline'] });
  await run();
  // One more frame, so the layout and paint of what was drawn are in the trace.
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  );
  const tasks = mainThreadTasks(await browser.stopTracing());
  return { mainMs: tasks.reduce((s, d) => s + d, 0), longestMs: Math.max(0, ...tasks) };
}

const refresh = (page) =>
  page.evaluate(() => import('/workspace/task-tree.js').then((m) => m.refreshTree()));

const drawnNodes = (page) =>
  page.evaluate(() => document.querySelectorAll('#tree-box .tnode').length);

// Three tasks far apart in the tree take a new status, as after a poll that saw them finish.
function changeStatuses(tree) {
  const tasks = Object.keys(tree.nodes).filter((id) => id.startsWith('t-'));
  for (const at of [0.1, 0.5, 0.9]) {
    const node = tree.nodes[tasks[Math.floor(tasks.length * at)]];
    node.status = node.status === 'complete' ? 'failed' : 'complete';
  }
  tree.revision += 1;
}

async function runSize(browser, standin, size) {
  const tree = makeTree(size);
  // The page's own first load fails, so the measured load is the first successful one, which
  // opens every group.
  let answer = { status: 500, body: JSON.stringify({ ok: false, error: 'NOT_YET' }) };
  standin.routes['GET /api/tree'] = (req, res) => {
    res.writeHead(answer.status, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end(answer.body);
  };
  const { context, page } = await openStandinPage(browser, standin);
  await page.waitForFunction(
    () =>
      document.getElementById('health-text').textContent === '服务在线' &&
      document.querySelector('#tree-box .panel-error'),
  );
  const serve = (body) => (answer = { status: 200, body });
  const reload = async () => {
    const figures = await measure(browser, page, () => refresh(page));
    const drawn = await drawnNodes(page);
    if (drawn !== size) throw new Error(`drew ${drawn} of ${size} nodes`);
    return figures;
  };

  serve(JSON.stringify(tree));
  const draw = await reload();
  changeStatuses(tree);
  serve(JSON.stringify(tree));
  const changed = await reload();
  const unchanged = await reload();

  // The floors: fetching and parsing the same answer in the page, and as many bare rows.
  const parse = await measure(browser, page, () =>
    page.evaluate(() =>
      fetch('/api/tree')
        .then((res) => res.json())
        .then((body) => Object.keys(body.nodes).length),
    ),
  );
  const floor = await measure(browser, page, () =>
    page.evaluate((n) => {
      const box = document.getElementById('tree-box');
      box.textContent = '';
      const list = document.createElement('div');
      for (let i = 0; i < n; i++) {
        const row = document.createElement('div');
        row.textContent = `任务 ${i}`;
        list.appendChild(row);
      }
      box.appendChild(list);
    }, size),
  );
  await context.close();
  return { draw, changed, unchanged, parse, floor };
}

const CASES = [
  ['draw', 'first load and draw'],
  ['changed', 'reload, 3 statuses changed'],
  ['unchanged', 'reload, nothing changed'],
  ['parse', 'floor: fetch and parse it'],
  ['floor', 'floor: as many bare rows'],
];

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const standin = await startStandin();
standin.routes['GET /api/agent/modes'] = (req, res) => sendJson(res, 200, { ok: true });
const browser = await launchBrowser();
try {
  console.log(`task tree in chromium, median of ${RUNS} runs (main-thread CPU ms)`);
  console.log('nodes   case                          total  longest  µs/node');
  for (const size of SIZES) {
    const runs = [];
    for (let r = 0; r < RUNS; r++) runs.push(await runSize(browser, standin, size));
    for (const [key, label] of CASES) {
      const total = median(runs.map((x) => x[key].mainMs));
      const longest = median(runs.map((x) => x[key].longestMs));
      console.log(
        [
          String(size).padEnd(7),
          label.padEnd(28),
          total.toFixed(1).padStart(7),
          longest.toFixed(1).padStart(8),
          ((total * 1000) / size).toFixed(1).padStart(8),
        ].join(' '),
      );
    }
  }
} finally {
  await browser.close();
  await standin.close();
}

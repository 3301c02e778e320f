// The task tree view: the service's tree, drawn with expandable rows and redrawn in place, and
// the cluster runs filed into it as local groups. Owns the tree and its index, the open nodes,
// the drawn rows, the row the Tab key stops at, the numbering of loads and the filed groups.
import { isSet, isPresent, errText, fetchTree, buildTaskTree } from '../api.js';
import {
  $,
  el,
  badge,
  hasOwn,
  textOf,
  relTimeAt,
  statusBadgeClass,
  fmtTokens,
  showIn,
  isComposing,
} from './helpers.js';
import { holdTermItem } from './term-status.js';
import { loadTaskDetail } from './task-detail.js';

let treeData = null;
let treeIndex = null;
let autoExpanded = false;
const expanded = new Set();
// Rows of the drawn tree → their node ids; one click listener on the box serves them all.
const rowNodeIds = new WeakMap();
// The tree on screen: its container and the drawn nodes of its top level, kept between draws so
// a redraw changes only the rows whose node changed.
let drawnTree = null;
// The tree is one stop of the Tab key: the current row takes the focus, the arrows move it
// (the tree view pattern). The current node's id, and its row while drawn.
let currentId = null;
let currentRow = null;
// Loads are numbered as they start. An answer draws only when no later load has drawn yet, so an
// older answer never takes a newer tree back, and an older failure never replaces a newer tree.
let loadsStarted = 0;
let loadOnScreen = 0;
// The cluster runs filed as local groups, each with the number of loads started before it: those
// loads' answers do not hold the run yet, so its group stays through them.
let filedGroups = [];

const TREE_STAT_LABELS = [
  ['total', '共'],
  ['active', '活跃'],
  ['complete', '完成'],
  ['blocked', '阻塞'],
  ['softDeleted', '软删'],
  ['pendingDelete', '待删'],
];

export async function refreshTree() {
  const box = $('tree-box');
  if (!box) return;
  // A tree on screen stays, scrolled where it was, until the answer redraws what changed.
  if (!treeShown(box)) showIn(box, el('div', 'panel-loading', '加载任务树中…'));
  const load = ++loadsStarted;
  let tree;
  try {
    tree = await fetchTree();
  } catch (err) {
    if (load < loadOnScreen) return;
    loadOnScreen = load;
    taskBoxError(errText(err));
    return;
  }
  if (load < loadOnScreen) return;
  loadOnScreen = load;
  treeData = tree;
  treeIndex = buildTaskTree(tree);
  filedGroups = filedGroups.filter((group) => group.loadsBefore >= load);
  for (const group of filedGroups) addGroup(treeIndex, group);
  if (!autoExpanded) {
    for (const id of Object.keys(tree.nodes)) {
      const kind = tree.nodes[id]?.kind;
      if (kind === 'root' || kind === 'group') expanded.add(id);
    }
    autoExpanded = true;
  }
  renderTreeStats();
  renderTree();
}

function taskBoxError(msg) {
  showIn($('tree-box'), el('div', 'panel-error', `加载任务树失败: ${msg}`));
}

function renderTreeStats() {
  const stats = treeData?.stats && typeof treeData.stats === 'object' ? treeData.stats : {};
  const parts = [];
  for (const [key, label] of TREE_STAT_LABELS) {
    if (typeof stats[key] === 'number') parts.push(`${label} ${stats[key]}`);
  }
  const revision = isPresent(treeData?.revision) ? treeData.revision : '?';
  const line = $('tree-stats');
  if (line) line.textContent = `rev ${revision} · ${parts.join(' · ')}`;
  holdTermItem('tree', treeProgressText());
}

export function renderTree() {
  const box = $('tree-box');
  if (!box) return;
  if (!treeIndex) {
    drawnTree = null;
    showIn(box, el('div', 'panel-loading', '暂无任务树数据'));
    return;
  }
  if (!treeShown(box)) {
    drawnTree = { container: el('div', 'tree-root'), blocks: new Map() };
    drawnTree.container.setAttribute('role', 'tree');
    drawnTree.container.setAttribute('aria-label', '任务树');
    showIn(box, drawnTree.container);
  }
  const { rootId, orphans } = treeIndex;
  const top = orphans.filter((id) => id !== rootId);
  if (rootId !== null) top.unshift(rootId);
  const pass = { hideDeleted: !!$('hide-deleted')?.checked, onPath: new Set(), now: Date.now() };
  const hadFocus = box.contains(document.activeElement);
  drawnTree.blocks = drawList(drawnTree.container, top, drawnTree.blocks, pass);
  if (!currentRow?.isConnected) setCurrentRow(drawnTree.container.querySelector('.trow'));
  if (hadFocus && !box.contains(document.activeElement)) currentRow?.focus();
}

function setCurrentRow(row) {
  if (currentRow && currentRow !== row) currentRow.tabIndex = -1;
  currentRow = row;
  currentId = row ? rowNodeIds.get(row) : null;
  if (row) row.tabIndex = 0;
}

// Whether the box shows the drawn tree (rather than a loading or failure line).
const treeShown = (box) => !!drawnTree && drawnTree.container.parentNode === box;

function treeNode(id) {
  const node = hasOwn(treeIndex.nodes, id) ? treeIndex.nodes[id] : null;
  return node && typeof node === 'object' ? node : null;
}

const isDeletedNode = (node) => isSet(node.deletionState) && node.deletionState !== 'none';

function visibleKids(id, hideDeleted) {
  const list = treeIndex.childrenMap.get(String(id));
  if (!list?.length) return [];
  return list.filter((kid) => {
    const node = treeNode(kid);
    return node && !(hideDeleted && isDeletedNode(node));
  });
}

function rollUpText(kids) {
  let n = 0;
  let done = 0;
  for (const kid of kids) {
    const status = treeNode(kid).status;
    if (!isSet(status)) continue;
    n += 1;
    if (status === 'complete') done += 1;
  }
  return `完成 ${done}/${n}${done === n && n !== 0 ? ' · 全部完成 ✅' : ''}`;
}

const recordOf = (v) => (v && typeof v === 'object' ? v : {});

// Everything a node's own lines show, as plain values: a redraw compares them with what the
// block shows and rebuilds the lines only when one differs.
function nodeView(nodeId, node, kids) {
  const spec = recordOf(node.taskSpec);
  const metrics = recordOf(node.metrics);
  const kind = isSet(node.kind) ? node.kind : 'task';
  let caret = 'none';
  if (kids.length) caret = expanded.has(nodeId) ? 'open' : 'closed';
  return {
    caret,
    name: isSet(node.name) ? node.name : nodeId,
    kind,
    status: isSet(node.status) ? node.status : 'unknown',
    deleted: isDeletedNode(node),
    group: isSet(spec.concurrencyGroup) ? spec.concurrencyGroup : '',
    rollUp: kind === 'group' && kids.length ? rollUpText(kids) : '',
    goal: isSet(spec.goal) && spec.goal !== node.name ? String(spec.goal).slice(0, 120) : '',
    turns: typeof metrics.turns === 'number' ? metrics.turns : null,
    bytes: typeof metrics.bytes === 'number' ? metrics.bytes : null,
    dependsOn: Array.isArray(spec.dependsOn) ? spec.dependsOn.length : 0,
    artifacts: Array.isArray(metrics.artifacts) ? metrics.artifacts.length : null,
    updatedAt: node.updatedAt,
  };
}

const NODE_VIEW_KEYS = Object.keys(nodeView('', {}, []));

function sameView(a, b) {
  for (const key of NODE_VIEW_KEYS) if (a[key] !== b[key]) return false;
  return true;
}

const CARETS = {
  none: ['caret none', '·'],
  open: ['caret open', '▾'],
  closed: ['caret', '▸'],
};

// The meta line's text and the moment its relative time next changes.
function metaLine(view, now) {
  const parts = [];
  if (view.turns !== null) parts.push(`${view.turns} turns`);
  if (view.bytes !== null) parts.push(fmtTokens(view.bytes));
  if (view.dependsOn) parts.push(`依赖 ${view.dependsOn}`);
  if (view.artifacts !== null) parts.push(`产物 ${view.artifacts}`);
  const updated = relTimeAt(view.updatedAt, now);
  parts.push(`更新于 ${updated.text}`);
  return { text: parts.join(' · '), until: updated.until };
}

// A drawn node: its block, what its own lines show, and the blocks drawn in its child container
// (none while it is closed: a closed subtree has no elements at all).
function newDrawnNode() {
  return {
    block: el('div'),
    view: null,
    meta: null,
    metaUntil: 0,
    childBox: null,
    kids: new Map(),
  };
}

// The row and the lines under it, put in front of the child container the block keeps.
function drawOwnLines(drawn, nodeId, view, now, level) {
  const { block } = drawn;
  for (const child of [...block.children]) if (child !== drawn.childBox) child.remove();
  block.className = view.deleted ? 'tnode deleted' : 'tnode';
  const row = treeItem(nodeId, view, level);
  const caret = el('span', ...CARETS[view.caret]);
  caret.setAttribute('aria-hidden', 'true');
  row.append(
    caret,
    el('span', 'tnode-name', view.name),
    badge(view.kind, 'bd-kind'),
    badge(view.status, `bd-status ${statusBadgeClass(view.status)}`),
  );
  if (view.deleted) row.appendChild(badge('已软删', 'bd-del'));
  if (view.group !== '') row.appendChild(badge(`组 ${view.group}`, 'bd-muted'));
  rowNodeIds.set(row, nodeId);
  const lines = [row];
  if (view.rollUp) lines.push(el('div', 'tnode-goal', view.rollUp));
  if (view.goal) lines.push(el('div', 'tnode-goal', view.goal));
  const meta = metaLine(view, now);
  drawn.meta = el('div', 'tnode-meta', meta.text);
  drawn.metaUntil = meta.until;
  lines.push(drawn.meta);
  for (const line of lines) block.insertBefore(line, drawn.childBox);
  drawn.view = view;
}

// A row is an item of the tree: its level, whether it is open, and whether the Tab key stops at it.
function treeItem(nodeId, view, level) {
  const row = el('div', 'trow');
  row.setAttribute('role', 'treeitem');
  row.setAttribute('aria-level', String(level));
  if (view.caret !== 'none') row.setAttribute('aria-expanded', String(view.caret === 'open'));
  row.dataset.focusKey = `tree:${nodeId}`;
  row.tabIndex = -1;
  if (nodeId === currentId) {
    currentRow = row;
    row.tabIndex = 0;
  }
  return row;
}

// Draws one node and, when it is open, its subtree, reusing `drawn` (the same node's block from
// the last pass) when there is one. Null when the node is not drawn.
function drawNode(nodeId, drawn, pass) {
  const node = treeNode(nodeId);
  if (!node || (pass.hideDeleted && isDeletedNode(node))) return null;
  const kids = visibleKids(nodeId, pass.hideDeleted);
  const view = nodeView(nodeId, node, kids);
  const here = drawn || newDrawnNode();
  if (!here.view || !sameView(here.view, view))
    drawOwnLines(here, nodeId, view, pass.now, pass.onPath.size + 1);
  else if (pass.now >= here.metaUntil) {
    const meta = metaLine(view, pass.now);
    here.meta.textContent = meta.text;
    here.metaUntil = meta.until;
  }
  if (view.caret === 'open') {
    if (!here.childBox) here.childBox = here.block.appendChild(el('div', 'tchildren'));
    pass.onPath.add(nodeId);
    here.kids = drawList(here.childBox, kids, here.kids, pass);
    pass.onPath.delete(nodeId);
  } else if (here.childBox) {
    here.childBox.remove();
    here.childBox = null;
    here.kids = new Map();
  }
  return here;
}

// Draws the nodes `ids` in order into `box`, reusing the blocks of `before` (id → drawn node of
// the last pass into this box). A node already being drawn higher up the same branch (a parent
// cycle in the data) is skipped. Returns the id → drawn node map of this pass.
function drawList(box, ids, before, pass) {
  const after = new Map();
  for (const id of ids) {
    if (pass.onPath.has(id)) continue;
    const drawn = drawNode(id, before.get(id), pass);
    if (drawn) after.set(id, drawn);
  }
  if (!sameBlocks(before, after)) placeBlocks(box, before, after);
  return after;
}

// Whether two passes drew the same blocks in the same order (the usual redraw: nothing to move).
function sameBlocks(before, after) {
  if (before.size !== after.size) return false;
  const old = before.values();
  for (const drawn of after.values()) if (old.next().value !== drawn) return false;
  return true;
}

// Removes the blocks no longer drawn, then puts the rest in order, moving only those out of place.
function placeBlocks(box, before, after) {
  for (const [id, drawn] of before) if (after.get(id) !== drawn) drawn.block.remove();
  let next = box.firstChild;
  for (const drawn of after.values()) {
    if (drawn.block === next) next = next.nextSibling;
    else box.insertBefore(drawn.block, next);
  }
}

// A row with kids opens or closes; a task row also shows its detail (a task with kids does both).
export function onTreeClick(e) {
  const row = e.target instanceof Element ? e.target.closest('.trow') : null;
  if (!row || !rowNodeIds.has(row) || !treeIndex) return;
  const id = rowNodeIds.get(row);
  const node = treeNode(id);
  if (!node) return;
  setCurrentRow(row);
  if (visibleKids(id, !!$('hide-deleted')?.checked).length) setOpen(id, !expanded.has(id));
  if (node.kind === 'task') loadTaskDetail(id);
}

function setOpen(id, open) {
  if (open) expanded.add(id);
  else expanded.delete(id);
  renderTree();
}

const rowsOnScreen = () => [...drawnTree.container.querySelectorAll('.trow')];

// The row `by` rows below (above, when negative) this one on screen.
function rowBeside(row, by) {
  const rows = rowsOnScreen();
  return rows[rows.indexOf(row) + by];
}

// The row of the node that holds this row's node, or null at the top level.
const parentRow = (row) =>
  row.parentElement.parentElement.closest('.tnode')?.querySelector(':scope > .trow');

function moveTo(row) {
  if (!row) return;
  setCurrentRow(row);
  row.focus();
}

// The tree view keys on the current row. Right opens a closed row or goes to its first child,
// Left closes an open row or goes to its parent; Enter and Space act as a click.
const TREE_KEYS = {
  ArrowDown: (row) => moveTo(rowBeside(row, 1)),
  ArrowUp: (row) => moveTo(rowBeside(row, -1)),
  Home: () => moveTo(rowsOnScreen()[0]),
  End: () => moveTo(rowsOnScreen().pop()),
  ArrowRight: (row, id) => {
    const state = row.getAttribute('aria-expanded');
    if (state === 'false') setOpen(id, true);
    else if (state === 'true') moveTo(row.parentElement.querySelector(':scope > .tchildren .trow'));
  },
  ArrowLeft: (row, id) => {
    if (row.getAttribute('aria-expanded') === 'true') setOpen(id, false);
    else moveTo(parentRow(row));
  },
  Enter: (row) => row.click(),
  ' ': (row) => row.click(),
};

export function onTreeKey(e) {
  const row = e.target instanceof Element ? e.target.closest('.trow') : null;
  if (!row || !rowNodeIds.has(row) || !hasOwn(TREE_KEYS, e.key) || isComposing(e)) return;
  e.preventDefault();
  setCurrentRow(row);
  TREE_KEYS[e.key](row, rowNodeIds.get(row));
}

function localTreeIndex() {
  const root = { id: 'root', kind: 'root', name: 'Pellix任务树', status: 'active', parentId: null };
  return { rootId: 'root', nodes: { root }, childrenMap: new Map(), orphans: [] };
}

function workerNodeName(w) {
  const talent = w.talent;
  const who = isSet(talent)
    ? `${isSet(talent.icon) ? talent.icon : '👤'} ${textOf(talent.role)} · `
    : '👤 通用 agent · ';
  return who + textOf(w.task).slice(0, 28);
}

// The key of each worker of a cluster run, the same for its card and its tree node: its id, or,
// when the id is missing or an earlier worker has it, its id and position ("#2").
export function clusterWorkerKeys(workers) {
  const taken = new Set();
  return workers.map((worker, i) => {
    const id = isSet(worker?.id) ? textOf(worker.id) : '';
    let key = id && !taken.has(id) ? id : `${id}#${i + 1}`;
    while (taken.has(key)) key += '#';
    taken.add(key);
    return key;
  });
}

// A finished cluster run as a group of the view; it lives until the answer of a load started
// after it.
export function registerClusterTree(res) {
  const workers = res && Array.isArray(res.workers) ? res.workers : [];
  if (!workers.length) return;
  if (!treeIndex) treeIndex = localTreeIndex();
  const group = clusterGroup(res, workers);
  filedGroups.push({ ...group, loadsBefore: loadsStarted });
  addGroup(treeIndex, group);
  expanded.add(group.gid);
  renderTreeStats();
  renderTree();
}

// The group of a cluster run: its id and its nodes, the group's own first.
function clusterGroup(res, workers) {
  const now = new Date();
  const at = now.toISOString();
  const gid = 'cluster-' + now.getTime().toString(36);
  const rounds = res.report?.expandRounds ?? 0;
  const keys = clusterWorkerKeys(workers);
  const nodes = [
    {
      id: gid,
      kind: 'group',
      name: `集群 · ${now.toLocaleTimeString()}${rounds !== 0 ? ` · 扩编 ${rounds} 轮` : ''}`,
      status: 'complete',
      parentId: 'root',
      taskSpec: { goal: textOf(res.content).slice(0, 60), concurrencyGroup: 'cluster' },
      createdAt: at,
      updatedAt: at,
    },
  ];
  workers.forEach((worker, i) => {
    const w = worker && typeof worker === 'object' ? worker : {};
    nodes.push({
      id: `${gid}-${keys[i]}`,
      kind: 'task',
      parentId: gid,
      name: workerNodeName(w),
      status: w.ok ? 'complete' : 'failed',
      taskSpec: { goal: textOf(w.task) },
      metrics: { turns: w.turnCount, bytes: textOf(w.content).length },
      createdAt: at,
      updatedAt: at,
    });
  });
  return { gid, nodes };
}

// The group is drawn at the top level, after the service's root, though its parent is "root".
function addGroup(index, { gid, nodes }) {
  for (const node of nodes) index.nodes[node.id] = node;
  index.childrenMap.set(
    gid,
    nodes.slice(1).map((node) => node.id),
  );
  index.orphans.push(gid);
}

// The terminal status bar's tree item.
function treeProgressText() {
  if (!treeIndex) return '🌲 任务树: —';
  let total = 0;
  let done = 0;
  for (const id of Object.keys(treeIndex.nodes)) {
    const node = treeIndex.nodes[id];
    if (node?.kind !== 'task') continue;
    total += 1;
    if (node.status === 'complete') done += 1;
  }
  return `🌲 任务树: ${done}/${total} 完成`;
}

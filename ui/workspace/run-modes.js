// The run modes: the mode table (built in, then the service's), the mode buttons and the agent
// and cluster jobs that the send controller runs. Owns the current mode (runMode) and the table
// in use (modeMeta).
import {
  SERVICE_BASE,
  isPresent,
  isSet,
  fetchAgentModes,
  runAgentMode,
  runAgentCluster,
} from '../api.js';
import { $, hasOwn, textOf, firstText } from './helpers.js';
import { setStatusText } from './status-line.js';
import { MODE_MIN_TIER, modelInfo, tierRank } from './tiers.js';
import {
  addToolCard,
  resolveToolCard,
  renderPlanCard,
  appendDoneInfo,
  appendMetaToWrap,
} from './flow.js';
import { registerClusterTree, clusterWorkerKeys } from './task-tree.js';
import { withMock } from './demo-service.js';

// The built-in mode table, in use until the service's own table has loaded.
export const MODE_META_FALLBACK = {
  chat: {
    name: '普通对话',
    icon: '💬',
    req: '全部档位 · PX-1 Alba免费',
    note: '其余按 token 计费',
  },
  agent: { name: 'Agent 模式', icon: '🤖', req: '需 PX-3 Cirro起', note: 'PX-4 Dorsa ¥0.15/轮' },
  cluster: {
    name: 'Agent 集群',
    icon: '🌐',
    req: '需 PX-4 Dorsa起',
    note: 'PX-5 Evra 任务费 ¥2.5 + worker 轮次费',
  },
};
const RUN_MODES = ['chat', 'agent', 'cluster'];
// The tier a mode raises a selection below its minimum to.
const MODE_AUTO_TIER = { agent: 'PX-4', cluster: 'PX-5' };
const AGENT_MAX_TURNS = 8;
const NO_TOOL_RESULT = '未收到工具结果(可能被中断或超出 maxTurns)';

let runMode = 'chat';
let modeMeta = MODE_META_FALLBACK;
// The tier hint, registered by the send controller (which sits above this module): it checks the
// selected tier against the mode and redraws the terminal status bar.
let checkTier = () => {};

export function onModeChange(fn) {
  checkTier = fn;
}

export const currentRunMode = () => runMode;

export function initRunModes() {
  for (const btn of document.querySelectorAll('.mode-btn'))
    btn.addEventListener('click', () => setRunMode(btn.dataset.mode));
  loadAgentModes().then(updateModeUI);
  updateModeUI();
}

const feeFor = (fees, tier) =>
  fees && typeof fees === 'object' && isPresent(fees[tier]) ? String(fees[tier]) : null;

function modeEntryFrom(mode, tierNames, builtin) {
  const tier = mode.defaultTier;
  const tierName = isSet(tierNames?.[tier]) ? tierNames[tier] : tier;
  let note = isSet(mode.free) ? mode.free : builtin.note;
  const perTurn = feeFor(mode.feePerTurn, tier);
  if (perTurn !== null) note = `${tier} ${tierName} ¥${perTurn}/轮`;
  const perTask = feeFor(mode.feePerTask, tier);
  if (perTask !== null) note = `${tier} ${tierName} 任务费 ¥${perTask} + worker 轮次费`;
  return {
    name: mode.name,
    icon: isSet(mode.icon) ? mode.icon : builtin.icon,
    req: isSet(mode.minTier) ? `需 ${mode.minTier} 起` : '',
    note,
  };
}

// Optional: a table that cannot be loaded leaves the built-in one in place, without a word.
export async function loadAgentModes() {
  try {
    const catalog = await withMock(() => fetchAgentModes({ endpoint: SERVICE_BASE }));
    if (!Array.isArray(catalog?.modes)) return;
    const table = { ...MODE_META_FALLBACK };
    for (const mode of catalog.modes) {
      if (mode && RUN_MODES.includes(mode.id))
        table[mode.id] = modeEntryFrom(mode, catalog.tierNames, MODE_META_FALLBACK[mode.id]);
    }
    modeMeta = table;
  } catch {}
}

const modeEntry = (mode) => (hasOwn(modeMeta, mode) ? modeMeta[mode] : null);

export function updateModeUI() {
  for (const btn of document.querySelectorAll('.mode-btn')) {
    btn.classList.toggle('on', btn.dataset.mode === runMode);
    btn.setAttribute('aria-pressed', String(btn.dataset.mode === runMode));
  }
  const entry = modeEntry(runMode) || {};
  const hint = $('mode-hint');
  if (hint) {
    const [icon, name, req, note] = [entry.icon, entry.name, entry.req, entry.note].map(textOf);
    hint.textContent = req ? `${icon} ${name} · ${req} · ${note}` : `${icon} ${name} · ${note}`;
    hint.title = textOf(entry.note);
  }
  const options = $('cluster-options');
  if (options) options.hidden = runMode !== 'cluster';
  // The tier hint also redraws the terminal status bar.
  checkTier();
}

// A mode change only ever raises the tier, never lowers it.
export function setRunMode(mode) {
  if (!RUN_MODES.includes(mode)) return;
  runMode = mode;
  updateModeUI();
  const select = $('model-select');
  if (select) {
    const minTier = hasOwn(MODE_MIN_TIER, mode) ? MODE_MIN_TIER[mode] : 'PX-1';
    if (tierRank(select.value) < tierRank(minTier)) {
      const autoTier = hasOwn(MODE_AUTO_TIER, mode) ? MODE_AUTO_TIER[mode] : 'PX-4';
      select.value = autoTier;
      checkTier();
      const autoName = modelInfo(autoTier).name || autoTier;
      setStatusText(`已自动升档到 ${autoTier} ${autoName}(${mode} 模式要求 ${minTier} 起)`, true);
      return;
    }
  }
  const entry = modeEntry(mode) || {};
  const req = textOf(entry.req);
  setStatusText(
    `${textOf(entry.icon)} ${firstText(entry.name, mode)}${req ? ` · ${req}` : ''}`,
    true,
  );
}

// The terminal status bar's mode item.
export function modeStatusText() {
  const entry = modeEntry(runMode) || {};
  return `${textOf(entry.icon)} ${firstText(entry.name, runMode)}`;
}

// The send controller runs the agent and cluster jobs from its table of turn runners: one request
// each, whose whole result is drawn when it arrives.

function jobRequest(turn) {
  return {
    endpoint: SERVICE_BASE,
    model: turn.model,
    messages: turn.session.messages.slice(),
    apiKey: turn.apiKey,
    persona: turn.persona,
    signal: turn.controller.signal,
  };
}

function failedJob(res, fallback) {
  return new Error(isSet(res?.error) ? String(res.error) : fallback);
}

// One card per tool call, resolved at once; `resolveMissing` decides whether a call without a
// result is shown as failed or keeps its spinner.
function addJobToolCards(wrap, cards, tools, idPrefix, resolveMissing) {
  tools.forEach((tool, i) => {
    const id = `${idPrefix}${i}`;
    const done = isPresent(tool?.result);
    addToolCard(wrap, cards, {
      id,
      name: tool?.tool,
      input: tool?.args,
      status: done ? 'complete' : 'running',
    });
    if (done) resolveToolCard(cards, { id, output: tool.result, status: 'complete' });
    else if (resolveMissing)
      resolveToolCard(cards, { id, output: NO_TOOL_RESULT, status: 'error' });
  });
}

// The end shared by both jobs: the reply text, no thinking panel and the done row.
function finishJob(turn, res, routeName) {
  turn.replyText = firstText(res.content, res.error);
  turn.think.finish('');
  appendDoneInfo(turn.wrap, { routeName });
}

export async function runAgentJob(turn) {
  const res = await withMock(() =>
    runAgentMode({ ...jobRequest(turn), maxTurns: AGENT_MAX_TURNS }),
  );
  if (res.ok === false) throw failedJob(res, 'Agent 执行失败');
  const tools = Array.isArray(res.tools) ? res.tools : [];
  addJobToolCards(turn.wrap, new Map(), tools, 'agent-', true);
  finishJob(turn, res, 'Agent 模式');
  if (isPresent(res.turnCount))
    appendMetaToWrap(turn.wrap, `共 ${res.turnCount} 轮 · ${tools.length} 次工具调用`, false);
}

function clusterOptions() {
  const count = (id, fallback, max) => Math.min(max, Math.round(Number($(id)?.value || fallback)));
  return {
    maxWorkers: count('cluster-workers', 3, 6),
    workerMaxTurns: count('cluster-turns', 4, 8),
    workerModel: $('cluster-worker-model')?.value || 'PX-3',
  };
}

// Each worker has a card of its own under its key (its id, or its position when the id is missing
// or taken); a worker without an id is named by its position.
function addWorkerCards(wrap, cards, worker, key, i) {
  const w = worker && typeof worker === 'object' ? worker : {};
  const ok = !!w.ok;
  const who = isSet(w.id) ? textOf(w.id) : `worker ${i + 1}`;
  addToolCard(wrap, cards, {
    id: key,
    name: `🤖 ${who} · ${textOf(w.task).slice(0, 30)}`,
    input: { 轮次: w.turnCount, 状态: ok ? '完成' : '失败' },
    status: ok ? 'running' : 'error',
  });
  resolveToolCard(
    cards,
    ok
      ? { id: key, output: firstText(w.content) || '(无输出)', status: 'complete' }
      : { id: key, output: firstText(w.error) || 'worker 失败', status: 'error' },
  );
  const tools = Array.isArray(w.tools) ? w.tools : [];
  addJobToolCards(wrap, cards, tools, `${key}-tool-`, false);
}

function clusterSummary(res, workerCount) {
  let text = `${workerCount} 个 worker`;
  if (isPresent(res.turnCount)) text += ` · 共 ${res.turnCount} 轮`;
  if (res.fee && typeof res.fee === 'object') {
    const yuan = isPresent(res.fee.yuan) ? res.fee.yuan : '?';
    const note = isSet(res.fee.note) ? `(${res.fee.note})` : '';
    text += ` · 费用 ¥${yuan}${note}`;
  }
  return text;
}

export async function runClusterJob(turn) {
  const res = await withMock(() => runAgentCluster({ ...jobRequest(turn), ...clusterOptions() }));
  if (res.ok === false) throw failedJob(res, '集群执行失败');
  const workers = Array.isArray(res.workers) ? res.workers : [];
  const cards = new Map();
  const keys = clusterWorkerKeys(workers);
  workers.forEach((worker, i) => addWorkerCards(turn.wrap, cards, worker, keys[i], i));
  const subtasks = res.plan?.subtasks;
  if (Array.isArray(subtasks) && subtasks.length) {
    renderPlanCard(
      turn.wrap,
      subtasks.map((task, i) => ({
        title: `worker ${i + 1} · ${textOf(task).slice(0, 40)}`,
        status: 'complete',
      })),
    );
  }
  finishJob(turn, res, 'Agent 集群');
  appendMetaToWrap(turn.wrap, clusterSummary(res, workers.length), false);
  registerClusterTree(res);
}

// The agent and cluster jobs that the send controller runs for those modes: one request each,
// whose whole result is drawn when it arrives. No state.
import { SERVICE_BASE, isPresent, isSet, runAgentMode, runAgentCluster } from '../api.js';
import { $, textOf, firstText } from './helpers.js';
import {
  addToolCard,
  resolveToolCard,
  renderPlanCard,
  appendDoneInfo,
  appendMetaToWrap,
} from './flow.js';
import { logToolResult } from './context-panel.js';
import { registerClusterTree, clusterWorkerKeys } from './task-tree.js';

const AGENT_MAX_TURNS = 8;
const NO_TOOL_RESULT = '未收到工具结果(可能被中断或超出 maxTurns)';

// A tool result on its card and in the side panel's log.
function resolveCard(cards, result) {
  resolveToolCard(cards, result);
  logToolResult(result);
}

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
    if (done) resolveCard(cards, { id, output: tool.result, status: 'complete' });
    else if (resolveMissing) resolveCard(cards, { id, output: NO_TOOL_RESULT, status: 'error' });
  });
}

// The end shared by both jobs: the reply text, no thinking panel and the done row.
function finishJob(turn, res, routeName) {
  turn.replyText = firstText(res.content, res.error);
  turn.think.finish('');
  appendDoneInfo(turn.wrap, { routeName });
}

export async function runAgentJob(turn) {
  const res = await runAgentMode({ ...jobRequest(turn), maxTurns: AGENT_MAX_TURNS });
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
  resolveCard(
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
  const res = await runAgentCluster({ ...jobRequest(turn), ...clusterOptions() });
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

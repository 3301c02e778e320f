// The task tree tab: its controls, and a new task's submission and polling. Owns the running
// polls (pollingJobs).
import { isSet, isPresent, errText, runTask, fetchTask } from '../api.js';
import { $, el, showIn, isComposing } from './helpers.js';
import { refreshTree, renderTree, onTreeClick, onTreeKey } from './task-tree.js';
import { closeDetail } from './task-detail.js';

const pollingJobs = new Map();

const TASK_POLL_MS = 3000;
const TASK_POLL_MAX = 10;
const FINAL_TASK_STATUSES = ['complete', 'failed'];

export function initTasks() {
  $('refresh-tree')?.addEventListener('click', () => refreshTree());
  $('hide-deleted')?.addEventListener('change', () => renderTree());
  $('run-task')?.addEventListener('click', () => createTask());
  $('new-task-text')?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !(e.metaKey || e.ctrlKey) || isComposing(e)) return;
    e.preventDefault();
    createTask();
  });
  $('tree-box')?.addEventListener('click', onTreeClick);
  $('tree-box')?.addEventListener('keydown', onTreeKey);
  $('detail-close')?.addEventListener('click', closeDetail);
  const overlay = $('detail-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeDetail();
  });
  refreshTree();
}

async function createTask() {
  const input = $('new-task-text');
  const button = $('run-task');
  const out = $('new-task-result');
  const typed = input?.value || '';
  const text = typed.trim();
  if (!text || button?.disabled) return;
  if (button) button.disabled = true;
  showIn(out, el('div', 'panel-loading', '提交任务中…'));
  try {
    const res = await runTask(text);
    if (input) removeSubmitted(input, typed);
    const card = el('div', 'result-card');
    card.append(
      el('div', 'result-title', '✓ 任务已提交(后台执行)'),
      el('div', 'result-line', `taskId: ${isPresent(res.taskId) ? res.taskId : '?'}`),
    );
    if (isSet(res.status)) card.appendChild(el('div', 'result-line', `初始状态: ${res.status}`));
    if (isSet(res.note)) card.appendChild(el('div', 'result-line', res.note));
    showIn(out, card);
    refreshTree();
    pollNewTask(res.taskId, card);
  } catch (err) {
    showIn(out, el('div', 'panel-error', `创建任务失败: ${errText(err)}`));
  } finally {
    if (button) button.disabled = false;
  }
}

// The user may have typed on while the task was on its way: only the submitted text goes.
function removeSubmitted(input, submitted) {
  if (input.value.startsWith(submitted))
    input.value = input.value.slice(submitted.length).trimStart();
}

// One request at a time: a tick while the last one is still open sends nothing (a service that
// stalls would otherwise take every connection the browser has for it). Each answer reads the
// count of ticks when it arrives; one that arrives after the stop only updates the line.
function pollNewTask(taskId, card) {
  if (!isSet(taskId) || pollingJobs.has(taskId)) return;
  const line = el('div', 'result-line poll-line');
  card.appendChild(line);
  let polls = 0;
  let stopped = false;
  let asking = false;
  const stop = () => {
    stopped = true;
    clearInterval(timer);
    if (pollingJobs.get(taskId) === timer) pollingJobs.delete(taskId);
  };
  const timer = setInterval(() => {
    polls += 1;
    if (asking) {
      if (polls >= TASK_POLL_MAX) stop();
      return;
    }
    asking = true;
    fetchTask(taskId)
      .finally(() => (asking = false))
      .then(
        (detail) => {
          const status = detail?.status;
          line.textContent = `第 ${polls} 次轮询: 状态 ${isSet(status) ? status : '?'}`;
          if (stopped || !(FINAL_TASK_STATUSES.includes(status) || polls >= TASK_POLL_MAX)) return;
          stop();
          refreshTree();
        },
        (err) => {
          line.textContent = `第 ${polls} 次轮询失败: ${errText(err)}`;
          if (polls >= TASK_POLL_MAX) stop();
        },
      );
  }, TASK_POLL_MS);
  pollingJobs.set(taskId, timer);
}

// The task detail dialog: one task and its subtasks, fetched from the service. Owns the number of
// the newest detail request (detailRequest).
import { isSet, errText, fetchTask } from '../api.js';
import { $, el, badge, isRecord, firstText, statusBadgeClass, showIn } from './helpers.js';
import { openDialog, closeDialog } from './dialogs.js';

// Only the answer to the newest request draws: a slow answer for a task the user has left (closed,
// or moved on to another task) must not replace what the dialog shows.
let detailRequest = 0;

export async function loadTaskDetail(taskId) {
  const request = ++detailRequest;
  const box = $('detail-box');
  showIn(box, el('div', 'panel-loading', `加载任务 ${taskId} 详情…`));
  openDialog($('detail-overlay'), { focus: $('detail-close'), close: closeDetail });
  try {
    const detail = await fetchTask(taskId);
    if (request === detailRequest) renderTaskDetail(detail);
  } catch (err) {
    if (request === detailRequest)
      showIn(box, el('div', 'panel-error', `获取任务详情失败: ${errText(err)}`));
  }
}

function renderTaskDetail(node) {
  const box = $('detail-box');
  if (!box) return;
  box.textContent = '';
  if (!isRecord(node)) {
    box.appendChild(el('div', 'panel-error', '任务详情为空或格式异常'));
    return;
  }
  const container = el('div', 'detail-tree');
  appendDetailNode(container, node, 0);
  box.appendChild(container);
}

function appendDetailNode(container, node, depth) {
  const status = isSet(node.status) ? node.status : 'unknown';
  const block = el('div', 'dnode');
  const row = el('div', 'drow');
  row.style.paddingLeft = `${depth * 16}px`;
  row.append(
    badge(status, `bd-status ${statusBadgeClass(status)}`),
    el('span', 'dname', isSet(node.name) ? node.name : '(未命名)'),
    el('span', 'did', firstText(node.taskId, node.id)),
  );
  block.appendChild(row);
  if (Array.isArray(node.children)) {
    for (const child of node.children)
      if (isRecord(child)) appendDetailNode(block, child, depth + 1);
  }
  container.appendChild(block);
}

export function closeDetail() {
  detailRequest++;
  closeDialog($('detail-overlay'));
}

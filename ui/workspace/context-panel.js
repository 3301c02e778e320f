// The context panel (usage bar, memory list, tool-call log), the token item of the terminal
// status bar and the approval dialog. Owns the tool-call log (toolLog) and the request that
// awaits an answer (pendingApproval).
import { submitApproval, errText, tokenCount } from '../api.js';
import { $, el, hasValue, fmtTokens, summarize } from './helpers.js';
import { setStatusText } from './status-line.js';
import { setTermItem } from './term-status.js';
import { openDialog, closeDialog } from './dialogs.js';

const TOOL_LOG_MAX = 30;
let toolLog = [];
let pendingApproval = null;

function setUsage(usage) {
  const box = $('ctx-usage');
  if (!box) return;
  const u = usage && typeof usage === 'object' ? usage : {};
  let percent = null;
  if (hasValue(u.percent)) percent = Number(u.percent);
  else if (Number(u.total) && Number(u.tokens))
    percent = (Number(u.tokens) / Number(u.total)) * 100;
  if (percent !== null && !Number.isFinite(percent)) percent = null;
  const block = el('div', 'usage-block');
  const bar = el('div', 'usage-bar');
  const fill = el('div', 'usage-fill');
  fill.style.width = `${Math.min(100, Math.max(2, percent ?? 0))}%`;
  bar.appendChild(fill);
  const parts = [];
  if (percent !== null) parts.push(`${Math.round(percent)}%`);
  if (hasValue(u.tokens))
    parts.push(`${fmtTokens(u.tokens)}${Number(u.total) ? ` / ${fmtTokens(u.total)}` : ' tokens'}`);
  block.append(bar, el('div', 'usage-text', parts.join(' · ') || '—'));
  box.textContent = '';
  box.appendChild(block);
}

// A finished turn's usage: the bar here and the token item of the status bar.
export function updateUsageFromInfo(info) {
  const count = tokenCount(info?.usage);
  if (count === 0) return;
  setUsage({ percent: null, tokens: count, total: null });
  setTermItem('tokens', `⚡ ${count} tokens`);
}

function renderMemory(items) {
  const box = $('ctx-memory');
  if (!box) return;
  const list = el('div', 'ctx-list');
  for (const item of Array.isArray(items) ? items : []) {
    if (typeof item === 'string' && item) list.appendChild(el('div', 'ctx-item', `◈ ${item}`));
  }
  box.textContent = '';
  box.appendChild(list);
}

export function logToolCall(name, status, output) {
  const shown = output !== undefined && output !== null && output !== '';
  toolLog.unshift({
    name: hasValue(name) ? String(name) : 'tool',
    status: status === 'error' ? 'error' : 'complete',
    time: new Date().toLocaleTimeString(),
    note: shown ? summarize(output, 80) : '',
  });
  if (toolLog.length > TOOL_LOG_MAX) toolLog = toolLog.slice(0, TOOL_LOG_MAX);
  renderToolLog();
}

// A tool card's result, as the card's owner resolves it.
export function logToolResult(result) {
  const id = result?.id;
  logToolCall(
    id !== undefined && id !== null ? id : '?',
    result?.status || 'complete',
    result?.output,
  );
}

function renderToolLog() {
  const box = $('ctx-tools');
  if (!box) return;
  box.textContent = '';
  if (!toolLog.length) {
    box.appendChild(el('div', 'ctx-empty', '暂无工具调用记录'));
    return;
  }
  for (const entry of toolLog) {
    const row = el('div', 'tlog-row');
    row.append(
      el('span', entry.status === 'error' ? 'st-dot err' : 'st-dot ok'),
      el('span', 'tlog-name', entry.name),
      el('span', 'tlog-time', entry.time),
    );
    if (entry.note) row.title = entry.note;
    box.appendChild(row);
  }
}

export function updateCtxFromEvent(cx) {
  if (!cx || typeof cx !== 'object') return;
  if (cx.usage !== undefined && cx.usage !== null) setUsage(cx.usage);
  if (Array.isArray(cx.memory) && cx.memory.length) renderMemory(cx.memory);
  if (Array.isArray(cx.tools)) {
    for (const tool of cx.tools) {
      if (!tool || typeof tool !== 'object' || !hasValue(tool.name)) continue;
      logToolCall(
        tool.name,
        tool.status || 'complete',
        hasValue(tool.note) ? tool.note : tool.output,
      );
    }
  }
}

export function openApproval(payload) {
  pendingApproval = payload || null;
  const title = $('approval-title');
  if (title) title.textContent = payload?.title || '需要确认';
  const message = $('approval-message');
  if (message) message.textContent = payload?.message || '';
  // The request comes unasked, so the focus goes to the answer that lets nothing happen.
  openDialog($('approval-overlay'), { focus: $('approval-deny'), close: closeApproval });
}

function closeApproval() {
  closeDialog($('approval-overlay'));
  pendingApproval = null;
}

async function submitApprovalUI(decision) {
  const request = pendingApproval;
  closeApproval();
  if (!request || request.id === undefined || request.id === null) return;
  const title = request.title || '需要确认';
  try {
    await submitApproval(request.id, decision);
    logToolCall(
      `approval:${title.slice(0, 16)}`,
      decision === 'deny' ? 'error' : 'complete',
      decision,
    );
    setStatusText(`已${decision === 'deny' ? '拒绝' : '允许'}请求「${title}」`, true);
  } catch (err) {
    setStatusText(`审批提交失败: ${errText(err)}`, false);
  }
}

export function initApproval() {
  $('approval-allow')?.addEventListener('click', () => submitApprovalUI('allow'));
  $('approval-deny')?.addEventListener('click', () => submitApprovalUI('deny'));
}

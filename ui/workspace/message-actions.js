// The controls under each message of the flow: 复制 on every message, 编辑 on a user message (the
// message becomes a field with 发送 and 取消), 重新生成 under the last reply, the message's time
// (shown on hover, read by assistive technology) and the pager of its versions. What the user asks
// for goes out as a MESSAGE_ACTION event, which the send controller and the session store act on.
// No state.
import { $, el, isComposing } from './helpers.js';
import { copyButton } from './clipboard.js';
import { emit, MESSAGE_ACTION } from './bus.js';

const ROLE_NAMES = Object.freeze({ user: '你的消息', assistant: 'Pellix 的回复' });

function plainButton(label, className, onClick) {
  const button = el('button', className, label);
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

const actionButton = (label, className, onClick) =>
  plainButton(label, `msg-action ${className}`, onClick);

function timeNode(iso) {
  const at = new Date(iso);
  const node = el(
    'time',
    'msg-time',
    at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }),
  );
  node.dateTime = iso;
  node.title = at.toLocaleString();
  return node;
}

// ‹ n/m ›: the versions of the message at `position`.
function pager(position, { count, shown }) {
  const box = el('span', 'msg-pager');
  const step = (index) => () => emit(MESSAGE_ACTION, { action: 'version', position, index });
  const back = actionButton('‹', 'msg-version-back', step(shown - 1));
  back.setAttribute('aria-label', '上一版本');
  back.disabled = shown === 0;
  const next = actionButton('›', 'msg-version-next', step(shown + 1));
  next.setAttribute('aria-label', '下一版本');
  next.disabled = shown === count - 1;
  const where = el('span', 'msg-version', `${shown + 1}/${count}`);
  where.setAttribute('aria-label', `第 ${shown + 1} 版, 共 ${count} 版`);
  box.append(back, where, next);
  return box;
}

// The user's message as a field with 发送 and 取消: 发送 redoes the turn from it as a new version,
// 取消 (or Escape) puts the message back as it was.
function startEditing(row, text, position) {
  const bubble = row.querySelector('.bubble.user');
  const actions = row.querySelector('.msg-actions');
  if (!bubble || row.querySelector('.msg-edit')) return;
  const form = el('div', 'msg-edit');
  const field = el('textarea', 'msg-edit-field');
  field.value = text;
  field.setAttribute('aria-label', '编辑消息');
  const done = () => {
    form.remove();
    bubble.hidden = false;
    if (actions) actions.hidden = false;
    actions?.querySelector('.msg-edit-btn')?.focus();
  };
  const send = plainButton('发送', 'btn sm', () => {
    const edited = field.value.trim();
    if (!edited) return;
    form.remove();
    emit(MESSAGE_ACTION, { action: 'edit', position, text: edited });
  });
  const cancel = plainButton('取消', 'btn ghost sm', done);
  field.addEventListener('keydown', (e) => {
    if (isComposing(e)) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      done();
    } else if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send.click();
    }
  });
  const buttons = el('div', 'msg-edit-actions');
  buttons.append(cancel, send);
  form.append(field, buttons);
  bubble.hidden = true;
  if (actions) actions.hidden = true;
  row.insertBefore(form, bubble);
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

// Adds the controls of one message to its row; `last` marks the conversation's last reply.
export function decorateMessage(row, { role, text, position, time, versions, last }) {
  row.querySelector(':scope > .msg-actions')?.remove();
  const actions = el('div', 'msg-actions');
  actions.setAttribute('role', 'group');
  actions.setAttribute('aria-label', ROLE_NAMES[role] ?? '消息');
  if (versions) actions.appendChild(pager(position, versions));
  const copy = copyButton(() => text, { className: 'msg-action msg-copy', title: '复制这条消息' });
  actions.appendChild(copy);
  if (role === 'user')
    actions.appendChild(
      actionButton('编辑', 'msg-edit-btn', () => startEditing(row, text, position)),
    );
  if (role !== 'user' && last)
    actions.appendChild(
      actionButton('重新生成', 'msg-regenerate', () =>
        emit(MESSAGE_ACTION, { action: 'regenerate', position }),
      ),
    );
  if (time) actions.appendChild(timeNode(time));
  row.appendChild(actions);
}

// Only the last reply offers 重新生成: a new turn takes it from the one before.
export function dropRegenerate() {
  for (const button of $('chat-box')?.querySelectorAll('.msg-regenerate') ?? []) button.remove();
}

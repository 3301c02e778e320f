// The sessions tab's list: one row per session, pinned ones first, the current one marked; each
// row is one stop of the Tab key and switches to its session. Its controls 重命名, 置顶/取消置顶 and
// 删除 are buttons for the pointer and keys for the focused row (F2, Alt+P, Delete; a double click
// renames too). Renaming is an inline field: Enter keeps, Escape cancels. A deletion leaves the
// list at once, with a bar "已删除「…」" that offers 撤销 for ten seconds. Owns the deletion on offer
// (undoable: the undo, its bar's timer).
import {
  $,
  el,
  relTime,
  actAsButton,
  focusKeyIn,
  refocus,
  isComposing,
  announce,
} from './helpers.js';
import { setStatusText } from './status-line.js';
import { DEFAULT_TITLE } from './session-storage.js';
import { isPinned } from './session-meta.js';
import {
  currentSession,
  listOrder,
  switchSession,
  renameSession,
  togglePin,
  deleteSession,
} from './sessions.js';
import { on, SESSIONS_CHANGED } from './bus.js';

const UNDO_MS = 10000;

let undoable = null;

// A small button with an icon face; its name is the control's name.
function rowButton(icon, name, className, onClick) {
  const button = el('button', `session-action ${className}`, icon);
  button.type = 'button';
  button.title = name;
  button.setAttribute('aria-label', name);
  // The row is the Tab stop; its keys reach these from the keyboard.
  button.tabIndex = -1;
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick();
  });
  return button;
}

// The row's title becomes a field in place of its button; Enter keeps the name (an empty one gives
// the title back to the first message), Escape or leaving the field cancels.
function startRename(item, session) {
  const row = item.closest('.session-row');
  if (!row || row.querySelector('.session-rename')) return;
  const field = el('input', 'session-rename');
  field.type = 'text';
  field.value = session.title || DEFAULT_TITLE;
  field.setAttribute('aria-label', '重命名');
  let settled = false;
  const finish = (keep) => {
    if (settled) return;
    settled = true;
    if (keep) renameSession(session.id, field.value);
    else renderSessionList();
    $('session-list')
      ?.querySelector(`[data-focus-key="session:${CSS.escape(session.id)}"]`)
      ?.focus();
  };
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (isComposing(e)) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    }
  });
  field.addEventListener('blur', () => finish(false));
  item.replaceWith(field);
  field.focus();
  field.select();
}

function endUndo() {
  if (!undoable) return;
  clearTimeout(undoable.timer);
  undoable.deletion.forget();
  undoable = null;
  const bar = $('undo-bar');
  if (bar) bar.hidden = true;
}

function offerUndo(deletion) {
  endUndo();
  const bar = $('undo-bar');
  const title = deletion.session.title || DEFAULT_TITLE;
  undoable = { deletion, timer: setTimeout(endUndo, UNDO_MS) };
  if (!bar) return;
  $('undo-text').textContent = `已删除「${title}」`;
  bar.hidden = false;
  announce(`已删除「${title}」, 可撤销`);
}

function undoDelete() {
  if (!undoable) return;
  const { deletion } = undoable;
  clearTimeout(undoable.timer);
  undoable = null;
  $('undo-bar').hidden = true;
  deletion.undo();
  setStatusText(`已恢复会话「${deletion.session.title || DEFAULT_TITLE}」`, true);
  $('session-list')
    ?.querySelector(`[data-focus-key="session:${CSS.escape(deletion.session.id)}"]`)
    ?.focus();
}

function removeSession(id) {
  const list = $('session-list');
  const rows = [...(list?.querySelectorAll('.session-item') ?? [])];
  const at = rows.findIndex((r) => r.dataset.focusKey === `session:${id}`);
  const deletion = deleteSession(id);
  if (!deletion) return;
  offerUndo(deletion);
  // The focus goes to the row that took the deleted one's place.
  const next = list?.querySelectorAll('.session-item')[Math.min(at, rows.length - 2)];
  (next ?? $('undo-action'))?.focus();
}

// Keys of a focused row.
const ROW_KEYS = Object.freeze([
  [(e) => e.key === 'F2', (item, s) => startRename(item, s)],
  [(e) => e.key === 'Delete', (item, s) => removeSession(s.id)],
  [(e) => e.altKey && e.key.toLowerCase() === 'p', (item, s) => togglePin(s.id)],
]);

// A row: the session's button (its title and message count; one stop of the Tab key) and its
// controls beside it.
function sessionRow(s, current) {
  const item = actAsButton(el('div', s === current ? 'session-item active' : 'session-item'));
  if (s === current) item.setAttribute('aria-current', 'true');
  item.dataset.focusKey = `session:${s.id}`;
  item.setAttribute('aria-keyshortcuts', 'F2 Delete Alt+P');
  const pinned = isPinned(s.id);
  item.appendChild(el('div', 'session-title', s.title || DEFAULT_TITLE));
  item.appendChild(
    el(
      'div',
      'session-meta',
      `${pinned ? '📌 ' : ''}${s.messages.length} 条消息 · ${relTime(s.updatedAt)}`,
    ),
  );
  item.addEventListener('click', () => switchSession(s.id));
  item.addEventListener('dblclick', () => startRename(item, s));
  item.addEventListener('keydown', (e) => {
    if (e.target !== item || isComposing(e)) return;
    const key = ROW_KEYS.find(([matches]) => matches(e));
    if (!key) return;
    e.preventDefault();
    key[1](item, s);
  });
  const actions = el('div', 'session-actions');
  actions.append(
    rowButton('✎', '重命名', 'session-rename-btn', () => startRename(item, s)),
    rowButton('📌', pinned ? '取消置顶' : '置顶', 'session-pin-btn', () => togglePin(s.id)),
    rowButton('🗑', '删除', 'session-delete-btn', () => removeSession(s.id)),
  );
  const row = el('div', pinned ? 'session-row pinned' : 'session-row');
  row.append(item, actions);
  return row;
}

// Each row works as a button; the current one is marked as such for screen readers too.
export function renderSessionList() {
  const list = $('session-list');
  if (!list) return;
  const focusKey = focusKeyIn(list);
  list.textContent = '';
  const current = currentSession();
  for (const s of listOrder()) list.appendChild(sessionRow(s, current));
  refocus(list, focusKey);
}

export function initSessionList() {
  on(SESSIONS_CHANGED, renderSessionList);
  $('undo-action')?.addEventListener('click', undoDelete);
  $('undo-close')?.addEventListener('click', endUndo);
  $('undo-bar')?.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || isComposing(e)) return;
    e.stopPropagation();
    endUndo();
  });
}

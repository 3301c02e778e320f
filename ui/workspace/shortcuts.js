// The key map: the keys that act wherever the focus is, each shown beside its palette entry and
// listed in the 快捷键 overlay (Ctrl+/ or the palette). On macOS Cmd takes Ctrl's place. The keys
// avoid those the web view and the desktop take (Ctrl+N, Ctrl+W, Ctrl+Tab, Ctrl+R). No state.
import { $, el } from './helpers.js';
import { copyAndSay } from './clipboard.js';
import { openDialog, closeDialog, dialogOpen } from './dialogs.js';
import { chatTurnRuns, stopStreaming } from './turn-state.js';
import { emit, MESSAGE_ACTION } from './bus.js';
import { currentSession, listOrder, newSession, switchSession } from './sessions.js';
import { openSearch } from './search.js';

const MAC = /Mac|iPhone|iPad/.test(globalThis.navigator?.platform ?? '');
const primary = (e) => (MAC ? e.metaKey : e.ctrlKey);
const named = (e, key) => String(e.key || '').toLowerCase() === key;

// The primary modifier with Shift and `key`.
const chord = (key) => (e) => primary(e) && e.shiftKey && !e.altKey && named(e, key);

function lastReply() {
  const session = currentSession();
  const position = session ? session.messages.length - 1 : -1;
  const last = session?.messages[position];
  return last?.role === 'assistant' ? { position, text: String(last.content ?? '') } : null;
}

// Alt+↑ / Alt+↓ move between sessions, but not out of a text field the user is writing in, where
// the same keys move the caret.
const inText = (e) => {
  const t = e.target;
  return (t?.tagName === 'TEXTAREA' || t?.tagName === 'INPUT') && t.value !== '';
};

// Alt+↑ / Alt+↓: the session above or below the current one in the list.
function stepSession(step) {
  const order = listOrder();
  const at = order.indexOf(currentSession());
  const next = order[at + step];
  if (next) switchSession(next.id);
}

// [id, what it does, its keys as shown (macOS, elsewhere), matches, run]; `id` names the palette
// entry that shows the keys beside it.
const SHORTCUTS = Object.freeze([
  ['palette', '命令面板', ['⌘K', 'Ctrl+K'], null, null],
  ['new-session', '新会话', ['⌘⇧O', 'Ctrl+Shift+O'], chord('o'), () => newSession()],
  ['search', '搜索会话', ['⌘⇧F', 'Ctrl+Shift+F'], chord('f'), () => openSearch()],
  [
    'regenerate',
    '重新生成最后一条回复',
    ['⌘⇧E', 'Ctrl+Shift+E'],
    chord('e'),
    () => {
      const reply = lastReply();
      if (reply && !chatTurnRuns())
        emit(MESSAGE_ACTION, { action: 'regenerate', position: reply.position });
    },
  ],
  [
    'copy-reply',
    '复制最后一条回复',
    ['⌘⇧Y', 'Ctrl+Shift+Y'],
    chord('y'),
    () => {
      const reply = lastReply();
      if (reply) copyAndSay(reply.text);
    },
  ],
  [
    'stop',
    '停止生成',
    ['Esc', 'Esc'],
    (e) => e.key === 'Escape' && !e.shiftKey && chatTurnRuns(),
    () => stopStreaming(),
  ],
  [
    'focus-composer',
    '聚焦输入框',
    ['⇧Esc', 'Shift+Esc'],
    (e) => e.key === 'Escape' && e.shiftKey,
    () => $('message-input')?.focus(),
  ],
  [
    'previous-session',
    '上一个会话',
    ['⌥↑', 'Alt+↑'],
    (e) => e.altKey && !primary(e) && e.key === 'ArrowUp' && !inText(e),
    () => stepSession(-1),
  ],
  [
    'next-session',
    '下一个会话',
    ['⌥↓', 'Alt+↓'],
    (e) => e.altKey && !primary(e) && e.key === 'ArrowDown' && !inText(e),
    () => stepSession(1),
  ],
  [
    'shortcuts',
    '快捷键',
    ['⌘/', 'Ctrl+/'],
    (e) => primary(e) && !e.shiftKey && e.key === '/',
    () => openShortcuts(),
  ],
]);

// The keys of a palette entry, as shown on this system, or ''.
export function keysOf(id) {
  const row = SHORTCUTS.find(([rowId]) => rowId === id);
  return row ? row[2][MAC ? 0 : 1] : '';
}

// The shortcut a key press is, or null. None acts over an open dialog: the dialog keeps the
// keyboard (Escape closes it).
export function shortcutFor(e) {
  if (dialogOpen()) return null;
  const row = SHORTCUTS.find(([, , , matches]) => matches?.(e));
  return row ? row[4] : null;
}

function drawShortcuts() {
  const list = $('shortcuts-list');
  if (!list || list.childElementCount) return;
  for (const [, label, keys] of SHORTCUTS) {
    list.append(el('dt', '', label), el('dd', '', keys[MAC ? 0 : 1]));
  }
}

export function openShortcuts() {
  drawShortcuts();
  openDialog($('shortcuts-overlay'), { focus: $('shortcuts-close'), close: closeShortcuts });
}

function closeShortcuts() {
  closeDialog($('shortcuts-overlay'));
}

export function initShortcuts() {
  $('shortcuts-close')?.addEventListener('click', closeShortcuts);
  const overlay = $('shortcuts-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeShortcuts();
  });
}

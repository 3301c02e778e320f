// The service settings dialog and the export of a session as Markdown. No state.
import { SERVICE_BASE, setServiceBase, errText } from '../api.js';
import { $, textOf, offerDownload } from './helpers.js';
import { setStatusText } from './status-line.js';
import { currentSession } from './sessions.js';
import { messageTime } from './session-meta.js';
import { openDialog, closeDialog } from './dialogs.js';
import { serviceAddress, refusedAddressText } from './service-address.js';

// The page never holds, stores or sends an API key: the key field stays hidden and empty, and a
// key stored by earlier versions is removed at start (the send controller's initChat).
const EXPORT_TITLE_RUN = /[^A-Za-z0-9_\-\u4e00-\u9fa5]+/g;
const EXPORT_NAME_CHARS = 24;

function updateChatModeLabel() {
  const label = $('chat-mode-label');
  if (!label) return;
  const key = ($('api-key-input')?.value || '').trim();
  label.textContent = key
    ? '模式: /v1/chat/completions(Bearer)'
    : '模式: /api/chat · 服务端密钥自动管理';
}

export function openSettings() {
  const base = $('settings-base');
  if (base) {
    base.value = SERVICE_BASE;
    base.setCustomValidity('');
  }
  updateChatModeLabel();
  openDialog($('settings-overlay'), { focus: base, close: closeSettings });
}

export function closeSettings() {
  closeDialog($('settings-overlay'));
}

// The address in the field, taken as the first-run prompt takes it, and stored. Gives the address
// that changes ('' when nothing does: a blank field, or the address in force), or the refusal
// when nothing was stored.
function storeFieldAddress(field) {
  const typed = field.value.trim();
  if (!typed) return { changed: '' };
  const address = serviceAddress(typed);
  if (!address) return { refusal: refusedAddressText(field.value) };
  const base = address.replace(/\/$/, '');
  // Also when it is the address in force: that undoes an address saved since the last load.
  try {
    setServiceBase(base);
  } catch (err) {
    return { refusal: `服务地址未能保存: ${errText(err)}` };
  }
  return { changed: base === SERVICE_BASE ? '' : base };
}

// A refused address keeps the dialog open with the field marked, so it can be corrected. A stored
// one takes effect at the next load.
function saveSettings() {
  const field = $('settings-base');
  const { changed: address, refusal } = field ? storeFieldAddress(field) : { changed: '' };
  if (refusal) {
    setStatusText(refusal, false);
    field.setCustomValidity(refusal);
    field.reportValidity();
    return;
  }
  const key = ($('api-key-input')?.value || '').trim();
  updateChatModeLabel();
  if (address) setStatusText(`服务地址已保存, 按 F5 刷新后生效: ${address}`, true);
  else setStatusText(key ? '设置已保存(API Key 模式)' : '设置已保存', true);
  closeSettings();
}

export function initSettings() {
  updateChatModeLabel();
  $('settings-save')?.addEventListener('click', saveSettings);
  $('settings-cancel')?.addEventListener('click', closeSettings);
  $('api-key-input')?.addEventListener('input', updateChatModeLabel);
  const field = $('settings-base');
  field?.addEventListener('input', () => field.setCustomValidity(''));
}

function exportFileName(title, ms) {
  const name = (title || 'session').replace(EXPORT_TITLE_RUN, '_').slice(0, EXPORT_NAME_CHARS);
  return `pellix-${name}-${ms}.md`;
}

// A message's time as the export writes it: the local date and time to the minute.
function exportTime(iso) {
  const at = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

function exportMarkdown(session, iso) {
  const lines = ['# Pellix会话导出', '', `标题: ${session.title}`, `时间: ${iso}`, ''];
  session.messages.forEach((m, position) => {
    const time = messageTime(session.id, position);
    const who = m?.role === 'user' ? '用户' : 'Pellix';
    lines.push(`## ${who}${time ? ` · ${exportTime(time)}` : ''}`, '', textOf(m?.content), '');
  });
  return lines.join('\n');
}

export function exportSession() {
  const session = currentSession();
  if (!session) return;
  const now = new Date();
  const text = exportMarkdown(session, now.toISOString());
  const blob = new Blob([text], { type: 'text/markdown;charset=utf-8' });
  offerDownload(blob, exportFileName(session.title, now.getTime()));
  setStatusText(`已导出会话 ${session.title}`, true);
}

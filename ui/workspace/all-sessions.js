// "全部会话": every conversation, newest first, paged as the list scrolls: in the app the archive's,
// in a browser the service's whole list. Choosing one opens it as the current session. Owns the
// list on display (shown: its rows, the next page's cursor, whether a page is on its way) and the
// number of the newest opening (listRun), so an answer for a list the user closed draws nothing.
import { fetchSessionList, errText } from '../api.js';
import { $, el, relTime, showIn } from './helpers.js';
import { setStatusText } from './status-line.js';
import { openDialog, closeDialog } from './dialogs.js';
import { archiveAvailable, archiveList, ARCHIVE_PAGE } from './archive.js';
import { DEFAULT_TITLE } from './session-storage.js';
import { openListedSession } from './sessions.js';

let shown = null;
let listRun = 0;
let observer = null;

const updatedIso = (v) => {
  const t = new Date(typeof v === 'string' && /^\d+$/.test(v) ? Number(v) : v);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString();
};

// The service's list, newest first, as pages of summaries; its entries name no message count.
async function servicePages() {
  const list = (await fetchSessionList())?.sessions;
  const rows = (Array.isArray(list) ? list : [])
    .filter((e) => e && e.id !== undefined && e.id !== null && e.id !== '')
    .map((e) => ({ id: String(e.id), title: e.title, updatedAt: updatedIso(e.updated) }))
    .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
  let at = 0;
  return async () => {
    const page = rows.slice(at, at + ARCHIVE_PAGE);
    at += page.length;
    return { rows: page, more: at < rows.length };
  };
}

// The archive's pages, each asked for when the list reaches its end.
function archivePages() {
  let cursor = null;
  return async () => {
    const { sessions, next } = await archiveList(cursor);
    cursor = next ?? null;
    return { rows: Array.isArray(sessions) ? sessions : [], more: !!next };
  };
}

function row(summary) {
  const btn = el('button', 'all-session-row');
  btn.type = 'button';
  btn.dataset.focusKey = `all-session:${summary.id}`;
  btn.appendChild(el('span', 'all-session-title', summary.title || DEFAULT_TITLE));
  const count = typeof summary.count === 'number' ? `${summary.count} 条消息 · ` : '';
  btn.appendChild(el('span', 'all-session-meta', `${count}${relTime(summary.updatedAt)}`));
  btn.addEventListener('click', () => chooseSession(summary));
  const item = el('li', 'all-session-item');
  item.appendChild(btn);
  return item;
}

async function loadNextPage(run) {
  if (!shown || shown.loading || !shown.more) return;
  shown.loading = true;
  let page;
  try {
    page = await shown.next();
  } catch (err) {
    if (run === listRun)
      showIn($('all-sessions-note'), el('span', '', `读取失败: ${errText(err)}`));
    return;
  } finally {
    if (shown) shown.loading = false;
  }
  if (run !== listRun) return;
  const list = $('all-sessions-list');
  for (const summary of page.rows) list?.appendChild(row(summary));
  shown.count += page.rows.length;
  shown.more = page.more;
  const note = shown.more
    ? `已列出 ${shown.count} 个会话, 滚动加载更多`
    : `共 ${shown.count} 个会话`;
  $('all-sessions-note').textContent = shown.count ? note : '还没有会话';
  // A short first page leaves the end in view: the next one follows at once.
  if (shown.more) watchEnd(run);
}

// The end of the list coming into view asks for the next page.
function watchEnd(run) {
  observer?.disconnect();
  const end = $('all-sessions-end');
  if (!end) return;
  observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) loadNextPage(run);
  });
  observer.observe(end);
}

export async function openAllSessions() {
  const run = ++listRun;
  const list = $('all-sessions-list');
  if (list) list.textContent = '';
  $('all-sessions-note').textContent = '正在读取…';
  openDialog($('all-sessions-overlay'), {
    focus: $('all-sessions-close'),
    close: closeAllSessions,
  });
  let next;
  try {
    next = archiveAvailable() ? archivePages() : await servicePages();
  } catch (err) {
    if (run === listRun) $('all-sessions-note').textContent = `读取失败: ${errText(err)}`;
    return;
  }
  if (run !== listRun) return;
  shown = { next, more: true, loading: false, count: 0 };
  await loadNextPage(run);
  list?.querySelector('button')?.focus();
}

function closeAllSessions() {
  listRun++;
  shown = null;
  observer?.disconnect();
  observer = null;
  closeDialog($('all-sessions-overlay'));
}

async function chooseSession(summary) {
  closeAllSessions();
  let opened = null;
  try {
    opened = await openListedSession(summary.id);
  } catch {}
  if (!opened) setStatusText(`会话「${summary.title || DEFAULT_TITLE}」无法打开`, false);
}

export function initAllSessions() {
  $('all-sessions-btn')?.addEventListener('click', openAllSessions);
  $('all-sessions-close')?.addEventListener('click', closeAllSessions);
  const overlay = $('all-sessions-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeAllSessions();
  });
}

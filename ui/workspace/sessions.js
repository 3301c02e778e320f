// The session store and the history view: the working set of sessions (page storage), their
// copies on the service and in the archive, and the flow's redraw. Owns the session list, the
// current session, the view count, the post queue, what the service is known to hold and what
// the archive was last given.
import { SERVICE_BASE, postSession, fetchSessionList, fetchSession } from '../api.js';
import { $, el, nowIso, nextTask } from './helpers.js';
import { setStatusText, setStatusNotice } from './status-line.js';
import { UNSELECTED_TIER } from './tiers.js';
import { scrollChat } from './frames.js';
import { drawHistory, historyRow, clearHistory, revealMessage } from './history.js';
import { turnOnScreen } from './turn-state.js';
import { emit, on, SESSION_LEAVE, HISTORY_DRAWN, SESSIONS_CHANGED, MESSAGE_ACTION } from './bus.js';
import { MOCK_ENABLED } from './demo-mode.js';
import {
  SESSION_MAX,
  MSG_MAX,
  DEFAULT_TITLE,
  hasId,
  asSession,
  workingRecords,
  readStoredSessions,
  writeStoredSessions,
} from './session-storage.js';
import { mergeMessages } from './session-merge.js';
import {
  archiveAvailable,
  archiveSave,
  archiveStart,
  archiveLoad,
  archiveDelete,
} from './archive.js';
import {
  loadMetas,
  metaOf,
  changeMeta,
  metaRevision,
  adoptMeta,
  saveMetas,
  isPinned,
  isDeleted,
  adoptDeleted,
  markDeleted,
  unmarkDeleted,
  noteTime,
  messageTime,
} from './session-meta.js';
import { branchFrom, showVersion, dropEmptyVersion, versionsAt } from './versions.js';

// The greeting names the service address in force, as the local one when it is on this computer.
const LOOPBACK_HOST = /^(localhost|127(\.\d+){3}|\[::1\])$/;

function welcomeText() {
  let where = SERVICE_BASE;
  let local = false;
  try {
    const url = new URL(SERVICE_BASE);
    where = url.host;
    local = LOOPBACK_HOST.test(url.hostname);
  } catch {}
  return `你好,我是Pellix 👋 在下方输入消息,我会通过${local ? '本机服务' : 'Pellix服务'}(${where})回复你。`;
}

const WELCOME_TEXT = welcomeText();

let sessions = [];
let currentSessionId = null;
// Counts the user's own choices of what the flow shows (switch, new session, send). A service
// answer that was asked for under an older count must not move the view.
let viewEpoch = 0;
// Posts of one page go out one after another, so the service ends with the latest save.
let syncQueue = Promise.resolve();
// The copy the service is known to hold of a session, by id: the message list and its length at
// the last post that landed or the last fetch that matched. Such a session may be left out of a
// full page storage, since it comes back from the service.
const serviceCopies = new Map();
// What the archive was last given of each session ({messages, count, title, updatedAt}) and of the
// working list, so a save sends only what changed.
const archivedCopies = new Map();
let archivedWorking = '';
// A message the user jumped to ({sessionId, index, until}): each redraw of its session in the next
// moments shows it again, so a late answer from the service does not take the view away from it.
let jumpedTo = null;
const JUMP_HOLD_MS = 2500;
// The start-up restore from the archive; the restore from the service waits for it.
let archiveRestored = Promise.resolve();

function toIso(updated) {
  const time = new Date(
    typeof updated === 'string' && /^\d+$/.test(updated) ? Number(updated) : updated,
  );
  return time.toISOString();
}

function isoOrNull(updated) {
  try {
    return updated === undefined || updated === null ? null : toIso(updated);
  } catch {
    return null;
  }
}

const timeOf = (iso) => {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
};

function makeSession() {
  const rand = Math.random().toString(36).slice(2, 6).padEnd(4, '0');
  const now = nowIso();
  return {
    id: `s-${Date.now().toString(36)}${rand}`,
    title: DEFAULT_TITLE,
    createdAt: now,
    updatedAt: now,
    messages: [],
  };
}

export function loadSessions() {
  loadMetas();
  const list = readStoredSessions(isPinned).filter((s) => !isDeleted(s.id));
  if (!list.length) list.push(makeSession());
  sessions = list;
  currentSessionId = list[0].id;
}

// The list as it is shown and stored: pinned sessions first, in the order they were pinned, then
// the others in list order.
export function listOrder() {
  const pinned = sessions
    .filter((s) => isPinned(s.id))
    .sort((a, b) => metaOf(a.id).pinnedAt.localeCompare(metaOf(b.id).pinnedAt));
  return [...pinned, ...sessions.filter((s) => !isPinned(s.id))];
}

const listChanged = () => emit(SESSIONS_CHANGED);

export function saveSessions() {
  const order = listOrder();
  // Pinned sessions are never left out by the limit.
  const limit = Math.max(SESSION_MAX, order.filter((s) => isPinned(s.id)).length);
  writeStoredSessions(
    order,
    { heldElsewhere: (s) => heldByService(s) || archivedAsIs(s), current: currentSession() },
    limit,
  );
  saveMetas(sessions.map((s) => s.id));
  archiveSessions();
  syncSessionToServer(currentSession());
}

function markHeld(session, messages = session.messages, count = messages.length) {
  serviceCopies.set(session.id, { messages, count });
}

// A session may be left out of a full page storage once the service holds it as it is here: it
// comes back from the service.
function heldByService(session) {
  const copy = serviceCopies.get(session.id);
  return !!copy && copy.messages === session.messages && copy.count === session.messages.length;
}

function archivedAsIs(session) {
  const copy = archivedCopies.get(session.id);
  return (
    !!copy &&
    copy.messages === session.messages &&
    copy.count === session.messages.length &&
    copy.title === session.title &&
    copy.updatedAt === session.updatedAt &&
    copy.meta === metaRevision(session.id)
  );
}

// In the app, every session that changed since the archive last saw it, and the working list
// when it changed, go to the archive in one save.
function archiveSessions() {
  if (!archiveAvailable()) return;
  const changed = sessions.filter((s) => !archivedAsIs(s));
  const working = sessions.slice(0, SESSION_MAX).map((s) => s.id);
  const workingKey = working.join('\n');
  if (!changed.length && workingKey === archivedWorking) return;
  for (const s of changed) markArchived(s);
  archivedWorking = workingKey;
  const records = changed.map(({ id, title, createdAt, updatedAt, messages }) => ({
    id,
    title,
    createdAt,
    updatedAt,
    messages: messages.slice(),
    // A copy: the archive's save runs later, and the meta may change before it.
    meta: JSON.parse(JSON.stringify(metaOf(id))),
  }));
  archiveSave({ sessions: records, working }).then((kept) => {
    if (kept) return;
    // Not kept: the next save offers them again.
    for (const s of changed) archivedCopies.delete(s.id);
    archivedWorking = '';
  });
}

export function syncSessionToServer(session) {
  if (!session || MOCK_ENABLED) return Promise.resolve();
  const post = async () => {
    // In a task of its own: the body of a long session takes a while to write.
    await nextTask();
    const { messages } = session;
    const count = messages.length;
    try {
      await postSession({
        id: session.id,
        title: session.title || DEFAULT_TITLE,
        model: $('model-select')?.value || UNSELECTED_TIER,
        messages: messages.slice(-MSG_MAX),
      });
      markHeld(session, messages, count);
    } catch {}
  };
  syncQueue = syncQueue.then(post);
  return syncQueue;
}

const sameMessage = (a, b) => !!a && !!b && a.role === b.role && a.content === b.content;

function sameMessages(a, b) {
  return a.length === b.length && a.every((m, i) => sameMessage(m, b[i]));
}

async function fetchFullSession(id, epoch = viewEpoch) {
  if (MOCK_ENABLED || isDeleted(String(id))) return;
  let data;
  try {
    data = await fetchSession(id);
  } catch {
    return;
  }
  const remote = data && typeof data === 'object' ? data.session : null;
  if (!remote || typeof remote !== 'object') return;
  const sid =
    remote.id !== undefined && remote.id !== null && remote.id !== ''
      ? String(remote.id)
      : String(id);
  const updated = isoOrNull(remote.updated);
  let session = sessions.find((s) => s.id === sid);
  if (!session) {
    const at = updated || nowIso();
    session = {
      id: sid,
      title: remote.title || DEFAULT_TITLE,
      createdAt: at,
      updatedAt: at,
      messages: [],
    };
    sessions.unshift(session);
  }
  const remoteMessages = Array.isArray(remote.messages) ? remote.messages.slice(-MSG_MAX) : [];
  const merged = mergeMessages(session.messages, remoteMessages);
  const changed = !sameMessages(merged.messages, session.messages);
  // A title changed here after the service's copy was written (a rename not yet sent) stays.
  const titleBehind = !changed && updated && timeOf(updated) < timeOf(session.updatedAt);
  session.messages = merged.messages;
  if (merged.serviceNewer) {
    if (remote.title && !metaOf(session.id).renamed && !titleBehind) session.title = remote.title;
    if (updated) session.updatedAt = updated;
    markHeld(session);
  } else {
    if (updated && timeOf(updated) > timeOf(session.updatedAt)) session.updatedAt = updated;
    // The service lacks messages of this session: give it the whole local copy.
    syncSessionToServer(session);
  }
  if (epoch === viewEpoch) {
    currentSessionId = sid;
    listChanged();
    if (!turnOnScreen()) renderHistory();
  } else {
    listChanged();
    if (sid === currentSessionId && changed && !turnOnScreen()) renderHistory();
  }
}

// Which sessions the trim may drop, in the order it tries: those the service holds (they come back
// from it), then empty ones, and only then any other; each pass goes from the end of the list.
const TRIM_PASSES = [
  (s, serviceIds) => serviceIds.has(s.id),
  (s) => !s.messages.length,
  () => true,
];

// Keeps the list at SESSION_MAX, never dropping the current session.
function trimSessions(serviceIds) {
  const current = currentSession();
  for (const droppable of TRIM_PASSES) {
    for (let i = sessions.length - 1; i >= 0 && sessions.length > SESSION_MAX; i--) {
      const s = sessions[i];
      if (s !== current && !isPinned(s.id) && droppable(s, serviceIds)) sessions.splice(i, 1);
    }
  }
}

// At start, in the app: the sessions of the working list the archive last saw that page storage
// does not hold (it was emptied, unreadable, deleted, or written over by another window) come back
// from the archive, within the working set's limits, and the status line says so.
export function restoreFromArchive() {
  if (!archiveAvailable()) return;
  archiveRestored = takeBackFromArchive().catch(() => {});
}

async function takeBackFromArchive() {
  const epoch = viewEpoch;
  const { movedAside, working, deleted } = await archiveStart();
  if (Array.isArray(deleted)) adoptDeleted(deleted.map(String));
  if (movedAside)
    setStatusNotice(`会话存档无法打开或已损坏, 已移到 ${movedAside}, 并新建了空存档`, false);
  const missing = (Array.isArray(working) ? working : [])
    .map(String)
    .filter((id) => !isDeleted(id) && !sessions.some((s) => s.id === id));
  if (!missing.length) return;
  const { sessions: found } = await archiveLoad(missing.slice(0, SESSION_MAX), MSG_MAX);
  const records = Array.isArray(found) ? found : [];
  for (const r of records) if (hasId(r)) adoptMeta(String(r.id), r.meta);
  const back = workingRecords(records).filter((r) => !sessions.some((s) => s.id === r.id));
  if (!back.length) return;
  // The empty session made at load for an empty storage gives way to what comes back.
  const placeholder = sessions.length === 1 && !sessions[0].messages.length ? sessions[0] : null;
  if (placeholder) sessions.splice(0, 1);
  const room = SESSION_MAX - sessions.length;
  const taken = back.slice(0, Math.max(room, 0));
  sessions.push(...taken);
  for (const s of taken) markArchived(s);
  if (placeholder && epoch === viewEpoch) {
    currentSessionId = sessions[0].id;
    renderHistory();
  } else if (placeholder) sessions.unshift(placeholder);
  listChanged();
  setStatusNotice(`已从会话存档恢复 ${taken.length} 个会话(页面存储中缺少它们)`, true);
  saveSessions();
}

function markArchived(session) {
  archivedCopies.set(session.id, {
    messages: session.messages,
    count: session.messages.length,
    title: session.title,
    updatedAt: session.updatedAt,
    meta: metaRevision(session.id),
  });
}

export async function refreshSessionsFromServer() {
  if (MOCK_ENABLED) return;
  await archiveRestored;
  const epoch = viewEpoch;
  try {
    const data = await fetchSessionList();
    const list = data && typeof data === 'object' ? data.sessions : null;
    if (!Array.isArray(list) || !list.length) return;
    const entries = list
      .filter(
        (e) => e && typeof e === 'object' && e.id !== undefined && e.id !== null && e.id !== '',
      )
      .map((e) => ({ id: String(e.id), title: e.title, updated: toIso(e.updated) }))
      .filter((e) => !isDeleted(e.id));
    if (!entries.length) return;
    for (const entry of entries) {
      const local = sessions.find((s) => s.id === entry.id);
      if (!local) {
        const title = entry.title || DEFAULT_TITLE;
        sessions.unshift({
          id: entry.id,
          title,
          createdAt: entry.updated,
          updatedAt: entry.updated,
          messages: [],
        });
      } else if (timeOf(entry.updated) >= timeOf(local.updatedAt)) {
        if (entry.title && !metaOf(local.id).renamed) local.title = entry.title;
        local.updatedAt = entry.updated;
      }
    }
    trimSessions(new Set(entries.map((e) => e.id)));
    // Only a session still listed is opened, so the full fetch never brings back one the trim left
    // out.
    const current = currentSession();
    const listed = (e) => sessions.some((s) => s.id === e.id);
    const target = entries.find((e) => e.id === current?.id) || entries.find(listed);
    if (target) await fetchFullSession(target.id, epoch);
    saveSessions();
    listChanged();
  } catch {}
}

// A conversation chosen from the list of every conversation (or a search) becomes the current
// session: in the app with its last `last` messages from the archive (200 unless more are needed
// to show a message), else `record` when the caller holds a copy, then, as on any switch, merged
// with the service's copy. Gives the session, or null when it could not be opened.
export async function openListedSession(id, { last = MSG_MAX, record = null } = {}) {
  const here = sessions.find((s) => s.id === id);
  if (here) {
    // The caller's copy may hold what the working copy lacks (a list entry not opened yet).
    const merged = record ? mergeMessages(here.messages, record.messages).messages : here.messages;
    const changed = !sameMessages(merged, here.messages);
    here.messages = merged;
    if (here !== currentSession()) switchSession(id);
    else if (changed && !turnOnScreen()) renderHistory();
    if (changed) saveSessions();
    return here;
  }
  emit(SESSION_LEAVE);
  const epoch = ++viewEpoch;
  let found = record;
  if (!found && archiveAvailable()) {
    const { sessions: loaded } = await archiveLoad([id], last);
    found = (Array.isArray(loaded) ? loaded : []).find(hasId) ?? null;
  }
  if (found && !sessions.some((s) => s.id === id)) {
    adoptMeta(id, found.meta);
    const session = asSession(found);
    sessions.unshift(session);
    if (!record) markArchived(session);
    if (epoch === viewEpoch) currentSessionId = id;
    listChanged();
    if (epoch === viewEpoch && !turnOnScreen()) renderHistory();
  }
  await fetchFullSession(id, epoch);
  const opened = sessions.find((s) => s.id === id) ?? null;
  if (opened) saveSessions();
  return opened;
}

// The sessions of the working set, whole, for an export outside the app.
export const workingSessions = () => sessions.map((s) => ({ ...s, messages: s.messages.slice() }));

// Imported records joined with the sessions here by id: a session here takes every message of
// both copies (never a shorter copy); the others join the working set at its front. In the app the
// caller keeps them in the archive. Gives how many were new and how many merged.
export function importIntoWorkingSet(records) {
  let added = 0;
  let merged = 0;
  for (const record of records) {
    const here = sessions.find((s) => s.id === record.id);
    if (!here) {
      sessions.unshift({ ...record, messages: record.messages.slice(-MSG_MAX) });
      added++;
      continue;
    }
    here.messages = mergeMessages(here.messages, record.messages).messages;
    if (timeOf(record.updatedAt) > timeOf(here.updatedAt)) here.updatedAt = record.updatedAt;
    merged++;
  }
  viewEpoch++;
  listChanged();
  if (!turnOnScreen()) renderHistory();
  saveSessions();
  for (const record of records) {
    const here = sessions.find((s) => s.id === record.id);
    if (here && here !== currentSession()) syncSessionToServer(here);
  }
  return { added, merged };
}

export function currentSession() {
  return sessions.find((s) => s.id === currentSessionId) || sessions[0] || null;
}

export function ensureSession() {
  let session = currentSession();
  if (!session) {
    session = makeSession();
    sessions.unshift(session);
    currentSessionId = session.id;
  }
  return session;
}

// The user's message of a new turn. The user chose what the flow shows, so no service answer asked
// for earlier may move the view now.
export function addUserMessage(session, text) {
  noteTime(session.id, session.messages.length);
  session.messages.push({ role: 'user', content: text });
  updateSessionTitle(session);
  session.updatedAt = nowIso();
  viewEpoch++;
}

// The end of a turn: the reply is stored when there is one, the session is touched either way.
export function addReply(session, reply) {
  if (reply !== null) {
    noteTime(session.id, session.messages.length);
    session.messages.push({ role: 'assistant', content: reply });
  }
  session.updatedAt = nowIso();
}

// The title follows the first user message, unless the user named the session.
function updateSessionTitle(session) {
  if (metaOf(session.id).renamed) return;
  const first = session?.messages?.find(
    (m) => m && m.role === 'user' && typeof m.content === 'string',
  );
  if (!first) return;
  session.title = first.content.replace(/\s+/g, ' ').trim().slice(0, 28) || DEFAULT_TITLE;
}

export function newSession() {
  emit(SESSION_LEAVE);
  const session = makeSession();
  sessions.unshift(session);
  currentSessionId = session.id;
  viewEpoch++;
  saveSessions();
  listChanged();
  renderHistory();
  setStatusText(`已新建会话「${session.title}」`, true);
}

export function switchSession(id) {
  emit(SESSION_LEAVE);
  currentSessionId = id;
  viewEpoch++;
  listChanged();
  renderHistory();
  fetchFullSession(id);
}

export function renderHistory() {
  const box = $('chat-box');
  if (!box) return;
  box.textContent = '';
  const session = currentSession();
  if (!session || !session.messages.length) {
    clearHistory();
    box.appendChild(el('div', 'assistant-wrap welcome', WELCOME_TEXT));
    emit(HISTORY_DRAWN, { sessionId: session ? session.id : null });
    return;
  }
  drawHistory(box, session);
  emit(HISTORY_DRAWN, { sessionId: session.id });
  if (jumpedTo && jumpedTo.sessionId === session.id && Date.now() < jumpedTo.until)
    revealMessage(historyRow(jumpedTo.index));
  else scrollChat();
}

// Shows the current session's message at `index` and keeps it in view through the redraws of the
// next moments.
export function jumpToMessage(index) {
  const session = currentSession();
  if (!session) return;
  jumpedTo = { sessionId: session.id, index, until: Date.now() + JUMP_HOLD_MS };
  revealMessage(historyRow(index));
}

// The user's own name for a session; an empty one gives the title back to its first message.
export function renameSession(id, title) {
  const session = sessions.find((s) => s.id === id);
  if (!session) return;
  const name = title.replace(/\s+/g, ' ').trim();
  changeMeta(id, (meta) => {
    if (name) meta.renamed = true;
    else delete meta.renamed;
  });
  if (name) session.title = name;
  else {
    session.title = DEFAULT_TITLE;
    updateSessionTitle(session);
  }
  session.updatedAt = nowIso();
  saveSessions();
  // The service receives the new title with the session.
  if (session !== currentSession()) syncSessionToServer(session);
  listChanged();
}

export function togglePin(id) {
  if (!sessions.some((s) => s.id === id)) return false;
  const pinned = changeMeta(id, (meta) => {
    if (meta.pinnedAt) delete meta.pinnedAt;
    else meta.pinnedAt = nowIso();
    return !!meta.pinnedAt;
  });
  saveSessions();
  listChanged();
  return pinned;
}

// Takes the session out of the list at once; gives the way to put it back where it was, with
// every message, and the way to let it go for good (the archive forgets it then). Either way its
// deletion is remembered, so no restore brings it back unless it is undone.
export function deleteSession(id) {
  const at = sessions.findIndex((s) => s.id === id);
  if (at < 0) return null;
  const [session] = sessions.splice(at, 1);
  const wasCurrent = session.id === currentSessionId;
  markDeleted(id);
  if (wasCurrent) {
    emit(SESSION_LEAVE);
    if (!sessions.length) sessions.push(makeSession());
    currentSessionId = listOrder()[0].id;
    viewEpoch++;
    renderHistory();
  }
  saveSessions();
  listChanged();
  return {
    session,
    undo() {
      unmarkDeleted(id);
      if (sessions.some((s) => s.id === id)) return;
      sessions.splice(Math.min(at, sessions.length), 0, session);
      if (wasCurrent) {
        emit(SESSION_LEAVE);
        currentSessionId = id;
        viewEpoch++;
        renderHistory();
      }
      archivedCopies.delete(id);
      saveSessions();
      listChanged();
    },
    forget() {
      if (archiveAvailable()) archiveDelete([id]);
    },
  };
}

// A redo of the current session from the message at `position`: the conversation from there on
// becomes a version, and the session ends before it, ready for the new turn.
export function redoFrom(session, position) {
  changeMeta(session.id, (meta) => branchFrom(session, meta, position));
  viewEpoch++;
  renderHistory();
}

// After a redo's turn: a new version that came to nothing gives way to the one before.
export function settleRedo(session, position) {
  const before = session.messages.length;
  changeMeta(session.id, (meta) => dropEmptyVersion(session, meta, position));
  if (session.messages.length !== before && session === currentSession()) renderHistory();
  saveSessions();
}

// The pager of a message: version `index` is shown with the conversation that followed it; the
// record, the service and the archive hold the version on screen.
function showMessageVersion(position, index) {
  const session = currentSession();
  if (!session) return;
  const before = versionsAt(metaOf(session.id), position);
  emit(SESSION_LEAVE);
  const shown = changeMeta(session.id, (meta) => showVersion(session, meta, position, index));
  if (!shown) return;
  session.updatedAt = nowIso();
  viewEpoch++;
  renderHistory();
  saveSessions();
  listChanged();
  // The focus stays on the pager's button the user pressed.
  const button = index > (before?.shown ?? 0) ? '.msg-version-next' : '.msg-version-back';
  const pager = historyRow(position)?.querySelector('.msg-pager');
  (
    pager?.querySelector(`${button}:not(:disabled)`) ??
    pager?.querySelector('button:not(:disabled)')
  )?.focus();
}

export function initSessionStore() {
  on(MESSAGE_ACTION, ({ action, position, index }) => {
    if (action === 'version') showMessageVersion(position, index);
  });
}

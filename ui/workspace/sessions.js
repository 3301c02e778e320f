// The session store and the history view: sessions in page storage, their copies on the service
// and the flow's redraw. Owns the session list, the current session, the view count, the post
// queue and what the service is known to hold.
import { SERVICE_BASE, postSession, fetchSessionList, fetchSession } from '../api.js';
import { $, el, relTime, nowIso, nextTask, actAsButton, focusKeyIn, refocus } from './helpers.js';
import { setStatusText } from './status-line.js';
import { UNSELECTED_TIER } from './tiers.js';
import { scrollChat } from './frames.js';
import { userRow, storedReplyRow } from './flow.js';
import { turnOnScreen } from './turn-state.js';
import { emit, SESSION_LEAVE, HISTORY_DRAWN } from './bus.js';
import { MOCK_ENABLED } from './demo-mode.js';

const SESSIONS_KEY = 'pellix.sessions.v1';
const SESSION_MAX = 12;
const MSG_MAX = 200;
const DEFAULT_TITLE = '新会话';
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
  let list = [];
  try {
    const parsed = JSON.parse(localStorage.getItem(SESSIONS_KEY));
    if (Array.isArray(parsed)) {
      const now = nowIso();
      list = parsed
        .filter(
          (s) => s && typeof s === 'object' && s.id !== undefined && s.id !== null && s.id !== '',
        )
        .slice(0, SESSION_MAX)
        .map((s) => ({
          id: String(s.id),
          title: typeof s.title === 'string' ? s.title : DEFAULT_TITLE,
          createdAt: s.createdAt || now,
          updatedAt: s.updatedAt || s.createdAt || now,
          messages: Array.isArray(s.messages) ? s.messages.slice(-MSG_MAX) : [],
        }));
    }
  } catch {
    list = [];
  }
  if (!list.length) list = [makeSession()];
  sessions = list;
  currentSessionId = list[0].id;
}

export function saveSessions() {
  writeSessions();
  syncSessionToServer(currentSession());
}

const STORAGE_FULL_TEXT = '页面存储已满, 最新更改未保存到本地(服务可达时会话仍会发送到服务)';

function markHeld(session, messages = session.messages, count = messages.length) {
  serviceCopies.set(session.id, { messages, count });
}

function heldByService(session) {
  const copy = serviceCopies.get(session.id);
  return !!copy && copy.messages === session.messages && copy.count === session.messages.length;
}

// A full page storage makes room by leaving out, from the end, sessions the service holds (never
// the current one). A session held nowhere else is never dropped: when that room is not enough,
// the earlier stored copy stays as it was and the status line says so.
function writeSessions() {
  const current = currentSession();
  let list = sessions.slice(0, SESSION_MAX);
  for (;;) {
    try {
      localStorage.setItem(SESSIONS_KEY, JSON.stringify(list));
      return;
    } catch (err) {
      if (err?.name !== 'QuotaExceededError') return;
      let drop = list.length - 1;
      while (drop >= 0 && (list[drop] === current || !heldByService(list[drop]))) drop--;
      if (drop < 0) {
        setStatusText(STORAGE_FULL_TEXT, false);
        return;
      }
      list = list.filter((_, i) => i !== drop);
    }
  }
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

// Messages carry no ids, so two copies of a session are matched by content. Each distinct
// message gets a small number, and the copies are compared as lists of numbers.
function messageCodes(lists) {
  const codes = new Map();
  return lists.map((list) =>
    list.map((m) => {
      const key = `${m?.role}\u0000${m?.content}`;
      if (!codes.has(key)) codes.set(key, codes.size);
      return codes.get(key);
    }),
  );
}

// Where `run` occurs as one contiguous piece of `list`, or -1.
function runAt(list, run) {
  for (let i = 0; i + run.length <= list.length; i++) {
    let k = 0;
    while (k < run.length && list[i + k] === run[k]) k++;
    if (k === run.length) return i;
  }
  return -1;
}

// The longest piece the two lists share: [start in a, start in b, length].
function longestCommonRun(a, b) {
  let best = [0, 0, 0];
  let prev = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    const row = new Array(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j++) {
      if (a[i - 1] !== b[j - 1]) continue;
      row[j] = prev[j - 1] + 1;
      if (row[j] > best[2]) best = [i - row[j], j - row[j], row[j]];
    }
    prev = row;
  }
  return best;
}

// Both copies as one list that holds their shared piece once and every other message of each.
function unite(local, remote, lc, rc) {
  if (!local.length) return remote;
  if (!remote.length) return local;
  const [i, j, n] = longestCommonRun(lc, rc);
  if (!n) return [...remote, ...local];
  return [
    ...unite(local.slice(0, i), remote.slice(0, j), lc.slice(0, i), rc.slice(0, j)),
    ...local.slice(i, i + n),
    ...unite(local.slice(i + n), remote.slice(j + n), lc.slice(i + n), rc.slice(j + n)),
  ];
}

// Joins the service's copy of a session with the one here without losing or doubling a message.
// A service copy found whole inside the local list is older and changes nothing; a local list
// found whole inside the service copy is replaced by it; otherwise both are united.
export function mergeMessages(local, remote) {
  const [lc, rc] = messageCodes([local, remote]);
  if (runAt(rc, lc) >= 0) return { messages: remote, serviceNewer: true };
  if (runAt(lc, rc) >= 0) return { messages: local, serviceNewer: false };
  return { messages: unite(local, remote, lc, rc), serviceNewer: false };
}

const sameMessage = (a, b) => !!a && !!b && a.role === b.role && a.content === b.content;

function sameMessages(a, b) {
  return a.length === b.length && a.every((m, i) => sameMessage(m, b[i]));
}

async function fetchFullSession(id, epoch = viewEpoch) {
  if (MOCK_ENABLED) return;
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
  session.messages = merged.messages;
  if (merged.serviceNewer) {
    if (remote.title) session.title = remote.title;
    if (updated) session.updatedAt = updated;
    markHeld(session);
  } else {
    if (updated && timeOf(updated) > timeOf(session.updatedAt)) session.updatedAt = updated;
    // The service lacks messages of this session: give it the whole local copy.
    syncSessionToServer(session);
  }
  if (epoch === viewEpoch) {
    currentSessionId = sid;
    renderSessionList();
    if (!turnOnScreen()) renderHistory();
  } else {
    renderSessionList();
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
      if (s !== current && droppable(s, serviceIds)) sessions.splice(i, 1);
    }
  }
}

export async function refreshSessionsFromServer() {
  if (MOCK_ENABLED) return;
  const epoch = viewEpoch;
  try {
    const data = await fetchSessionList();
    const list = data && typeof data === 'object' ? data.sessions : null;
    if (!Array.isArray(list) || !list.length) return;
    const entries = list
      .filter(
        (e) => e && typeof e === 'object' && e.id !== undefined && e.id !== null && e.id !== '',
      )
      .map((e) => ({ id: String(e.id), title: e.title, updated: toIso(e.updated) }));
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
        if (entry.title) local.title = entry.title;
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
    renderSessionList();
  } catch {}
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
  session.messages.push({ role: 'user', content: text });
  updateSessionTitle(session);
  session.updatedAt = nowIso();
  viewEpoch++;
}

// The end of a turn: the reply is stored when there is one, the session is touched either way.
export function addReply(session, reply) {
  if (reply !== null) session.messages.push({ role: 'assistant', content: reply });
  session.updatedAt = nowIso();
}

function updateSessionTitle(session) {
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
  renderSessionList();
  renderHistory();
  setStatusText(`已新建会话「${session.title}」`, true);
}

// Each row works as a button; the current one is marked as such for screen readers too.
export function renderSessionList() {
  const list = $('session-list');
  if (!list) return;
  const focusKey = focusKeyIn(list);
  list.textContent = '';
  const current = currentSession();
  for (const s of sessions) {
    const row = actAsButton(el('div', s === current ? 'session-item active' : 'session-item'));
    if (s === current) row.setAttribute('aria-current', 'true');
    row.dataset.focusKey = `session:${s.id}`;
    row.appendChild(el('div', 'session-title', s.title || DEFAULT_TITLE));
    row.appendChild(
      el('div', 'session-meta', `${s.messages.length} 条消息 · ${relTime(s.updatedAt)}`),
    );
    row.addEventListener('click', () => switchSession(s.id));
    list.appendChild(row);
  }
  refocus(list, focusKey);
}

export function switchSession(id) {
  emit(SESSION_LEAVE);
  currentSessionId = id;
  viewEpoch++;
  renderSessionList();
  renderHistory();
  fetchFullSession(id);
}

export function renderHistory() {
  const box = $('chat-box');
  if (!box) return;
  box.textContent = '';
  const session = currentSession();
  if (!session || !session.messages.length) {
    box.appendChild(el('div', 'assistant-wrap welcome', WELCOME_TEXT));
    emit(HISTORY_DRAWN, { sessionId: session ? session.id : null });
    return;
  }
  for (const m of session.messages) {
    const content = (m && typeof m === 'object' ? m.content : m) ?? '';
    box.appendChild(m && m.role === 'user' ? userRow(content) : storedReplyRow(content));
  }
  emit(HISTORY_DRAWN, { sessionId: session.id });
  scrollChat();
}

// The working set of sessions in page storage (pellix.sessions.v1): read at start within the
// limits, written at each save, and never lost in silence. A stored value that cannot be read is
// copied aside, under a key of its own (in the app: into the conversation archive), before
// anything is written over it; a write that fails is said once per kind of failure. Owns whether
// writes are held until that copy is made (held, heldList) and the failures already said
// (reported).
import { nowIso } from './helpers.js';
import { setStatusText, setStatusNotice } from './status-line.js';
import { archiveAvailable, archiveSave } from './archive.js';

const SESSIONS_KEY = 'pellix.sessions.v1';
export const SESSION_MAX = 12;
export const MSG_MAX = 200;
export const DEFAULT_TITLE = '新会话';

const STORAGE_FULL_TEXT = '页面存储已满, 最新更改未保存到本地(服务可达时会话仍会发送到服务)';
const storageFailedText = (name) =>
  `页面存储不可用(${name}), 最新更改未保存到本地(服务可达时会话仍会发送到服务)`;

let held = false;
let heldList = null;
const reported = new Set();

function sayOnce(kind, text) {
  if (reported.has(kind)) return;
  reported.add(kind);
  setStatusText(text, false);
}

export const hasId = (s) =>
  s && typeof s === 'object' && s.id !== undefined && s.id !== null && s.id !== '';

// A record with its five fields, every message kept.
export function asSession(s, now = nowIso()) {
  return {
    id: String(s.id),
    title: typeof s.title === 'string' ? s.title : DEFAULT_TITLE,
    createdAt: s.createdAt || now,
    updatedAt: s.updatedAt || s.createdAt || now,
    messages: Array.isArray(s.messages) ? s.messages : [],
  };
}

// A stored list (or the archive's records) as the working set reads it: entries with an id, the
// first 12 (and any later one `alsoKeep` names: the pinned), each with its five fields and its
// last 200 messages.
export function workingRecords(list, alsoKeep = () => false) {
  const now = nowIso();
  return list
    .filter(hasId)
    .filter((s, i) => i < SESSION_MAX || alsoKeep(String(s.id)))
    .map((s) => {
      const session = asSession(s, now);
      session.messages = session.messages.slice(-MSG_MAX);
      return session;
    });
}

// The stored sessions; an unreadable value gives none and is kept aside first.
export function readStoredSessions(alsoKeep) {
  let text;
  try {
    text = localStorage.getItem(SESSIONS_KEY);
  } catch {
    return [];
  }
  if (text === null) return [];
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (Array.isArray(parsed)) return workingRecords(parsed, alsoKeep);
  keepAside(text);
  return [];
}

// Writes are held until the unreadable text is safe elsewhere: in the app in the archive, else
// (or when the archive refuses) under a key of its own in page storage.
async function keepAside(text) {
  held = true;
  let where = null;
  if (
    archiveAvailable() &&
    (await archiveSave({ sessions: [], aside: { key: SESSIONS_KEY, text } }))
  )
    where = '会话存档';
  if (!where) {
    const key = `${SESSIONS_KEY}.unreadable-${nowIso()}`;
    try {
      localStorage.setItem(key, text);
      where = `页面存储键 ${key}`;
    } catch {}
  }
  if (!where) {
    setStatusNotice(
      '页面存储中的会话数据无法读取, 也无法另存; 为不覆盖原数据, 本次运行的会话不写入页面存储',
      false,
    );
    return;
  }
  held = false;
  setStatusNotice(`页面存储中的会话数据无法读取, 原数据已另存到${where}; 会话列表从空开始`, false);
  if (heldList) writeStoredSessions(heldList.list, heldList.options, heldList.limit);
  heldList = null;
}

// A session larger than this (in characters of its JSON) is not written to page storage when the
// service or the archive holds it as it is: it comes back from there, and page storage keeps room
// for the settings.
const STORED_SESSION_CHARS = 1024 * 1024;

// Writes the first `limit` (12) of `list`. A session that `heldElsewhere` allows (the service or
// the archive holds it as it is) is left out when it is very large, and, from the end of the list
// and never the current one, when page storage is full; when that room is not enough, the earlier
// stored copy stays as it was and the status line says so.
export function writeStoredSessions(sessions, { heldElsewhere, current }, limit = SESSION_MAX) {
  if (held) {
    heldList = { list: sessions, options: { heldElsewhere, current }, limit };
    return;
  }
  let parts = sessions
    .slice(0, limit)
    .map((session) => ({ session, json: JSON.stringify(session) }))
    .filter(({ session, json }) => json.length <= STORED_SESSION_CHARS || !heldElsewhere(session));
  for (;;) {
    try {
      localStorage.setItem(SESSIONS_KEY, `[${parts.map((p) => p.json).join(',')}]`);
      reported.clear();
      return;
    } catch (err) {
      if (err?.name !== 'QuotaExceededError') {
        sayOnce(err?.name || 'unavailable', storageFailedText(err?.name || 'Error'));
        return;
      }
      let drop = parts.length - 1;
      while (drop >= 0 && (parts[drop].session === current || !heldElsewhere(parts[drop].session)))
        drop--;
      if (drop < 0) {
        sayOnce('full', STORAGE_FULL_TEXT);
        return;
      }
      parts = parts.filter((_, i) => i !== drop);
    }
  }
}

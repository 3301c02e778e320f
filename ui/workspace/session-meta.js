// What the page keeps of each session beside its record, so the record stays as every page reads
// it: a title the user chose, the pin, each message's time, and the earlier versions of the turns
// the user redid. Kept in page storage under a key of its own (and in the archive, with the
// record), and the deleted sessions remembered under another, so a restore never brings them
// back. A page that knows only the records reads the sessions as they are on screen and ignores
// both keys. Owns the metas by session id (metas), a count of each one's changes (revisions), so
// a save can tell which changed, and the deletion marks (deleted).
//
//   meta = { renamed?: true, pinnedAt?: ISO, times?: [ISO or null per message],
//            versions?: { [position]: { tails: [tail or null], shown } } }
//   tail = { messages, times, versions }: a conversation from `position` on, with its own versions
import { nowIso } from './helpers.js';

const META_KEY = 'pellix.sessions.meta.v1';
const DELETED_KEY = 'pellix.sessions.deleted.v1';
// Deletion marks older than this are let go: a service that still lists such a session after a
// year brings it back.
const DELETED_KEEP_MS = 365 * 24 * 3600 * 1000;

let metas = {};
const revisions = new Map();
let deleted = {};

function read(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function write(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export function loadMetas() {
  metas = read(META_KEY);
  const now = Date.now();
  deleted = Object.fromEntries(
    Object.entries(read(DELETED_KEY)).filter(([, at]) => now - Date.parse(at) < DELETED_KEEP_MS),
  );
}

// The meta of `id`, made empty when there is none. Read it freely; change it through changeMeta.
export function metaOf(id) {
  metas[id] ??= {};
  return metas[id];
}

// Changes the meta of `id` with `change(meta)`.
export function changeMeta(id, change) {
  const result = change(metaOf(id));
  revisions.set(id, (revisions.get(id) ?? 0) + 1);
  return result;
}

export const metaRevision = (id) => revisions.get(id) ?? 0;

export const isPinned = (id) => typeof metas[id]?.pinnedAt === 'string';

// A meta that came back with a record from the archive, where page storage has none.
export function adoptMeta(id, meta) {
  if (meta && typeof meta === 'object' && !metas[id]) metas[id] = meta;
}

// Keeps the metas of the sessions in `ids` (those page storage holds); the others go with them.
export function saveMetas(ids) {
  const kept = {};
  for (const id of ids) if (metas[id] && Object.keys(metas[id]).length) kept[id] = metas[id];
  return write(META_KEY, kept);
}

export const isDeleted = (id) => Object.prototype.hasOwnProperty.call(deleted, id);

export function markDeleted(id) {
  deleted[id] = nowIso();
  write(DELETED_KEY, deleted);
}

// Deletions the archive remembers, for a page storage that lost its own marks.
export function adoptDeleted(ids) {
  const unknown = ids.filter((id) => !isDeleted(id));
  if (!unknown.length) return;
  const at = nowIso();
  for (const id of unknown) deleted[id] = at;
  write(DELETED_KEY, deleted);
}

export function unmarkDeleted(id) {
  delete deleted[id];
  write(DELETED_KEY, deleted);
}

// Each message's time, kept beside the messages: `times` runs parallel to them.
export function noteTime(id, position, at = nowIso()) {
  changeMeta(id, (meta) => {
    const times = Array.isArray(meta.times) ? meta.times : [];
    while (times.length < position) times.push(null);
    times[position] = at;
    meta.times = times;
  });
}

export function messageTime(id, position) {
  const times = metas[id]?.times;
  return Array.isArray(times) && typeof times[position] === 'string' ? times[position] : null;
}

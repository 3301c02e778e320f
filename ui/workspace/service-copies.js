// Every session the service keeps, each read whole, for the features that work across all of
// them in a browser (search, export). No state: callers keep what they read.
import { fetchSessionList, fetchSession } from '../api.js';
import { nowIso } from './helpers.js';
import { DEFAULT_TITLE } from './session-storage.js';

// [{id, title, updatedAt, messages}] in the service's order; a session that cannot be read is
// left out, and a service that cannot be reached gives none.
export async function serviceCopies() {
  const copies = [];
  let listed = [];
  try {
    const list = (await fetchSessionList())?.sessions;
    listed = Array.isArray(list) ? list : [];
  } catch {}
  for (const entry of listed) {
    const id = entry?.id === undefined || entry?.id === null ? '' : String(entry.id);
    if (!id) continue;
    try {
      const remote = (await fetchSession(id))?.session;
      if (!remote || !Array.isArray(remote.messages)) continue;
      const at = new Date(Number(entry.updated) || entry.updated || Date.now());
      copies.push({
        id,
        title: remote.title || entry.title || DEFAULT_TITLE,
        updatedAt: Number.isNaN(at.getTime()) ? nowIso() : at.toISOString(),
        messages: remote.messages,
      });
    } catch {}
  }
  return copies;
}

// The versions of a conversation: a turn redone (a reply regenerated, a user message edited) keeps
// the conversation as it went from that message on as a version, beside the record in the
// session's meta; the pager switches between them. Every version at a position shares what comes
// before it, so positions are counted in the whole conversation, deeper versions included. No
// state: each function works on the session and its meta.
//
//   meta.versions[position] = { tails: [tail, …], shown }: tails[shown] is null, since the
//   version shown lives in session.messages; a tail is { messages, times, versions }.

// The conversation from `position` on, taken out of the session and its meta.
function takeTail(session, meta, position) {
  const versions = {};
  for (const key of Object.keys(meta.versions ?? {})) {
    if (Number(key) <= position) continue;
    versions[key] = meta.versions[key];
    delete meta.versions[key];
  }
  const times = Array.isArray(meta.times) ? meta.times : [];
  const tail = {
    messages: session.messages.slice(position),
    times: times.slice(position),
    versions,
  };
  session.messages = session.messages.slice(0, position);
  meta.times = times.slice(0, position);
  return tail;
}

function putTail(session, meta, position, tail) {
  session.messages = session.messages.slice(0, position).concat(tail.messages);
  meta.times = (meta.times ?? []).slice(0, position).concat(tail.times);
  meta.versions = { ...meta.versions, ...tail.versions };
}

// Keeps the conversation from `position` on as a version and leaves the session ending before it,
// ready for the new version's first message.
export function branchFrom(session, meta, position) {
  meta.versions ??= {};
  const entry = meta.versions[position] ?? { tails: [null], shown: 0 };
  entry.tails[entry.shown] = takeTail(session, meta, position);
  entry.tails.push(null);
  entry.shown = entry.tails.length - 1;
  meta.versions[position] = entry;
}

// Shows version `index` at `position` (0-based) and the conversation that followed it.
export function showVersion(session, meta, position, index) {
  const entry = meta.versions?.[position];
  if (!entry || index === entry.shown || !entry.tails[index]) return false;
  entry.tails[entry.shown] = takeTail(session, meta, position);
  putTail(session, meta, position, entry.tails[index]);
  entry.tails[index] = null;
  entry.shown = index;
  return true;
}

// A new version that came to nothing (the turn failed or was stopped before a reply) is let go,
// and the one before it is shown again.
export function dropEmptyVersion(session, meta, position) {
  const entry = meta.versions?.[position];
  if (!entry || session.messages.length > position) return;
  const previous = entry.shown > 0 ? entry.shown - 1 : 1;
  if (!entry.tails[previous]) return;
  takeTail(session, meta, position);
  putTail(session, meta, position, entry.tails[previous]);
  entry.tails.splice(entry.shown, 1);
  entry.shown = previous < entry.shown ? previous : previous - 1;
  entry.tails[entry.shown] = null;
  if (entry.tails.length === 1) delete meta.versions[position];
}

// {count, shown} of the versions at `position`, or null when it has one.
export function versionsAt(meta, position) {
  const entry = meta?.versions?.[position];
  return entry && entry.tails.length > 1 ? { count: entry.tails.length, shown: entry.shown } : null;
}

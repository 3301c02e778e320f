// Two copies of one conversation's messages joined without losing or doubling a message: the
// service's copy and the page's, or an imported file's and the archive's. No state.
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

// Whether `part` is found in `list` in order, its messages side by side or not.
function holdsInOrder(list, part) {
  let k = 0;
  for (let i = 0; i < list.length && k < part.length; i++) if (list[i] === part[k]) k++;
  return k === part.length;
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
// A service copy found in order inside the local list is older and changes nothing; a local list
// found in order inside the service copy is replaced by it; otherwise both are united. In order,
// not only side by side: a united list holds each copy in order but not always in one piece, and
// merged again with either copy it must stay as it is.
export function mergeMessages(local, remote) {
  const [lc, rc] = messageCodes([local, remote]);
  if (holdsInOrder(rc, lc)) return { messages: remote, serviceNewer: true };
  if (holdsInOrder(lc, rc)) return { messages: local, serviceNewer: false };
  return { messages: unite(local, remote, lc, rc), serviceNewer: false };
}

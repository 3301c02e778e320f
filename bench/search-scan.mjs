// The page's own way to search every conversation, as the peer of the archive's index: a plain
// scan of every message for the query (String.prototype.includes; an ASCII query against text
// kept in lower case beforehand), hits grouped by conversation, newest first, 50 conversations
// with their first 20 hits cut around the hit, as archive_search answers. Run by
// build/bench/archive_search_bench on the corpus it writes; prints one JSON line a query.
// Run: node bench/search-scan.mjs CORPUS.json RUNS QUERY...
import { readFileSync } from 'node:fs';

const [corpusFile, runsText, ...queries] = process.argv.slice(2);
const RUNS = Number(runsText) || 15;
const LIMIT = 50;
const SHOWN = 20;
const CONTEXT = 30;

const { sessions } = JSON.parse(readFileSync(corpusFile, 'utf8'));
// The page would keep these too: each message's text, and in lower case for ASCII queries, built
// once, not timed.
for (const session of sessions) {
  session.texts = session.messages.map((m) => (typeof m.content === 'string' ? m.content : ''));
  session.lower = session.texts.map((text) => text.toLowerCase());
}

function search(query) {
  const ascii = /^[\x00-\x7f]*$/.test(query);
  const needle = ascii ? query.toLowerCase() : query;
  const found = [];
  for (const session of sessions) {
    const texts = ascii ? session.lower : session.texts;
    const positions = [];
    for (let i = 0; i < texts.length; i++) {
      if (texts[i].includes(needle)) positions.push(i);
    }
    if (positions.length > 0) found.push({ session, positions });
  }
  found.sort((a, b) => (a.session.updatedAt < b.session.updatedAt ? 1 : -1));
  return found.slice(0, LIMIT).map(({ session, positions }) => ({
    id: session.id,
    total: session.messages.length,
    hits: positions.slice(0, SHOWN).map((position) => {
      const text = session.texts[position];
      const at = (ascii ? session.lower[position] : text).indexOf(needle);
      const snippet = text.slice(Math.max(0, at - CONTEXT), at + needle.length + CONTEXT);
      return { position, snippet };
    }),
    more: Math.max(0, positions.length - SHOWN),
  }));
}

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(fraction * (sorted.length - 1))];
}

for (const query of queries) {
  const times = [];
  let result = [];
  for (let run = -1; run < RUNS; run++) {
    const start = performance.now();
    result = search(query);
    if (run >= 0) times.push(performance.now() - start);
  }
  const hits = result.reduce((n, s) => n + s.hits.length + s.more, 0);
  console.log(
    JSON.stringify({
      query,
      median: percentile(times, 0.5),
      p95: percentile(times, 0.95),
      sessions: result.length,
      hits,
    }),
  );
}

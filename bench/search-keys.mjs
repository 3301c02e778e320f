// A key press in 搜索会话 to its results on screen, in the app, over an archive of 1,000
// conversations of 200 messages.
//
//   cmake --build build --target page_stream_bench archive_search_bench
//   node bench/search-keys.mjs [--archive /tmp/archive-1000.sqlite3] [--runs 3] [--rounds 30]
//                              [--build build]
//
// The archive is the one build/bench/archive_search_bench leaves with --keep FILE (built by it
// when FILE is missing). Each run copies it into a fresh data folder (DIR/data/archive/
// conversations.sqlite3), starts a stand-in service and opens the real window with the shipped
// page on that folder (build/bench/page_stream_bench --shell ... --data-folder DIR, under
// tests/window/with-display.sh). In the page, Ctrl+Shift+F opens the search; then, for every
// query of archive_search_bench, round after round: the field holds the query but its last
// character (the results of that drawn), the last character comes as a typed key would (keydown,
// the field's new value, an input event, keyup), and the clock runs from the keydown until
//   drawn    the page wrote the answer for the query (#search-note, written after #search-results)
//   painted  the first task after the next animation frame: the frame that shows the answer has
//            had its style, layout and paint
//   stretch  the longest time in between that the page's main thread ran without a break (a 4 ms
//            timer chain runs through it; its longest gap less 4 ms): drawing the answer, its
//            style, layout and paint, when the wait for the archive is the rest
// The archive_search command alone (its round trip from the page, no drawing) is timed beside it,
// and a query found nowhere runs with the others as the peer: the way from key to frame with
// nothing to draw ("÷ peer": a query's painted median over the peer's). The first pass after
// start (the archive's pages not yet read by the window's process) is shown apart from the rest.
// Figures are pooled over the runs: median and p95 per query.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startStandin } from '../tests/standin/server.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WITH_DISPLAY = path.join(ROOT, 'tests/window/with-display.sh');

const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce(
      (acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc),
      [],
    ),
);
const BUILD = path.resolve(args.build ?? path.join(ROOT, 'build'));
const ARCHIVE = path.resolve(args.archive ?? path.join(tmpdir(), 'archive-1000.sqlite3'));
const RUNS = Number(args.runs ?? 3);
const ROUNDS = Number(args.rounds ?? 30);
const GOAL_P95_MS = 50;

// The queries of bench/archive_search_bench.cpp (kQueries), in its order, and the peer.
const QUERIES = [
  ['1 Chinese character', '雨'],
  ['2 Chinese characters', '天气'],
  ['2 Chinese characters', '会议'],
  ['3 Chinese characters', '服务器'],
  ['6 Chinese characters', '接口响应超时'],
  ["an English word's start", 'weath'],
  ['a short start of common words', 'con'],
  ['English glued to Chinese', 'build天气'],
  ['the most common character', '的'],
  // The peer in the same run: a query found nowhere, the same way from key to frame with nothing
  // to draw but the note.
  ['nothing found', 'qxzjv'],
];

// Runs in the page: opens the search and times each query's last key press to its answer drawn
// and painted, `rounds` times over, the queries taking turns.
async function measureSearchKeys({ queries, rounds }) {
  const { shellCommand } = await import('/api.js');
  const field = document.getElementById('search-input');
  const note = document.getElementById('search-note');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // The first task after the next frame: that frame's style, layout and paint are done.
  const afterFrame = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(null);
      }),
    );
  // The next answer drawn: draw() ends by writing the note (a new text node even when the text is
  // the same as before), after the results.
  const nextAnswer = () =>
    new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        watch.disconnect();
        resolve(performance.now());
      });
      watch.observe(note, { childList: true, characterData: true, subtree: true });
    });
  const fire = (type, key) =>
    field.dispatchEvent(new KeyboardEvent(type, { key, bubbles: true, cancelable: true }));
  // The field's value becomes `value` as the typed key `key` makes it; true when an answer will
  // be drawn for it (an empty field is cleared at once).
  const type = (value, key) => {
    fire('keydown', key);
    field.value = value;
    field.dispatchEvent(
      new InputEvent('input', { bubbles: true, inputType: 'insertText', data: key }),
    );
    fire('keyup', key);
    return value.trim() !== '';
  };

  document.getElementById('message-input').focus();
  document.dispatchEvent(
    new KeyboardEvent('keydown', {
      key: 'F',
      ctrlKey: true,
      shiftKey: true,
      bubbles: true,
      cancelable: true,
    }),
  );
  for (let i = 0; i < 200 && document.activeElement !== field; i++) await frame();
  if (document.activeElement !== field) throw new Error('the search did not open');

  const times = queries.map(() => ({
    drawn: [],
    painted: [],
    stretch: [],
    command: [],
    first: null,
  }));
  const notes = queries.map(() => '');
  for (let round = -1; round < rounds; round++) {
    for (const [q, query] of queries.entries()) {
      const chars = Array.from(query);
      const last = chars.pop();
      const prefix = chars.join('');
      // The state before the key: the answer for the query but its last character on screen.
      const settled = nextAnswer();
      if (type(prefix, chars.at(-1) ?? 'Backspace')) await settled;
      await frame();
      await frame();
      const answered = nextAnswer();
      const beats = [];
      let beating = true;
      const beat = () => {
        beats.push(performance.now());
        if (beating) setTimeout(beat, 4);
      };
      const t0 = performance.now();
      setTimeout(beat, 4);
      type(query, last);
      const drawn = await answered;
      const painted = await afterFrame();
      beating = false;
      beats.push(performance.now());
      const stretch = Math.max(0, ...beats.map((t, i) => t - (beats[i - 1] ?? t0) - 4));
      notes[q] = note.textContent;
      if (round < 0) times[q].first = painted - t0;
      else {
        times[q].drawn.push(drawn - t0);
        times[q].painted.push(painted - t0);
        times[q].stretch.push(stretch);
      }
    }
  }
  // The command alone, from the page, as the search sends it.
  for (let round = 0; round < rounds; round++) {
    for (const [q, query] of queries.entries()) {
      const t0 = performance.now();
      await shellCommand('archive_search', { query, limit: 50 });
      times[q].command.push(performance.now() - t0);
    }
  }
  return {
    times,
    notes,
    results: document.querySelectorAll('#search-results .search-option').length,
  };
}

function keptArchive() {
  if (existsSync(ARCHIVE)) return;
  console.log(`${ARCHIVE} is missing: building it with archive_search_bench --keep`);
  execFileSync('cmake', ['--build', BUILD, '--target', 'archive_search_bench'], {
    stdio: 'inherit',
  });
  execFileSync(path.join(BUILD, 'bench/archive_search_bench'), ['--keep', ARCHIVE], {
    stdio: 'inherit',
  });
}

// One window on a fresh data folder holding a copy of the archive.
async function windowRun(standin) {
  const dir = mkdtempSync(path.join(tmpdir(), 'search-keys-'));
  const folder = path.join(dir, 'window');
  mkdirSync(path.join(folder, 'data', 'archive'), { recursive: true });
  copyFileSync(ARCHIVE, path.join(folder, 'data', 'archive', 'conversations.sqlite3'));
  const script = path.join(dir, 'script.js');
  writeFileSync(
    script,
    `return await (${measureSearchKeys})(${JSON.stringify({
      queries: QUERIES.map(([, text]) => text),
      rounds: ROUNDS,
    })});`,
  );
  const program = path.join(BUILD, 'bench/page_stream_bench');
  try {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(WITH_DISPLAY, [
        program,
        '--shell',
        standin.base,
        '--script',
        script,
        '--data-folder',
        folder,
      ]);
      let text = '';
      let errors = '';
      child.stdout.on('data', (d) => (text += d));
      child.stderr.on('data', (d) => (errors += d));
      child.on('error', reject);
      child.on('close', (code) => {
        if (code === 0) resolve(text);
        else reject(new Error(`bench program (${code}): ${errors.trim().split('\n').at(-1)}`));
      });
    });
    const line = out.split('\n').find((l) => l.startsWith('RESULT '));
    return JSON.parse(line.slice('RESULT '.length)).value;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const pick = (list, p) => {
  if (!list.length) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (v, width = 8) => (Number.isFinite(v) ? v.toFixed(1) : '—').padStart(width);

async function main() {
  keptArchive();
  const standin = await startStandin();
  const runs = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      try {
        const value = await windowRun(standin);
        runs.push(value);
        const p95s = value.times.map((t) => pick(t.painted, 95).toFixed(0)).join(' / ');
        console.log(`run ${run + 1}: painted p95 by query ${p95s} ms`);
      } catch (err) {
        console.log(`run ${run + 1} failed: ${err.message}`);
      }
    }
  } finally {
    await standin.close();
  }
  if (!runs.length) process.exit(1);
  console.log(
    `\na key press in 搜索会话 to its answer on screen, the app over ${path.basename(ARCHIVE)}; ` +
      `${runs.length} runs x ${ROUNDS} rounds of each query (ms)`,
  );
  console.log(
    `  ${'query'.padEnd(30)}${''.padEnd(14)}${'drawn'.padStart(8)}${'p95'.padStart(8)}` +
      `${'painted'.padStart(9)}${'p95'.padStart(8)}${'stretch'.padStart(9)}${'p95'.padStart(8)}` +
      `${'command'.padStart(9)}${'p95'.padStart(8)}${'1st'.padStart(8)}${'÷ peer'.padStart(8)}` +
      `   answer`,
  );
  const pooled = (q, key) => runs.flatMap((r) => r.times[q][key]);
  const peer = pick(pooled(QUERIES.length - 1, 'painted'), 50);
  for (const [q, [shape, text]] of QUERIES.entries()) {
    const figures = (key, width) =>
      ms(pick(pooled(q, key), 50), width) + ms(pick(pooled(q, key), 95));
    const firsts = runs.map((r) => r.times[q].first);
    console.log(
      `  ${shape.padEnd(30)}${text.padEnd(14 - [...text].filter((c) => c > '\u2e80').length)}` +
        `${figures('drawn', 8)}${figures('painted', 9)}${figures('stretch', 9)}` +
        `${figures('command', 9)}${ms(pick(firsts, 50))}` +
        `${(pick(pooled(q, 'painted'), 50) / peer).toFixed(2).padStart(8)}   ${runs.at(-1).notes[q]}`,
    );
  }
  const searched = QUERIES.slice(0, -1).map((_, q) => pick(pooled(q, 'painted'), 95));
  console.log(
    `\nslowest query's painted p95 ${Math.max(...searched).toFixed(1)} ms ` +
      `(goal ≤ ${GOAL_P95_MS} ms); drawn: the answer written, painted: its frame done; ` +
      `stretch: the longest run of the page's main thread in between; command: archive_search ` +
      `alone from the page; 1st: the first pass after start (painted, median of the runs); ` +
      `÷ peer: painted median over the query found nowhere`,
  );
}

await main();

// Started by bench/footprint inside its own network namespace and display; see there for usage.
//
// Per run, for the app (the product binary) and `chromium --app` on the same page from the
// stand-in, each with a fresh profile:
//   first request  start to the page's first /api/health request at the stand-in
//   first paint    start to the first capture of the window holding more than a few colours (a
//                  blank fill is one colour; drawn text and controls are many), polled every few
//                  milliseconds by bench/paint_watch
//   paint CPU      processor time the program's processes used up to the first paint: the work
//                  behind it, which a loaded machine stretches less than the wall-clock figure
//   idle PSS       Pss summed over the program's process tree 10 s after the first paint
//   reply PSS      the same 10 s after a 1 MB chat reply (typed into the composer) was sent out
//   dirty PSS      the same two moments counting only written pages (steadier than PSS on a
//                  machine where other programs use the same libraries)
//   30 min PSS     with --long, the same after 30 minutes idle (sampled every 5 minutes); the
//                  growth is against the reply PSS, the start of that idle stretch
//
// With --archive FILE each app variant has a twin "<name>+archive": the same program, its fresh
// profile holding a copy of FILE as the conversation archive (data/pellix-desktop/archive/
// conversations.sqlite3, XDG_DATA_HOME being the profile's data folder) before it starts. The
// twins run in the same alternation, and the table adds the ratio <name>+archive/<name>.
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { chatHandler, startStandin } from '../tests/standin/server.mjs';
import {
  clickComposer,
  cpuMs,
  mib,
  option,
  pssByProcess,
  sleep,
  startApp,
  stop,
  totalMiB,
  watchFirstPaint,
} from './app-support.mjs';

const run = promisify(execFile);

const args = process.argv.slice(2);
// Programs measured against chromium: the product binary, or several builds given as
// --variant name=path (e.g. before and after a change), all in the same alternating runs.
const VARIANTS = args
  .flatMap((a, i) => (a === '--variant' ? [args[i + 1]] : []))
  .map((v) => ({ name: v.slice(0, v.indexOf('=')), path: v.slice(v.indexOf('=') + 1) }));
if (!VARIANTS.length) VARIANTS.push({ name: 'app', path: option('program') });
// The archive the "+archive" twins start with.
const ARCHIVE = option('archive', null);
if (ARCHIVE) {
  for (const v of [...VARIANTS])
    VARIANTS.push({ ...v, name: `${v.name}+archive`, archive: ARCHIVE });
}
const RUNS = Number(option('runs', 5));
const LONG = args.includes('--long');
// The idle stretch of --long; shorter only to try the path out.
const LONG_MINUTES = Number(option('long-minutes', 30));
const ONLY = option('only', null);
const PAGE = 'http://127.0.0.1:3866/index.html';
const WATCHER = option('watcher');

// About 1 MB of prose-like lines.
const REPLY = (() => {
  const lines = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i++) {
    const line = `第 ${i} 行: the quick brown fox jumps over the lazy dog, 敏捷的棕色狐狸 ${i * 7}.`;
    lines.push(i % 6 === 5 ? line + '\n' : line);
    size += Buffer.byteLength(line) + 1;
  }
  return lines.join('\n');
})();

function replyRoute() {
  const pieces = [];
  for (let i = 0; i < REPLY.length; i += 16384) pieces.push(REPLY.slice(i, i + 16384));
  const script = [
    ...pieces.map((delta) => ({ frame: { delta } })),
    { frame: { delta: '', done: true, model: 'PX-1' } },
  ];
  return chatHandler(script, () => ({ reply: REPLY, model: 'PX-1' }));
}

// ---- the two programs ----

// Where the program looks for its archive under the profile's data folder.
function placeArchive(profile, file) {
  const folder = path.join(profile, 'data', 'pellix-desktop', 'archive');
  mkdirSync(folder, { recursive: true });
  copyFileSync(file, path.join(folder, 'conversations.sqlite3'));
}

function startChromium(profile) {
  return spawn(
    'chromium',
    [
      `--user-data-dir=${profile}`,
      `--app=${PAGE}`,
      '--no-sandbox', // root inside the benchmark's user namespace
      // No bar warning about --no-sandbox above the page: the first paint counted is the page's.
      '--test-type',
      '--no-first-run',
      '--no-default-browser-check',
      '--window-size=1120,760',
    ],
    { env: { ...process.env, HOME: profile }, stdio: 'ignore' },
  );
}

async function sendReply(win, standin) {
  const after = standin.requests.length;
  // The middle of the message box: above the terminal and service status bars, in the chat
  // column (the window's place is its client area's, from the watcher).
  await clickComposer(run, win);
  await run('xdotool', ['type', '--delay', '20', 'long']);
  await run('xdotool', ['key', 'Return']);
  const request = await Promise.race([
    standin.nextRequest('POST /api/chat', () => true, { after }),
    sleep(15000).then(() => null),
  ]);
  if (!request) {
    const shot = path.join(tmpdir(), 'footprint-composer.png');
    await run('import', ['-silent', '-window', 'root', shot]).catch(() => {});
    throw new Error(
      `the chat request never came (composer not reached; screen: ${shot}, ` +
        `window ${JSON.stringify(win)})`,
    );
  }
  await request.outcome;
}

async function measure(kind, standin) {
  const profile = mkdtempSync(path.join(tmpdir(), 'footprint-'));
  standin.reset();
  standin.routes['POST /api/chat'] = replyRoute();
  const variant = VARIANTS.find((v) => v.name === kind);
  if (variant?.archive) placeArchive(profile, variant.archive);
  const painted = watchFirstPaint(WATCHER);
  await sleep(100); // the watcher is connected to the display
  const wallStart = Date.now();
  const child = variant ? startApp(variant.path, profile) : startChromium(profile);
  const health = standin.nextRequest('GET /api/health');
  try {
    const paint = await painted;
    const paintCpu = cpuMs(child.pid);
    const first = await Promise.race([health, sleep(30000).then(() => null)]);
    const result = {
      firstRequest: first ? first.at - wallStart : NaN,
      firstPaint: paint.at - wallStart,
      paintCpu,
    };
    await sleep(10000);
    const idle = pssByProcess(child.pid);
    result.idle = totalMiB(idle);
    result.idleDirty = totalMiB(idle, 'dirty');
    result.idleByProcess = idle;
    await sendReply(paint.win, standin);
    await sleep(10000);
    const reply = pssByProcess(child.pid);
    result.reply = totalMiB(reply);
    result.replyDirty = totalMiB(reply, 'dirty');
    result.replyByProcess = reply;
    if (LONG) {
      result.samples = [];
      for (let minute = 0; minute < LONG_MINUTES;) {
        const step = Math.min(5, LONG_MINUTES - minute);
        await sleep(step * 60 * 1000);
        minute += step;
        result.samples.push(`${minute} min ${totalMiB(pssByProcess(child.pid)).toFixed(1)}`);
      }
      result.longByProcess = pssByProcess(child.pid);
      result.long = totalMiB(result.longByProcess);
    }
    return result;
  } finally {
    await stop(child);
    rmSync(profile, { recursive: true, force: true });
  }
}

const median = (values) => {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

function byComm(list) {
  const groups = {};
  for (const p of list) groups[p.comm] = (groups[p.comm] || 0) + mib(p.kib);
  return Object.entries(groups)
    .sort((a, b) => b[1] - a[1])
    .map(([comm, m]) => `${comm} ${m.toFixed(0)}`)
    .join(', ');
}

async function main() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await sleep(500);
  const standin = await startStandin({ port: 3866 });
  const names = [...VARIANTS.map((v) => v.name), 'chromium'];
  const kinds = ONLY ? [ONLY] : names;
  const results = Object.fromEntries(names.map((n) => [n, []]));
  const runs = LONG ? 1 : RUNS;
  try {
    for (let i = 0; i < runs; i++) {
      for (const kind of i % 2 ? [...kinds].reverse() : kinds) {
        let r;
        try {
          r = await measure(kind, standin);
        } catch (err) {
          // A failed run is reported and left out of the medians; the others go on.
          console.log(`run ${i + 1} ${kind}: ${err.message}`);
          continue;
        }
        results[kind].push(r);
        console.log(
          `run ${i + 1} ${kind.padEnd(12)} first request ${r.firstRequest.toFixed(0)} ms, ` +
            `first paint ${r.firstPaint.toFixed(0)} ms (cpu ${r.paintCpu} ms), idle ${r.idle.toFixed(1)} MiB ` +
            `(dirty ${r.idleDirty.toFixed(1)}, after reply ${r.replyDirty.toFixed(1)}) ` +
            `(${byComm(r.idleByProcess)}), after reply ${r.reply.toFixed(1)} MiB ` +
            `(${byComm(r.replyByProcess)})` +
            (LONG
              ? `, after ${LONG_MINUTES} min ${r.long.toFixed(1)} MiB ` +
                `(${byComm(r.longByProcess)}; ${r.samples.join(', ')})`
              : ''),
        );
      }
    }
  } finally {
    await standin.close();
    wm.kill();
  }
  const rows = [
    ['start to first health request (ms)', 'firstRequest'],
    ['start to first paint (ms)', 'firstPaint'],
    ['processor time to first paint (ms)', 'paintCpu'],
    ['PSS after 10 s idle (MiB)', 'idle'],
    ['PSS 10 s after a 1 MB reply (MiB)', 'reply'],
    ['dirty PSS after 10 s idle (MiB)', 'idleDirty'],
    ['dirty PSS 10 s after the reply (MiB)', 'replyDirty'],
    ...(LONG ? [[`PSS after ${LONG_MINUTES} min idle (MiB)`, 'long']] : []),
  ];
  console.log(`\nmedians of ${runs} alternating runs (noisy: shared, loaded machine)`);
  const programs = VARIANTS.map((v) => v.name);
  // Each "+archive" twin against its variant with the empty profile.
  const twins = VARIANTS.filter((v) => v.archive).map((v) => [v.name, v.name.slice(0, -8)]);
  console.log(
    `| | ${programs.join(' | ')} | chromium --app | ${programs.map((p) => p + '/chromium').join(' | ')} |` +
      twins.map(([twin, base]) => ` ${twin}/${base} |`).join(''),
  );
  console.log(`|---|${'---|'.repeat(programs.length * 2 + 1 + twins.length)}`);
  for (const [label, key] of rows) {
    const c = median(results.chromium.map((r) => r[key]));
    const of = (p) => median(results[p].map((r) => r[key]));
    const own = programs.map(of);
    console.log(
      `| ${label} | ${own.map((a) => a.toFixed(1)).join(' | ')} | ${c.toFixed(1)} | ` +
        `${own.map((a) => (a / c).toFixed(2)).join(' | ')} |` +
        twins.map(([twin, base]) => ` ${(of(twin) / of(base)).toFixed(3)} |`).join(''),
    );
  }
  for (const p of LONG ? names : []) {
    const r = results[p][0];
    if (r)
      console.log(
        `${p} growth over ${LONG_MINUTES} idle minutes (from 10 s after the reply): ` +
          `${((r.long / r.reply - 1) * 100).toFixed(1)} %`,
      );
  }
}

await main();

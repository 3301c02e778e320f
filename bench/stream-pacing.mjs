// Streamed replies drawn by WebKitGTK against Chromium, in one run on the same stand-in service:
// the shipped page's own send button, the reply streamed by the stand-in, figures read in the page.
//
//   cmake --build build --target page_stream_bench
//   node bench/stream-pacing.mjs [--only floor,floor-scroll,fast,pace,stop,many,endless,switch]
//                                [--engines chromium,webkit,shell]
//                                [--shell-builds name=dir,name=dir] [--peer /path/to/other/checkout]
//
// --shell-builds runs the "shell" engine once per build folder given (each with its own
// page_stream_bench built), as rows "shell:name" side by side in the same run: a change to the
// shell measured against the build before it.
// --peer measures another checkout's page beside each engine's row (rows "<engine>-peer"): its
// ui/ served by a second stand-in, and for "shell" its own build/bench/page_stream_bench.
//
// Engines: "chromium" (headless, the page served over http by the stand-in), "webkit" (a plain
// WebKitGTK web view loading the same page over http: the page in browser mode, fetch and the same
// stream reader), "shell" (the real window with the shipped page on its own scheme, service
// address pointing at the stand-in). The WebKitGTK runs happen under Xvfb (tests/window/
// with-display.sh) in build/bench/page_stream_bench, one program run per figure row.
//
// Scenarios:
//   fast: a 1 MB reply in 20,000 pieces over 10 s (batches every 10 ms);
//   pace: a model's real pace, 100 pieces a second for 10 s (one piece every 10 ms);
//   stop: the fast reply, Stop clicked 3 s after sending;
//   many: the shell only, 64 streams at once through the service passthrough against one alone;
//   endless: the shell only, a chat reply that never ends, written as fast as the page's
//     connection takes it: the memory (PSS) of the window's process and its web processes after
//     5, 10 and 20 s, the reply characters on screen then, and the time from the Stop click to the
//     send button being back (the run is ended after 60 s when it never comes back).
//   switch: stored sessions of 200 and of 1,000 messages (100 and 500 Markdown replies) drawn
//           again on a session switch: the switch's script time and the time to the second frame
//           after it, median and longest of 5 switches;
//   floor: the engine's own floor beside pace and fast: the same page with nothing streaming and
//          one text node in the flow changed every animation frame for 10 s; pace and fast then
//          print their frame gap p95 against this row's.
//   floor-scroll: the same, but the flow full of text, a line added to it every frame and the
//          flow scrolled to its end; pace and fast print their gap against this row's too.
//
// Figures per row: time from the click to the first reply text in the page (written in the frame
// that draws it), total time until the send button is back, frames drawn while streaming with the
// median / 95th percentile / longest gap between them, the longest main-thread stretch (a 4 ms timer
// chain runs through the turn; its longest gap less 4 ms is the longest time nothing else could run:
// script plus style, layout and paint; WebKitGTK has no long-task API), and the CPU time of the
// page's process (Chromium's renderer, WebKitGTK's web process; all its threads) per piece.
// For "stop": the time from the moment the Stop click was due to the send button being back, and
// the reply characters on screen then. No asserts: the figures are printed, peers in the same run.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/support/browser.mjs';
import { startStandin } from '../tests/standin/server.mjs';
import { openStandinPage, prosePieces } from './page-support.mjs';
import { MARKDOWN_REPLY } from '../tests/support/markdown-reply.mjs';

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
const ONLY = (args.only || 'floor,floor-scroll,fast,pace,stop,many,switch').split(',');
const SHELL_BUILDS = args['shell-builds']
  ? Object.fromEntries(args['shell-builds'].split(',').map((pair) => pair.split('=')))
  : { '': path.join(ROOT, 'build') };
const ENGINES = (args.engines || 'chromium,webkit,shell')
  .split(',')
  .flatMap((e) =>
    e === 'shell' ? Object.keys(SHELL_BUILDS).map((name) => (name ? `shell:${name}` : e)) : [e],
  );
const SHELL_ENGINES = ENGINES.filter((e) => e.startsWith('shell'));
const benchProgram = (engine) =>
  path.join(
    engine.startsWith('shell:') ? path.resolve(SHELL_BUILDS[engine.slice(6)]) : ROOT + '/build',
    'bench/page_stream_bench',
  );
const PEER = args.peer ? path.resolve(args.peer) : null;

const FAST = { pieces: 20000, bytes: 1_000_000, ms: 10000 };
const PACE = { pieces: 1000, ms: 10000 };
const MANY = { streams: 64, pieces: 2000, ms: 2000 };
const STOP_AFTER_MS = 3000;
const FLOOR_MS = 10000;
const SWITCH_SIZES = [200, 1000];
const ENDLESS_MARKS_S = [5, 10, 20];

// Writes the pieces as agent-dialect events in `batches` writes spread evenly over `ms`, on a
// schedule (a late write does not push the later ones back).
function pacedStream(pieces, ms, batches) {
  return async (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
    res.flushHeaders();
    let closed = false;
    res.on('close', () => (closed = true));
    const per = Math.ceil(pieces.length / batches);
    const start = performance.now();
    for (let b = 0; b * per < pieces.length && !closed; b++) {
      const due = start + (b * ms) / batches;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      res.write(
        pieces
          .slice(b * per, (b + 1) * per)
          .map((p) => `data: ${JSON.stringify({ delta: p })}\n\n`)
          .join(''),
      );
    }
    if (!closed) res.end(`data: ${JSON.stringify({ delta: '', done: true, model: 'PX-1' })}\n\n`);
  };
}

const fastPieces = prosePieces(FAST.pieces, Math.floor(FAST.bytes / FAST.pieces));
const pacePieces = prosePieces(PACE.pieces, 40);
const manyPieces = prosePieces(MANY.pieces, 50);
// Writes prose events for as long as the client stays, as fast as its connection takes them.
function endlessStream(req, res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
  const event = `data: ${JSON.stringify({ delta: prosePieces(1, 2000)[0] })}\n\n`;
  let closed = false;
  res.on('close', () => (closed = true));
  const write = () => {
    while (!closed && res.write(event)) {
      // until the connection's buffer is full
    }
    if (!closed) res.once('drain', write);
  };
  write();
}

const SCENARIO_STREAMS = {
  fast: pacedStream(fastPieces, FAST.ms, FAST.ms / 10),
  stop: pacedStream(fastPieces, FAST.ms, FAST.ms / 10),
  pace: pacedStream(pacePieces, PACE.ms, PACE.pieces),
  endless: endlessStream,
};

// The chat route answers by the user's message, which names the scenario.
function chatRoute(req, res, body) {
  const last = Array.isArray(body?.messages) ? body.messages.at(-1)?.content : '';
  const stream = SCENARIO_STREAMS[last];
  if (!stream) return res.writeHead(404).end();
  return stream(req, res);
}

// Runs in the page: one turn through the send button, with a frame recorder and a 4 ms timer
// chain going, and optionally a Stop click `stopAfterMs` after sending.
async function measureTurn({ message, stopAfterMs }) {
  const frames = [];
  const beats = [];
  let running = true;
  const tick = () => {
    frames.push(performance.now());
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const beat = () => {
    beats.push(performance.now());
    if (running) setTimeout(beat, 4);
  };
  setTimeout(beat, 4);
  const box = document.getElementById('chat-box');
  const button = document.getElementById('send-btn');
  const shown = () => {
    const span = box.querySelector('.assistant-wrap:last-child .stream-text');
    return span ? span.textContent.length : 0;
  };
  let first = 0;
  const firstText = new MutationObserver(() => {
    if (!first && shown() > 0) first = performance.now();
  });
  firstText.observe(box, { childList: true, subtree: true, characterData: true });
  await new Promise((r) => requestAnimationFrame(r));
  const t0 = performance.now();
  const done = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (button.textContent !== '发送') return;
      watch.disconnect();
      resolve(performance.now());
    });
    watch.observe(button, { childList: true, characterData: true, subtree: true });
  });
  document.getElementById('message-input').value = message;
  button.click();
  let stopDue = 0;
  if (stopAfterMs) {
    stopDue = t0 + stopAfterMs;
    setTimeout(() => button.click(), stopAfterMs);
  }
  const t1 = await done;
  running = false;
  firstText.disconnect();
  const gapsWithin = (list, from, to) => {
    const inside = list.filter((t) => t >= from && t <= to);
    return inside.slice(1).map((t, i) => t - inside[i]);
  };
  const pick = (list, p) => {
    if (!list.length) return 0;
    const sorted = [...list].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  };
  const frameGaps = gapsWithin(frames, first || t0, t1);
  const beatGaps = gapsWithin(beats, t0, t1);
  return {
    firstMs: first ? first - t0 : null,
    totalMs: t1 - t0,
    stopMs: stopDue ? t1 - stopDue : null,
    chars: shown(),
    frames: frameGaps.length + 1,
    gapMedian: pick(frameGaps, 50),
    gapP95: pick(frameGaps, 95),
    gapMax: pick(frameGaps, 100),
    longestTask: Math.max(0, pick(beatGaps, 100) - 4),
  };
}

// Runs in the page: nothing streams; one text node at the end of the flow changes every animation
// frame for `ms`. The same figures as a turn's, so the row sits in the same table. With `scroll`,
// the flow is first filled with lines of text, and each frame adds a line to them and scrolls the
// flow to its end: what any reply growing at the bottom of a full flow costs this engine.
async function measureFloor({ ms, scroll = false }) {
  const box = document.getElementById('chat-box');
  const row = box.appendChild(document.createElement('div'));
  row.style.whiteSpace = 'pre-wrap';
  const line = '这是一行用来填满对话区域的文字，the flow holds text like a streamed reply. ';
  const text = row.appendChild(document.createTextNode(scroll ? `${line}\n`.repeat(80) : ''));
  const frames = [];
  const beats = [];
  let running = true;
  const beat = () => {
    beats.push(performance.now());
    if (running) setTimeout(beat, 4);
  };
  setTimeout(beat, 4);
  const t0 = performance.now();
  await new Promise((resolve) => {
    const tick = () => {
      frames.push(performance.now());
      if (!scroll) text.data = `第 ${frames.length} 帧`;
      else {
        text.appendData(`第 ${frames.length} 帧 ${line}\n`);
        box.scrollTop = box.scrollHeight;
      }
      if (performance.now() - t0 < ms) requestAnimationFrame(tick);
      else resolve();
    };
    requestAnimationFrame(tick);
  });
  running = false;
  row.remove();
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const beatGaps = beats.slice(1).map((t, i) => t - beats[i]);
  const pick = (list, p) => {
    const sorted = [...list].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] ?? 0;
  };
  return {
    firstMs: null,
    totalMs: performance.now() - t0,
    stopMs: null,
    chars: 0,
    frames: frames.length,
    gapMedian: pick(gaps, 50),
    gapP95: pick(gaps, 95),
    gapMax: pick(gaps, 100),
    longestTask: Math.max(0, pick(beatGaps, 100) - 4),
  };
}

// Runs in the shell's page: `count` streams at once through the service passthrough, each read
// to its end; the wall time and the bytes each one got.
async function manyStreams({ url, count }) {
  const one = async () => {
    const resp = await fetch(window.__PELLIX__.passthrough(url), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    const reader = resp.body.getReader();
    let bytes = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return bytes;
      bytes += value.length;
    }
  };
  const t0 = performance.now();
  const sizes = await Promise.all(Array.from({ length: count }, one));
  return { wallMs: performance.now() - t0, sizes };
}

// Runs in the shell's page: a turn whose reply never ends; marks when the reply shows its first
// text, then Stop after `seconds`.
async function endlessTurn({ seconds }) {
  const box = document.getElementById('chat-box');
  const button = document.getElementById('send-btn');
  const shown = () => {
    const span = box.querySelector('.assistant-wrap:last-child .stream-text');
    return span ? span.textContent.length : 0;
  };
  document.getElementById('message-input').value = 'endless';
  button.click();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const chars = shown();
  const clicked = performance.now();
  button.click();
  await new Promise((resolve) => {
    const check = () => (button.textContent === '发送' ? resolve() : setTimeout(check, 10));
    check();
  });
  return { chars, stopMs: performance.now() - clicked };
}

// Proportional set size of a process, from /proc, in MiB (0 once it has ended).
function pssMib(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(rollup.match(/^Pss:\s+(\d+)/m)[1]) / 1024;
  } catch {
    return 0;
  }
}

// The bench program and the web view's processes below `ancestor`.
function appPids(ancestor) {
  return descendants(ancestor).filter((pid) => {
    try {
      const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      return name.startsWith('page_stream_ben') || name.startsWith('WebKit');
    } catch {
      return false;
    }
  });
}

// Runs in the page: a session of `count` messages (every second one `reply`) opened beside a
// short one, then five switches from the short one to the long one through the page's own
// session store; each switch's script time and the time to the second animation frame after it
// (its style, layout and paint done).
async function measureSwitch({ count, reply }) {
  const store = await import('/workspace/sessions.js');
  const messages = Array.from({ length: count }, (_, i) =>
    i % 2 ? { role: 'assistant', content: reply } : { role: 'user', content: `第 ${i} 问` },
  );
  const at = new Date().toISOString();
  const session = (id, list) => ({ id, title: id, createdAt: at, updatedAt: at, messages: list });
  localStorage.setItem(
    'pellix.sessions.v1',
    JSON.stringify([session('short', messages.slice(0, 1))]),
  );
  store.loadSessions();
  // Opened as a conversation from the archive or a search is: page storage keeps at most 200
  // messages of a session, an opened one keeps what it was opened with.
  await store.openListedSession('long', { last: count, record: session('long', messages) });
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const script = [];
  const painted = [];
  for (let i = 0; i < 5; i++) {
    store.switchSession('short');
    await frame();
    await frame();
    const t0 = performance.now();
    store.switchSession('long');
    script.push(performance.now() - t0);
    await frame();
    await frame();
    painted.push(performance.now() - t0);
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  return {
    scriptMs: median(script),
    paintedMs: median(painted),
    paintedMax: Math.max(...painted),
    bubbles: document.querySelectorAll('#chat-box .bubble').length,
  };
}

// CPU time (user and system) of processes, from /proc, in milliseconds.
const TICK_MS = 10;
function cpuMs(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += (Number(fields[11]) + Number(fields[12])) * TICK_MS;
    } catch {
      // the process has ended
    }
  }
  return total;
}

// Every process below `ancestor`.
function descendants(ancestor) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // gone
    }
  }
  const all = [];
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      all.push(c);
      walk(c);
    }
  };
  walk(ancestor);
  return all;
}

// Chromium's renderer processes: descendants of this program with --type=renderer.
function rendererPids(ancestor) {
  return descendants(ancestor).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
    } catch {
      return false;
    }
  });
}

async function chromiumRun(browser, standin, fn, arg) {
  const { context, page } = await openStandinPage(browser, standin);
  await page.waitForFunction(() => document.getElementById('model-select')?.options.length > 0);
  await page.waitForLoadState('networkidle');
  const renderers = rendererPids(process.pid);
  const before = cpuMs(renderers);
  const value = await page.evaluate(fn, arg);
  const cpu = cpuMs(renderers) - before;
  await context.close();
  return { value, cpuMs: cpu };
}

// One run of the WebKitGTK bench program: a fresh display, window and web process. `watch`, when
// given, is called with the program's process id once it runs, and may end the run (`end()`).
async function webkitRun(program, kind, address, fn, arg, watch) {
  const dir = mkdtempSync(path.join(tmpdir(), 'stream-pacing-'));
  const script = path.join(dir, 'script.js');
  writeFileSync(script, `return await (${fn})(${JSON.stringify(arg)});`);
  try {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(WITH_DISPLAY, [program, kind, address, '--script', script], {
        detached: true,
      });
      let text = '';
      let errors = '';
      const stopWatching = watch?.(child.pid, () => process.kill(-child.pid, 'SIGTERM'));
      child.stdout.on('data', (d) => (text += d));
      child.stderr.on('data', (d) => (errors += d));
      child.on('error', reject);
      child.on('close', (code) => {
        stopWatching?.();
        if (code === 0) resolve(text);
        else reject(new Error(`bench program: ${errors.match(/script failed: .*/)?.[0] ?? code}`));
      });
    });
    const line = out.split('\n').find((l) => l.startsWith('RESULT '));
    const result = JSON.parse(line.slice('RESULT '.length));
    return { value: result.value, cpuMs: result.webProcessCpuMs };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A row's engine: "chromium", "webkit", "shell" or "shell:<build>", with "-peer" for the peer's page.
function engineRun(engine, ctx, fn, arg) {
  const peer = engine.endsWith('-peer');
  const base = peer ? engine.slice(0, -'-peer'.length) : engine;
  const standin = peer ? ctx.peerStandin : ctx.standin;
  if (base === 'chromium') return chromiumRun(ctx.browser, standin, fn, arg);
  if (base === 'webkit') {
    return webkitRun(benchProgram(base), '--page', `${standin.base}/index.html`, fn, arg);
  }
  // The shell serves the page embedded in its own build: the peer's is the peer's build.
  const program = peer ? path.join(PEER, 'build/bench/page_stream_bench') : benchProgram(base);
  return webkitRun(program, '--shell', ctx.standin.base, fn, arg);
}

// Each engine, followed by its peer when one is given.
const RUN_ENGINES = ENGINES.flatMap((e) => (PEER ? [e, `${e}-peer`] : [e]));

const num = (v, width = 8, digits = 0) =>
  (v === null || v === undefined ? '—' : v.toFixed(digits)).padStart(width);

function turnHeader() {
  console.log(
    `${'engine'.padEnd(14)}${'first'.padStart(8)}${'total'.padStart(8)}${'frames'.padStart(8)}` +
      `${'gap med'.padStart(8)}${'gap p95'.padStart(8)}${'gap max'.padStart(8)}` +
      `${'longest'.padStart(8)}${'cpu/pc'.padStart(8)}${'stop'.padStart(8)}   chars`,
  );
}

function turnRow(engine, r, pieces) {
  const v = r.value;
  console.log(
    `${engine.padEnd(14)}${num(v.firstMs)}${num(v.totalMs)}${num(v.frames)}${num(v.gapMedian)}` +
      `${num(v.gapP95)}${num(v.gapMax)}${num(v.longestTask)}${num(r.cpuMs / pieces, 8, 3)}` +
      `${num(v.stopMs)}   ${v.chars}`,
  );
}

async function turnScenario(ctx, name, title, pieces, arg, measure = measureTurn) {
  console.log(`\n${title}`);
  turnHeader();
  const rows = {};
  if (name === 'floor') ctx.floor = rows;
  if (name === 'floor-scroll') ctx.scrollFloor = rows;
  for (const engine of RUN_ENGINES) {
    try {
      rows[engine] = await engineRun(engine, ctx, measure, arg);
      turnRow(engine, rows[engine], pieces);
    } catch (err) {
      console.log(`${engine.padEnd(14)}failed: ${err.message.split('\n')[0]}`);
    }
  }
  for (const engine of ENGINES) {
    const v = rows[engine]?.value;
    const p = rows[`${engine}-peer`]?.value;
    if (!v || !p || name === 'stop') continue;
    console.log(
      `${engine}/peer: total ${(v.totalMs / p.totalMs).toFixed(2)}×, ` +
        `cpu/piece ${(rows[engine].cpuMs / rows[`${engine}-peer`].cpuMs).toFixed(2)}×, ` +
        `longest gap ${v.gapMax.toFixed(0)} ms against ${p.gapMax.toFixed(0)} ms, ` +
        `longest stretch ${v.longestTask.toFixed(0)} ms against ${p.longestTask.toFixed(0)} ms`,
    );
  }
  const floors = [
    ['floor', ctx.floor, ' (goal ≤ 1.5)'],
    ['floor-scroll', ctx.scrollFloor, ''],
  ];
  for (const engine of RUN_ENGINES) {
    const v = rows[engine]?.value;
    if (!v || (name !== 'pace' && name !== 'fast')) continue;
    for (const [label, floorRows, goal] of floors) {
      const floor = floorRows?.[engine]?.value;
      if (!floor) continue;
      console.log(
        `${engine}/${label}: gap p95 ${(v.gapP95 / floor.gapP95).toFixed(2)}×${goal}, ` +
          `${v.gapP95.toFixed(0)} ms against ${floor.gapP95.toFixed(0)} ms`,
      );
    }
  }
  const peer = rows.chromium?.value;
  if (name === 'floor' || name === 'floor-scroll') return;
  for (const engine of ENGINES.filter((e) => e !== 'chromium')) {
    const v = rows[engine]?.value;
    if (!peer || !v || name === 'stop') continue;
    console.log(
      `${engine}/chromium: first ${(v.firstMs / peer.firstMs).toFixed(2)}× (goal ≤ 1.2), ` +
        `total ${(v.totalMs / peer.totalMs).toFixed(2)}× (goal ≤ 1.3), ` +
        `gap p95 ${v.gapP95.toFixed(0)} ms (goal ≤ 50), longest gap ${v.gapMax.toFixed(0)} ms`,
    );
  }
}

async function manyScenario(ctx) {
  console.log(
    `\n${MANY.streams} streams at once through the shell's passthrough, each ${MANY.pieces} pieces over ${MANY.ms} ms`,
  );
  const url = `${ctx.standin.base}/bench/stream`;
  const expected = manyPieces.reduce(
    (n, p) => n + Buffer.byteLength(`data: ${JSON.stringify({ delta: p })}\n\n`),
    Buffer.byteLength(`data: ${JSON.stringify({ delta: '', done: true, model: 'PX-1' })}\n\n`),
  );
  for (const engine of SHELL_ENGINES) {
    for (const count of [1, MANY.streams]) {
      const label = `${engine.padEnd(14)}${String(count).padStart(3)} stream(s)`;
      try {
        const { value } = await engineRun(engine, ctx, manyStreams, { url, count });
        const complete = value.sizes.filter((s) => s === expected).length;
        console.log(`${label}: wall ${value.wallMs.toFixed(0)} ms, ${complete}/${count} complete`);
      } catch (err) {
        console.log(`${label}: failed: ${err.message.split('\n')[0]}`);
      }
    }
  }
}

async function endlessScenario(ctx) {
  const seconds = ENDLESS_MARKS_S.at(-1);
  console.log(
    `\nendless: a chat reply that never ends; memory (PSS of the window's process and its web processes, MiB) after ${ENDLESS_MARKS_S.join(', ')} s, then Stop`,
  );
  for (const engine of SHELL_ENGINES) {
    const samples = [];
    let baseline = 0;
    // Sampled from the moment the page's chat request reaches the stand-in.
    const watch = (pid, end) => {
      const requestsBefore = ctx.standin.requests.length;
      let sentAt = 0;
      let last = 0;
      const tick = setInterval(() => {
        const now = performance.now();
        if (!sentAt) {
          const sent = ctx.standin.requests
            .slice(requestsBefore)
            .some((r) => r.method === 'POST' && r.path === '/api/chat');
          if (!sent) {
            last = sum(appPids(pid).map(pssMib));
            return;
          }
          sentAt = now;
          baseline = last;
        }
        const due = ENDLESS_MARKS_S[samples.length];
        if (due !== undefined && now - sentAt >= due * 1000) {
          samples.push(sum(appPids(pid).map(pssMib)));
        }
        if (now - sentAt > (seconds + 60) * 1000) end();
      }, 250);
      return () => clearInterval(tick);
    };
    const label = engine.padEnd(14);
    try {
      const { value } = await webkitRun(
        benchProgram(engine),
        '--shell',
        ctx.standin.base,
        endlessTurn,
        { seconds },
        watch,
      );
      console.log(
        `${label}idle ${baseline.toFixed(0)}, then ${samples.map((m) => m.toFixed(0)).join(' / ')}; ` +
          `${value.chars} characters shown; Stop answered after ${value.stopMs.toFixed(0)} ms`,
      );
    } catch (err) {
      console.log(
        `${label}idle ${baseline.toFixed(0)}, then ${samples.map((m) => m.toFixed(0)).join(' / ')}; ` +
          `Stop did not answer within 60 s (${err.message.split('\n')[0]})`,
      );
    }
  }
}

async function switchScenario(ctx, count) {
  console.log(`\nswitch: a stored session of ${count} messages drawn again on a session switch`);
  console.log(
    `${'engine'.padEnd(14)}${'script'.padStart(8)}${'painted'.padStart(9)}${'max'.padStart(8)}   bubbles`,
  );
  const rows = {};
  for (const engine of RUN_ENGINES) {
    try {
      const { value: v } = await engineRun(engine, ctx, measureSwitch, {
        count,
        reply: MARKDOWN_REPLY,
      });
      rows[engine] = v;
      console.log(
        `${engine.padEnd(14)}${num(v.scriptMs, 8, 1)}${num(v.paintedMs, 9, 1)}${num(v.paintedMax, 8, 1)}   ${v.bubbles}`,
      );
    } catch (err) {
      console.log(`${engine.padEnd(14)}failed: ${err.message.split('\n')[0]}`);
    }
  }
  for (const engine of ENGINES) {
    const v = rows[engine];
    const p = rows[`${engine}-peer`];
    if (!v || !p) continue;
    console.log(
      `${engine}/peer: script ${(v.scriptMs / p.scriptMs).toFixed(2)}×, ` +
        `second frame ${(v.paintedMs / p.paintedMs).toFixed(2)}× (goal ≤ 0.4, and ≤ 100 ms in the app)`,
    );
  }
}

const sum = (list) => list.reduce((a, b) => a + b, 0);

async function main() {
  const routes = {
    'POST /api/chat': chatRoute,
    'POST /bench/stream': pacedStream(manyPieces, MANY.ms, MANY.ms / 10),
  };
  const standin = await startStandin({ routes });
  const browser = ENGINES.includes('chromium') ? await launchBrowser() : null;
  const peerStandin = PEER ? await startStandin({ routes, uiDir: path.join(PEER, 'ui') }) : null;
  const ctx = { standin, browser, peerStandin };
  try {
    if (ONLY.includes('floor'))
      await turnScenario(
        ctx,
        'floor',
        `floor: nothing streams, one text node changed every frame for ${FLOOR_MS} ms`,
        PACE.pieces,
        { ms: FLOOR_MS },
        measureFloor,
      );
    if (ONLY.includes('floor-scroll'))
      await turnScenario(
        ctx,
        'floor-scroll',
        `floor-scroll: nothing streams, a line added to a full flow and scrolled into view every frame for ${FLOOR_MS} ms`,
        PACE.pieces,
        { ms: FLOOR_MS, scroll: true },
        measureFloor,
      );
    if (ONLY.includes('fast'))
      await turnScenario(
        ctx,
        'fast',
        `fast: ${FAST.pieces} pieces, ${FAST.bytes} characters over ${FAST.ms} ms`,
        FAST.pieces,
        { message: 'fast' },
      );
    if (ONLY.includes('pace'))
      await turnScenario(
        ctx,
        'pace',
        `pace: ${PACE.pieces} pieces, one every ${PACE.ms / PACE.pieces} ms`,
        PACE.pieces,
        { message: 'pace' },
      );
    if (ONLY.includes('stop'))
      await turnScenario(
        ctx,
        'stop',
        `stop: the fast reply, Stop clicked ${STOP_AFTER_MS} ms after sending`,
        FAST.pieces,
        { message: 'stop', stopAfterMs: STOP_AFTER_MS },
      );
    if (ONLY.includes('many') && SHELL_ENGINES.length) await manyScenario(ctx);
    if (ONLY.includes('endless') && SHELL_ENGINES.length) await endlessScenario(ctx);
    if (ONLY.includes('switch')) for (const count of SWITCH_SIZES) await switchScenario(ctx, count);
  } finally {
    await browser?.close();
    await standin.close();
    await peerStandin?.close();
  }
}

await main();

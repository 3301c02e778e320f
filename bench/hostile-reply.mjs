// Replies that try to take the window, in chromium and in the real app window, on the same
// stand-in service in one run: what the page's main thread goes through while they stream, and
// how fast Stop answers in the middle of them.
//
// Goal: a 5 MiB single-line reply streams in the app with Stop answering within 200 ms.
//
//   cmake --build build --target page_stream_bench
//   node bench/hostile-reply.mjs [--runs 3] [--only line1m,line5m,flood] [--piece 1024]
//                                [--limit 60] [--columns chromium,chromium-old,app,app-old]
//                                [--peer /path/to/other/checkout]
//
// Cases, each written by the stand-in as agent-dialect events of --piece characters, as fast as
// the page's connection takes them (loopback speed):
//   line1m: one line of 1 MiB (base64-like characters, no line break at all);
//   line5m: the same, 5 MiB;
//   flood:  about 3 MB of short Markdown blocks (headings, paragraphs, short lists), some 60,000.
//
// Columns: "chromium" (this checkout's page, served over http by the stand-in, headless chromium),
// "chromium-old" (the --peer checkout's ui/ served by a second stand-in), "app" (the real window
// of this build with the shipped page on its own scheme, under Xvfb through
// build/bench/page_stream_bench), "app-old" (the peer's own build/bench/page_stream_bench, only
// when the peer has one built: the window embeds its page at build time, so the peer's page in
// the app needs the peer's build).
//
// Figures, medians of --runs runs each:
//   stretch: the longest main-thread stretch of a whole turn, from the click on 发送 to the second
//     frame after the send button reads 发送 again (the ended reply drawn): a 4 ms timer chain runs
//     through the turn and its longest gap less 4 ms is the longest time nothing else could run
//     (script plus style, layout and paint; WebKitGTK has no long-task API). A turn that has not
//     ended after --limit seconds is stopped there, and its figure is marked ">" (a lower bound).
//   stop: a second turn, Stop clicked (the send button, reading 停止) once half the reply's
//     characters have reached the page's stream reader: the time from that moment to the turn
//     ended (the button reads 发送 and the composer is open again).
// Also printed per column: the longest gap between animation frames and the whole turn's time.
// No asserts: the figures are printed, the peer in the same run.
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/support/browser.mjs';
import { startStandin } from '../tests/standin/server.mjs';
import { openStandinPage } from './page-support.mjs';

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
const RUNS = Number(args.runs || 3);
const ONLY = (args.only || 'line1m,line5m,flood').split(',');
const PIECE = Number(args.piece || 1024);
const LIMIT_MS = Number(args.limit || 60) * 1000;
const PEER = args.peer ? path.resolve(args.peer) : null;
const APP_PROGRAM = path.join(ROOT, 'build/bench/page_stream_bench');
const PEER_APP_PROGRAM = PEER ? path.join(PEER, 'build/bench/page_stream_bench') : null;
const COLUMNS = (args.columns || 'chromium,chromium-old,app,app-old').split(',').filter((c) => {
  if (c.endsWith('-old') && !PEER) return false;
  if (c === 'app' && !existsSync(APP_PROGRAM)) {
    console.log(`no ${APP_PROGRAM}: build it with cmake --build build --target page_stream_bench`);
    return false;
  }
  if (c === 'app-old' && !existsSync(PEER_APP_PROGRAM)) {
    console.log(`app-old left out: the peer has no ${PEER_APP_PROGRAM} of its own`);
    return false;
  }
  return true;
});

const MIB = 1024 * 1024;

// Characters of base64 from a fixed seed: one unbroken run, nothing a line breaker may break at.
function base64Line(chars) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  let seed = 11;
  const out = new Array(chars);
  for (let i = 0; i < chars; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    out[i] = alphabet[seed >> 25];
  }
  return out.join('');
}

// Short Markdown blocks, a blank line apart: a heading, a paragraph, a list of three, a paragraph.
function blockFlood(bytes) {
  const groups = [];
  let size = 0;
  for (let n = 0; size < bytes; n++) {
    const group =
      `## 第 ${n} 节\n\n` +
      `段落 ${n}: pellix agent stream reply tool.\n\n` +
      `- 项目 ${n}.1\n- 项目 ${n}.2 **要点**\n- 项目 ${n}.3 \`code\`\n\n` +
      `结语 ${n}, 见上。\n\n`;
    groups.push(group);
    size += group.length;
  }
  return groups.join('');
}

const REPLIES = {
  line1m: { title: 'one line of 1 MiB', text: () => base64Line(MIB) },
  line5m: { title: 'one line of 5 MiB', text: () => base64Line(5 * MIB) },
  flood: { title: 'a flood of short Markdown blocks, ~3 MB', text: () => blockFlood(3_000_000) },
};

// The reply's events, written as fast as the client's connection takes them.
function loopbackStream(events) {
  return (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
    res.flushHeaders();
    let closed = false;
    let at = 0;
    res.on('close', () => (closed = true));
    const write = () => {
      while (!closed && at < events.length) {
        if (!res.write(events[at++])) return void res.once('drain', write);
      }
      if (!closed) res.end(`data: ${JSON.stringify({ delta: '', done: true, model: 'PX-1' })}\n\n`);
    };
    write();
  };
}

const streams = {};
const sizes = {};
for (const name of ONLY) {
  const text = REPLIES[name].text();
  sizes[name] = text.length;
  const events = [];
  for (let at = 0; at < text.length; at += PIECE)
    events.push(`data: ${JSON.stringify({ delta: text.slice(at, at + PIECE) })}\n\n`);
  streams[name] = loopbackStream(events);
}

// The chat route answers by the user's message, which names the case.
function chatRoute(req, res, body) {
  const last = Array.isArray(body?.messages) ? body.messages.at(-1)?.content : '';
  const stream = streams[last];
  if (!stream) return res.writeHead(404).end();
  return stream(req, res);
}

// Runs in the page: one turn through the send button with a frame recorder and a 4 ms timer chain
// going. With `stopAt`, Stop is clicked once that many reply characters have reached the stream
// reader (counted from the events it parses); a turn still running after `limitMs` is stopped.
async function hostileTurn({ message, stopAt, limitMs }) {
  const button = document.getElementById('send-btn');
  const input = document.getElementById('message-input');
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

  let received = 0;
  let stopDue = 0;
  const parse = JSON.parse;
  JSON.parse = function (...a) {
    const value = parse.apply(this, a);
    if (typeof value?.delta === 'string') {
      received += value.delta.length;
      if (stopAt && !stopDue && received >= stopAt) {
        stopDue = performance.now();
        setTimeout(() => button.click(), 0);
      }
    }
    return value;
  };

  const ended = () => button.textContent === '发送' && !input.disabled;
  await new Promise((r) => requestAnimationFrame(r));
  const t0 = performance.now();
  let limited = false;
  const done = new Promise((resolve) => {
    const check = () => {
      if (!ended()) return;
      watch.disconnect();
      clearTimeout(limit);
      resolve(performance.now());
    };
    const watch = new MutationObserver(check);
    watch.observe(button, { childList: true, characterData: true, subtree: true });
    watch.observe(input, { attributes: true, attributeFilter: ['disabled'] });
    const limit = setTimeout(() => {
      limited = true;
      button.click();
    }, limitMs);
  });
  input.value = message;
  button.click();
  const t1 = await done;
  JSON.parse = parse;
  await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => setTimeout(r, 8));
  const t2 = performance.now();
  running = false;
  const gapsWithin = (list, from, to) => {
    const inside = list.filter((t) => t >= from && t <= to);
    return inside.slice(1).map((t, i) => t - inside[i]);
  };
  const frameGaps = gapsWithin(frames, t0, t2);
  const beatGaps = gapsWithin(beats, t0, t2);
  return {
    totalMs: t1 - t0,
    stopMs: stopDue ? t1 - stopDue : null,
    stopReachedAtMs: stopDue ? stopDue - t0 : null,
    received,
    limited,
    frameGapMax: Math.max(0, ...frameGaps),
    stretch: Math.max(0, Math.max(0, ...beatGaps) - 4),
  };
}

async function chromiumRun(browser, standin, fn, arg) {
  const { context, page } = await openStandinPage(browser, standin);
  try {
    await page.waitForFunction(() => document.getElementById('model-select')?.options.length > 0);
    await page.waitForLoadState('networkidle');
    return await page.evaluate(fn, arg);
  } finally {
    await context.close();
  }
}

// One run of the window's bench program: a fresh display, window and web process.
async function appRun(program, base, fn, arg) {
  const dir = mkdtempSync(path.join(tmpdir(), 'hostile-reply-'));
  const script = path.join(dir, 'script.js');
  writeFileSync(script, `return await (${fn})(${JSON.stringify(arg)});`);
  try {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(WITH_DISPLAY, [program, '--shell', base, '--script', script]);
      let text = '';
      let errors = '';
      child.stdout.on('data', (d) => (text += d));
      child.stderr.on('data', (d) => (errors += d));
      child.on('error', reject);
      child.on('close', (code) => {
        if (code === 0) resolve(text);
        else reject(new Error(`bench program: ${errors.match(/script failed: .*/)?.[0] ?? code}`));
      });
    });
    const line = out.split('\n').find((l) => l.startsWith('RESULT '));
    return JSON.parse(line.slice('RESULT '.length)).value;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each run starts from an empty service: a page stores its finished turn with the service, and
// would otherwise open the next run on the huge session of the one before.
function columnRun(column, ctx, arg) {
  ctx.standin.reset();
  ctx.peerStandin?.reset();
  if (column === 'chromium') return chromiumRun(ctx.browser, ctx.standin, hostileTurn, arg);
  if (column === 'chromium-old') return chromiumRun(ctx.browser, ctx.peerStandin, hostileTurn, arg);
  // The window talks to the stand-in of this checkout; its page is the one built into it.
  const program = column === 'app' ? APP_PROGRAM : PEER_APP_PROGRAM;
  return appRun(program, ctx.standin.base, hostileTurn, arg);
}

const median = (list) => {
  if (!list.length) return null;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};

async function main() {
  const routes = { 'POST /api/chat': chatRoute };
  const standin = await startStandin({ routes });
  const peerStandin = PEER ? await startStandin({ routes, uiDir: path.join(PEER, 'ui') }) : null;
  const browser = COLUMNS.some((c) => c.startsWith('chromium')) ? await launchBrowser() : null;
  const ctx = { standin, peerStandin, browser };
  // results[case][column] = { full: [...], stop: [...] }
  const results = {};
  const log = (s) => process.stderr.write(s + '\n');
  try {
    console.log(
      `cases: ${ONLY.map((n) => `${n} = ${REPLIES[n].title} (${sizes[n]} characters)`).join('; ')}`,
    );
    console.log(
      `pieces of ${PIECE} characters at loopback speed; ${RUNS} run(s) each, medians; peer: ${PEER ?? 'none'}`,
    );
    // Runs go round the columns, so a slow spell of the machine falls on all of them.
    for (let run = 0; run < RUNS; run++) {
      for (const name of ONLY) {
        for (const column of COLUMNS) {
          const slot = ((results[name] ??= {})[column] ??= { full: [], stop: [], errors: [] });
          for (const kind of ['full', 'stop']) {
            const arg = {
              message: name,
              stopAt: kind === 'stop' ? Math.floor(sizes[name] / 2) : 0,
              limitMs: LIMIT_MS,
            };
            try {
              const r = await columnRun(column, ctx, arg);
              slot[kind].push(r);
              log(
                `run ${run + 1} ${name} ${column} ${kind}: stretch ${r.stretch.toFixed(0)} ms, ` +
                  `frame gap ${r.frameGapMax.toFixed(0)} ms, turn ${r.totalMs.toFixed(0)} ms` +
                  (r.stopMs !== null
                    ? `, stop at ${r.stopReachedAtMs.toFixed(0)} ms answered in ${r.stopMs.toFixed(0)} ms`
                    : '') +
                  (r.limited ? ' (stopped at the limit)' : ''),
              );
            } catch (err) {
              slot.errors.push(`${kind}: ${err.message.split('\n')[0]}`);
              log(`run ${run + 1} ${name} ${column} ${kind}: failed: ${err.message}`);
            }
          }
        }
      }
    }
  } finally {
    await browser?.close();
    await standin.close();
    await peerStandin?.close();
  }

  const cell = (list, pick, width) => {
    const values = list.map(pick).filter((v) => v !== null && v !== undefined);
    if (!values.length) return '—'.padStart(width);
    const lower = list.some((r) => r.limited) ? '>' : '';
    return `${lower}${median(values).toFixed(0)}`.padStart(width);
  };
  const W = 16;
  console.log('');
  console.log(
    `${'case'.padEnd(8)}${COLUMNS.map((c) => `${c}: stretch`.padStart(W + 6) + 'stop'.padStart(8)).join('')}`,
  );
  for (const name of ONLY) {
    let line = name.padEnd(8);
    for (const column of COLUMNS) {
      const slot = results[name]?.[column];
      line +=
        cell(slot?.full ?? [], (r) => r.stretch, W + 6) +
        cell(slot?.stop ?? [], (r) => r.stopMs, 8);
    }
    console.log(line);
  }
  console.log(
    '(ms, medians; stretch: longest main-thread stretch of a whole turn; stop: Stop → ended)',
  );
  console.log('');
  console.log('per column, medians: longest frame gap of the whole turn / whole turn / Stop turn');
  for (const name of ONLY) {
    for (const column of COLUMNS) {
      const slot = results[name]?.[column];
      if (!slot) continue;
      const m = (list, pick) => {
        const v = median(list.map(pick).filter((x) => x !== null));
        return v === null ? '—' : v.toFixed(0);
      };
      console.log(
        `${name.padEnd(8)}${column.padEnd(14)}frame gap ${m(slot.full, (r) => r.frameGapMax)} ms, ` +
          `turn ${m(slot.full, (r) => r.totalMs)} ms${slot.full.some((r) => r.limited) ? ' (stopped at the limit)' : ''}; ` +
          `Stop turn: stretch ${m(slot.stop, (r) => r.stretch)} ms, Stop due at ${m(slot.stop, (r) => r.stopReachedAtMs)} ms` +
          (slot.errors.length ? `; failed: ${slot.errors.join(', ')}` : ''),
      );
    }
  }
  const app5 = results.line5m?.app?.stop;
  if (app5?.length) {
    const v = median(app5.map((r) => r.stopMs));
    console.log(
      `\ngoal: Stop within 200 ms of a 5 MiB single-line reply in the app: ${v.toFixed(0)} ms (${v <= 200 ? 'met' : 'NOT met'})`,
    );
  }
  for (const name of ONLY) {
    const n = results[name]?.chromium;
    const o = results[name]?.['chromium-old'];
    if (!n || !o) continue;
    const ratio = (pick, a, b) => {
      const x = median(a.map(pick).filter((v) => v !== null));
      const y = median(b.map(pick).filter((v) => v !== null));
      // The old page's figure is a lower bound where one of its turns was stopped at the limit.
      const bound = b.some((r) => r.limited) ? '≥ ' : '';
      return x === null || y === null || !x ? '—' : `${bound}${(y / x).toFixed(1)}×`;
    };
    console.log(
      `${name}: chromium old / new: stretch ${ratio((r) => r.stretch, n.full, o.full)}, ` +
        `stop ${ratio((r) => r.stopMs, n.stop, o.stop)}, turn ${ratio((r) => r.totalMs, n.full, o.full)}`,
    );
  }
}

await main();

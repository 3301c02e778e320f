// Long replies in the message flow, in chromium: a reply of about 1 MB streamed by the stand-in
// service in 20,000 pieces. Measures the page's real send path (text written into a small tail
// block, DOM writes and the scroll once per animation frame) against the naive way (the whole
// reply text set into the bubble and the flow scrolled after every piece) in the same run.
//
//   node bench/long-reply.mjs [--pieces 20000] [--bytes 1000000] [--ms 10000] [--naive-budget 60]
//                             [--code-share 0.2] [--formulas 200] [--peer /path/to/other/checkout]
//                             [--runs 1]
//
// --code-share and --formulas mix labelled code blocks (that share of the text) and formulas
// (that many, inline and as blocks) into the prose, so the page colours and typesets as it draws;
// its highlighter and TeX renderer load during the turn, as for a first reply that needs them.
//
// --peer also runs the page's send path of another checkout (its ui/, served the same way), e.g.
// the commit before a change: `git archive <commit> | tar -x -C /tmp/old`. --runs runs the page's
// send path (and the peer's, alternating with it) that many times and gives the medians: on a
// busy machine one run of each differs by more than the change being measured.
//
// Figures per run: main-thread time of the turn (CPU time of the renderer main thread's tasks),
// the longest task (CPU time), the 95th-percentile frame time (time between animation frames), and for the real
// path the largest lag of the text on screen behind the text received, in animation frames.
// Characters are counted without white space: a reply drawn as Markdown shows its paragraphs
// apart by their margins, not by the text's blank lines.
// The naive way is stopped after --naive-budget seconds when it has not finished by then; its
// figures then cover only the part of the reply it got through, so the ratio is a lower bound.
import { launchBrowser } from '../tests/support/browser.mjs';
import { startStandin } from '../tests/standin/server.mjs';
import path from 'node:path';
import { openStandinPage, prosePieces, mixedPieces } from './page-support.mjs';

const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce(
      (acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc),
      [],
    ),
);
const PIECES = Number(args.pieces || 20000);
const BYTES = Number(args.bytes || 1_000_000);
const STREAM_MS = Number(args.ms || 10000);
const NAIVE_BUDGET_S = Number(args['naive-budget'] || 60);
const PIECE_CHARS = Math.floor(BYTES / PIECES);
const PEER = args.peer ? path.resolve(args.peer) : null;
const CODE_SHARE = Number(args['code-share'] || 0);
const FORMULAS = Number(args.formulas || 0);
const RUNS = Math.max(1, Number(args.runs || 1));

// The stand-in writes the pieces in steady batches over STREAM_MS, like a fast model would.
function paced(pieces) {
  return async (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
    res.flushHeaders();
    let closed = false;
    res.on('close', () => (closed = true));
    const batches = Math.max(1, Math.round(STREAM_MS / 10));
    const per = Math.ceil(pieces.length / batches);
    for (let i = 0; i < pieces.length && !closed; i += per) {
      res.write(
        pieces
          .slice(i, i + per)
          .map((p) => `data: ${JSON.stringify({ delta: p })}\n\n`)
          .join(''),
      );
      await new Promise((r) => setTimeout(r, 10));
    }
    if (!closed) res.end(`data: ${JSON.stringify({ delta: '', done: true, model: 'PX-1' })}\n\n`);
  };
}

const percentile = (list, p) => {
  if (!list.length) return 0;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

// Records the time of every animation frame while the turn runs.
function frameRecorder() {
  window.__frames = [];
  const tick = (t) => {
    window.__frames.push(t);
    if (!window.__stopFrames) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The naive way, run on the same page, stream client and stand-in: after each piece the bubble
// gets the whole reply text and the flow scrolls to the bottom.
async function naiveTurn(budgetMs) {
  const { streamChat } = await import('/api.js');
  const box = document.getElementById('chat-box');
  const wrap = document.createElement('div');
  wrap.className = 'assistant-wrap';
  const bubble = document.createElement('div');
  bubble.className = 'bubble assistant';
  const span = document.createElement('span');
  span.className = 'stream-text';
  const cursor = document.createElement('span');
  cursor.className = 'stream-cursor';
  cursor.textContent = '▍';
  bubble.append(span, cursor);
  wrap.append(bubble);
  box.append(wrap);
  let text = '';
  let pieces = 0;
  let chars = 0;
  const controller = new AbortController();
  // Whole network chunks are parsed in one task, so a timer could not stop it in time.
  const start = performance.now();
  try {
    await streamChat({
      messages: [{ role: 'user', content: 'naive' }],
      signal: controller.signal,
      onDelta: (chunk) => {
        if (controller.signal.aborted) return;
        if (performance.now() - start > budgetMs) {
          controller.abort();
          return;
        }
        text += chunk;
        pieces++;
        span.textContent = text;
        chars = text.replace(/\s/g, '').length;
        box.scrollTop = box.scrollHeight;
      },
    });
  } catch (err) {
    if (err.name !== 'AbortError') throw err;
  }
  cursor.remove();
  return { pieces, chars, finished: !controller.signal.aborted };
}

// Counts the reply characters handed to the page's stream parser (white space left out): each
// complete event the decoder lets through is one piece. At each animation frame the text on
// screen is compared with what had arrived one frame earlier.
function lagProbe() {
  let received = 0;
  let carry = '';
  const decode = TextDecoder.prototype.decode;
  TextDecoder.prototype.decode = function (...a) {
    const s = decode.apply(this, a);
    const all = carry + s;
    const events = all.split('\n\n');
    carry = events.pop();
    for (const e of events)
      if (e.startsWith('data: {"delta":"') && !e.includes('"done"'))
        received += JSON.parse(e.slice(6)).delta.replace(/\s/g, '').length;
    return s;
  };
  window.__lag = { maxFramesBehind: 0, samples: 0 };
  const history = [];
  const tick = () => {
    const span = document.querySelector('.assistant-wrap:last-child .stream-text');
    const shown = span ? span.textContent.replace(/\s/g, '').length : 0;
    history.push(received);
    // How many frames ago had everything now on screen already arrived?
    let behind = 0;
    while (behind < history.length && history[history.length - 1 - behind] > shown) behind++;
    window.__lag.maxFramesBehind = Math.max(window.__lag.maxFramesBehind, behind);
    window.__lag.samples++;
    if (!window.__stopFrames) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function openPage(browser, standin) {
  const { context, page } = await openStandinPage(browser, standin);
  await page.waitForFunction(() => document.getElementById('model-select')?.options.length > 0);
  await page.waitForLoadState('networkidle');
  return { context, page };
}

// Main-thread tasks of the page's renderer from a chromium trace, with the CPU time of each
// (the thread clock, where the trace has it): other work on a busy machine does not count.
function mainThreadTasks(traceBuffer) {
  const trace = JSON.parse(traceBuffer.toString('utf8'));
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      mains.add(`${e.pid}:${e.tid}`);
  }
  const tasks = events.filter(
    (e) => e.ph === 'X' && e.name === 'RunTask' && mains.has(`${e.pid}:${e.tid}`) && e.dur,
  );
  // Nested RunTask events are part of their outer task.
  tasks.sort((a, b) => a.ts - b.ts);
  const top = [];
  let end = -1;
  for (const t of tasks) {
    if (t.ts >= end) {
      top.push(t);
      end = t.ts + t.dur;
    }
  }
  // What each task mostly did: its longest inner event (and the page function it ran).
  const inner = events.filter(
    (e) => e.ph === 'X' && !e.name.includes('RunTask') && mains.has(`${e.pid}:${e.tid}`) && e.dur,
  );
  const describe = (t) => {
    const within = inner.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    const longest = within.reduce((m, e) => (!m || e.dur > m.dur ? e : m), null);
    const fn = within.find((e) => e.args?.data?.functionName)?.args.data;
    return [
      longest?.name,
      fn ? `${fn.functionName}@${String(fn.url).split('/').pop()}:${fn.lineNumber}` : '',
    ]
      .filter(Boolean)
      .join(' ');
  };
  return top.map((t) => ({ ts: t.ts, dur: t.tdur ?? t.dur, what: () => describe(t) }));
}

async function measure(browser, page, run) {
  await page.evaluate(frameRecorder);
  await browser.startTracing(page, { categories: ['disabled-by-default-devtools.timeline'] });
  const t0 = Date.now();
  const outcome = await run();
  const wallMs = Date.now() - t0;
  await page.evaluate(() => (window.__stopFrames = true));
  const trace = await browser.stopTracing();
  const frames = await page.evaluate(() => window.__frames);
  const tasks = mainThreadTasks(trace);
  const frameTimes = frames.slice(1).map((t, i) => t - frames[i]);
  return {
    ...outcome,
    wallMs,
    mainMs: tasks.reduce((s, t) => s + t.dur, 0) / 1000,
    longestMs: tasks.reduce((m, t) => Math.max(m, t.dur), 0) / 1000,
    longest: [...tasks]
      .sort((a, b) => b.dur - a.dur)
      .slice(0, 4)
      .map((t) => `${(t.dur / 1000).toFixed(1)} ms ${t.what()}`),
    p95FrameMs: percentile(frameTimes, 95),
    frames: frames.length,
  };
}

// One turn through the page's own send button; resolves when the button reads "发送" again.
function realTurn(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const button = document.getElementById('send-btn');
        const watch = new MutationObserver(() => {
          if (button.textContent !== '发送') return;
          watch.disconnect();
          const span = document.querySelector('.assistant-wrap:last-child .stream-text');
          resolve({ chars: span.textContent.replace(/\s/g, '').length, finished: true });
        });
        watch.observe(button, { childList: true, characterData: true, subtree: true });
        document.getElementById('message-input').value = 'long reply';
        button.click();
      }),
  );
}

const fmt = (n) => n.toFixed(1).padStart(9);

// The run of median main-thread time, with each figure the median over the runs.
function medianRun(runs) {
  const median = (key) =>
    percentile(
      runs.map((r) => r[key]),
      50,
    );
  const middle = [...runs].sort((a, b) => a.mainMs - b.mainMs)[Math.floor((runs.length - 1) / 2)];
  return {
    ...middle,
    mainMs: median('mainMs'),
    longestMs: median('longestMs'),
    p95FrameMs: median('p95FrameMs'),
    wallMs: median('wallMs'),
  };
}

async function main() {
  const mixed =
    CODE_SHARE || FORMULAS
      ? mixedPieces(PIECES, PIECE_CHARS, { codeShare: CODE_SHARE, formulas: FORMULAS })
      : null;
  const pieces = mixed ? mixed.pieces : prosePieces(PIECES, PIECE_CHARS);
  const standin = await startStandin({ routes: { 'POST /api/chat': paced(pieces) } });
  const browser = await launchBrowser();
  try {
    console.log(
      `reply: ${pieces.length} pieces, ${pieces.length * PIECE_CHARS} characters, streamed over ${STREAM_MS} ms`,
    );
    if (mixed)
      console.log(
        `  with ${mixed.codeBlocks} labelled code blocks (${(mixed.codeShare * 100).toFixed(1)}% of the text) and ${mixed.formulas} formulas`,
      );

    let context;
    let page;
    const peerStandin = PEER
      ? await startStandin({
          routes: { 'POST /api/chat': paced(pieces) },
          uiDir: path.join(PEER, 'ui'),
        })
      : null;
    const reals = [];
    const peers = [];
    for (let run = 0; run < RUNS; run++) {
      ({ context, page } = await openPage(browser, standin));
      reals.push(await measure(browser, page, () => realTurn(page)));
      await context.close();
      if (!peerStandin) continue;
      ({ context, page } = await openPage(browser, peerStandin));
      peers.push(await measure(browser, page, () => realTurn(page)));
      await context.close();
      if (RUNS > 1)
        console.log(
          `run ${run + 1}: main ms ${reals[run].mainMs.toFixed(0)} against the peer's ${peers[run].mainMs.toFixed(0)}, longest ${reals[run].longestMs.toFixed(1)} against ${peers[run].longestMs.toFixed(1)}`,
        );
    }
    await peerStandin?.close();
    const real = medianRun(reals);
    const peer = peerStandin ? medianRun(peers) : null;
    if (RUNS > 1) console.log(`figures of the two send paths: medians of ${RUNS} runs each`);

    ({ context, page } = await openPage(browser, standin));
    const naive = await measure(browser, page, () =>
      page.evaluate(naiveTurn, NAIVE_BUDGET_S * 1000),
    );
    await context.close();

    ({ context, page } = await openPage(browser, standin));
    await page.evaluate(lagProbe);
    await realTurn(page);
    await page.evaluate(() => (window.__stopFrames = true));
    const lag = await page.evaluate(() => window.__lag);
    await context.close();

    const row = (name, r) =>
      console.log(
        `${name.padEnd(28)}${fmt(r.mainMs)}${fmt(r.longestMs)}${fmt(r.p95FrameMs)}${fmt(r.wallMs)}   ${r.chars} chars${r.finished ? '' : ' (stopped at the budget)'}`,
      );
    console.log(
      `${''.padEnd(28)}${'main ms'.padStart(9)}${'longest'.padStart(9)}${'p95 frm'.padStart(9)}${'wall ms'.padStart(9)}`,
    );
    row('tail blocks, one frame', real);
    if (peer) row('peer: its send path', peer);
    row('naive: whole text a piece', naive);
    if (peer) {
      console.log(
        `against the peer (${PEER}): main-thread time ${(real.mainMs / peer.mainMs).toFixed(2)}×, ` +
          `longest task ${real.longestMs.toFixed(1)} ms against ${peer.longestMs.toFixed(1)} ms`,
      );
      console.log(`peer: longest tasks: ${peer.longest.join('; ')}`);
    }
    const share = naive.chars / real.chars;
    const ratio = naive.mainMs / (real.mainMs * share);
    console.log(
      naive.finished
        ? `main-thread time: naive / real = ${ratio.toFixed(1)}×`
        : `main-thread time: naive spent ${naive.mainMs.toFixed(0)} ms on ${(share * 100).toFixed(1)}% of the reply; against the real path's time for the whole reply scaled to that share: ≥ ${ratio.toFixed(1)}× (whole reply, unscaled: ≥ ${(naive.mainMs / real.mainMs).toFixed(1)}×)`,
    );
    console.log(
      `real path: longest task ${real.longestMs.toFixed(1)} ms (${real.longestMs <= 50 ? 'within' : 'OVER'} 50 ms)`,
    );
    console.log(`real path: longest tasks: ${real.longest.join('; ')}`);
    console.log(
      `real path: text on screen at most ${lag.maxFramesBehind} frame(s) behind the text received (${lag.samples} frames sampled)`,
    );
  } finally {
    await browser.close();
    await standin.close();
  }
}

await main();

// Started by bench/soak inside its own network namespace and display; see there for usage.
//
// The app with a fresh profile on the shipped page, against the stand-in service. The driver types
// a message into the composer every few seconds; each reply streams in at a model's pace (about 100
// pieces a second, Markdown with a list, a code block and now and then a formula). Every fourth
// turn it steps to another conversation (Alt+↓), every twelfth it starts a new one. A reply counts
// as whole when the conversation the page hands back to the service ends with exactly the reply
// that was sent.
//
// Every minute it prints the Pss of the app's process tree (all of it, the written part, and per
// process kind); at the end the slope of a straight line fitted through the last hour (or all of
// the run after its first ten minutes, when shorter) and the count of replies not arrived whole.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { chatHandler, startStandin } from '../tests/standin/server.mjs';
import {
  clickComposer,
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

const MINUTES = Number(option('minutes', 120));
const PROGRAM = option('program');
const WATCHER = option('watcher');
// The quiet moment after a reply before the next message, and the settling time of the window's
// start before the driver begins.
const PAUSE_MS = 3000;
const WARM_UP_MS = 10000;
// A piece every PIECE_MS, about as a model streams.
const PIECE_MS = 10;
const PIECE_CHARS = 12;

// The reply to turn `n`: its number makes every reply of the run different.
function replyFor(n) {
  const parts = [
    `第 ${n} 次回答。下面是要点:\n\n`,
    `- 读取配置并检查 **服务地址**\n- 把请求发往 \`/api/chat\`, 流式接收\n- 保存会话 ${n}\n\n`,
    '```js\n',
    `export async function turn${n}(api) {\n  const reply = await api.chat({ stream: true });\n  return reply.text.length;\n}\n`,
    '```\n\n',
    n % 5 === 0 ? `能量守恒: $$E = mc^2 + ${n}$$\n\n` : '',
    `| 项 | 值 |\n|---|---|\n| 轮次 | ${n} |\n| 状态 | 完成 |\n\n`,
    'The quick brown fox jumps over the lazy dog; 敏捷的棕色狐狸跳过了懒狗。',
  ];
  return parts.join('');
}

function chatRoute() {
  let turn = 0;
  const script = () => {
    const text = replyFor(++turn);
    const steps = [];
    for (let i = 0; i < text.length; i += PIECE_CHARS) {
      steps.push({ frame: { delta: text.slice(i, i + PIECE_CHARS) } }, { delay: PIECE_MS });
    }
    steps.push({ frame: { delta: '', done: true, model: 'PX-1' } });
    return steps;
  };
  return chatHandler(script, () => ({ reply: replyFor(++turn), model: 'PX-1' }));
}

const KINDS = [
  ['window', (comm) => comm === 'pellix-desktop'],
  ['web', (comm) => comm.startsWith('WebKitWebProces')],
  ['network', (comm) => comm.startsWith('WebKitNetworkPr')],
];

function sample(root, minute) {
  const list = pssByProcess(root);
  const kind = (comm) => KINDS.find(([, is]) => is(comm))?.[0] || 'other';
  const byKind = {};
  for (const p of list) byKind[kind(p.comm)] = (byKind[kind(p.comm)] || 0) + mib(p.kib);
  return { minute, total: totalMiB(list), dirty: totalMiB(list, 'dirty'), ...byKind };
}

// The least-squares slope of `key` over the samples, in MiB per hour.
function slope(samples, key) {
  const points = samples.map((s) => [s.minute / 60, s[key] || 0]);
  const n = points.length;
  const mx = points.reduce((sum, [x]) => sum + x, 0) / n;
  const my = points.reduce((sum, [, y]) => sum + y, 0) / n;
  const sxy = points.reduce((sum, [x, y]) => sum + (x - mx) * (y - my), 0);
  const sxx = points.reduce((sum, [x]) => sum + (x - mx) ** 2, 0);
  return sxx ? sxy / sxx : NaN;
}

const key = (combo) => run('xdotool', ['key', '--clearmodifiers', combo]);

// One message typed and sent; resolves with the conversation its reply came back whole in, or
// null.
async function chatTurn(win, standin, n, conversations) {
  // The log would otherwise hold every body of the run.
  for (const r of standin.requests) if (r.body?.id) conversations.add(r.body.id);
  standin.requests.length = 0;
  const after = 0;
  await clickComposer(run, win);
  await run('xdotool', ['type', '--delay', '20', `soak ${n}`]);
  await key('Return');
  const request = await Promise.race([
    standin.nextRequest('POST /api/chat', () => true, { after }),
    sleep(15000).then(() => null),
  ]);
  if (!request) return null;
  await request.outcome;
  const expected = replyFor(n);
  const stored = await Promise.race([
    standin.nextRequest(
      'POST /api/sessions',
      (r) => r.body?.messages?.some((m) => m.role === 'assistant' && m.content === expected),
      { after },
    ),
    sleep(30000).then(() => null),
  ]);
  return stored ? stored.body.id : null;
}

async function moveOn(n) {
  if (n % 12 === 0) await key('ctrl+shift+o');
  else if (n % 4 === 0) {
    // Out of the composer first: the conversation keys are not a text field's.
    await key('Tab');
    await key('alt+Down');
  }
}

async function main() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await sleep(500);
  const standin = await startStandin({ port: 3866 });
  standin.routes['POST /api/chat'] = chatRoute();
  const profile = mkdtempSync(path.join(tmpdir(), 'soak-'));
  const painted = watchFirstPaint(WATCHER);
  await sleep(100); // the watcher is connected to the display
  const child = startApp(PROGRAM, profile);
  const samples = [];
  let whole = 0;
  let lost = 0;
  const conversations = new Set();
  let lastId = null;
  let moves = 0;
  try {
    const { win } = await painted;
    await sleep(WARM_UP_MS);
    const start = Date.now();
    const minutes = () => (Date.now() - start) / 60000;
    let nextSample = 0;
    console.log(`soak: ${MINUTES} min; Pss in MiB (window, web, network processes)`);
    for (let n = 1; minutes() < MINUTES; n++) {
      if (minutes() >= nextSample) {
        const s = sample(child.pid, nextSample);
        samples.push(s);
        console.log(
          `${String(nextSample).padStart(4)} min  Pss ${s.total.toFixed(1)} (dirty ` +
            `${s.dirty.toFixed(1)}; window ${s.window?.toFixed(1)}, web ${s.web?.toFixed(1)}, ` +
            `network ${s.network?.toFixed(1)})  replies whole ${whole}, not whole ${lost}`,
        );
        nextSample++;
      }
      const id = await chatTurn(win, standin, n, conversations);
      if (id) {
        whole++;
        if (id !== lastId) moves++;
        lastId = id;
      } else {
        lost++;
        console.log(`turn ${n}: the reply did not come back whole`);
      }
      await moveOn(n);
      await sleep(PAUSE_MS);
    }
    samples.push(sample(child.pid, MINUTES));
  } finally {
    await stop(child);
    await standin.close();
    wm.kill();
    rmSync(profile, { recursive: true, force: true });
  }
  const from = MINUTES > 10 ? Math.max(10, MINUTES - 60) : 0;
  const fitted = samples.filter((s) => s.minute >= from);
  console.log(`\nslope of a line through minutes ${from}–${MINUTES} (MiB per hour):`);
  for (const k of ['total', 'dirty', ...KINDS.map(([name]) => name)])
    console.log(`  ${k.padEnd(8)} ${slope(fitted, k).toFixed(2)}`);
  console.log(
    `replies: ${whole} whole, ${lost} not whole; ${conversations.size} conversations, ` +
      `the reply's conversation changed ${moves} times`,
  );
}

await main();

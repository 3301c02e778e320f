// What the page keeps after a long session, in chromium: a number of chat turns against the
// stand-in service, then a heap snapshot (after garbage collection) summed up by what holds the
// memory: the largest constructors by self size, strings (the largest and the repeated ones),
// detached DOM nodes, event listeners and DOM nodes.
//
//   node bench/page-heap.mjs [--turns 50] [--reply-kb 8] [--ui other/ui/folder]
//
// --ui serves the page from another folder (e.g. an older build of the page) to compare.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from '../tests/support/browser.mjs';
import {
  agentFullAnswer,
  agentReplyScript,
  chatHandler,
  startStandin,
} from '../tests/standin/server.mjs';
import { idle, openWorkspace, send } from '../tests/e2e/workspace-page.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const TURNS = Number(option('turns', 50));
const REPLY_KB = Number(option('reply-kb', 8));
const UI = option('ui', null);

// Prose of about `kb` KiB, different per turn so no two replies share their text.
function prose(turn, kb) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < kb * 1024; i++) {
    const line = `第 ${turn}.${i} 行: the quick brown fox jumps over the lazy dog ${turn * 31 + i}.`;
    lines.push(line);
    size += Buffer.byteLength(line) + 1;
  }
  return lines.join('\n');
}

// The stand-in's agent turn (thinking, a tool call, a plan, context) with a longer reply.
function replyScript(body) {
  const script = agentReplyScript(body);
  const turn = Array.isArray(body?.messages) ? body.messages.length : 0;
  const text = prose(turn, REPLY_KB);
  const pieces = [];
  for (let i = 0; i < text.length; i += 2048)
    pieces.push({ frame: { delta: text.slice(i, i + 2048) } });
  script.splice(script.length - 1, 0, ...pieces);
  return script;
}

// Every file of another page folder, answered by the stand-in in place of its own.
function uiRoutes(folder) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.md': 'text/markdown' };
  return Object.fromEntries(
    readdirSync(folder).map((name) => {
      const body = readFileSync(path.join(folder, name));
      const type = (types[path.extname(name)] || 'application/octet-stream') + '; charset=utf-8';
      return [
        `GET /${name}`,
        (req, res) => {
          res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
          res.end(body);
        },
      ];
    }),
  );
}

function summarize(snapshot) {
  const meta = snapshot.snapshot.meta;
  const fields = meta.node_fields;
  const width = fields.length;
  const types = meta.node_types[0];
  const at = Object.fromEntries(fields.map((f, i) => [f, i]));
  const { nodes, strings } = snapshot;
  const byConstructor = new Map();
  const byType = new Map();
  const stringNodes = [];
  let total = 0;
  let detached = 0;
  let detachedSize = 0;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + at.type]];
    const name = strings[nodes[i + at.name]];
    const size = nodes[i + at.self_size];
    total += size;
    byType.set(type, (byType.get(type) || 0) + size);
    if (type === 'string' || type === 'concatenated string' || type === 'sliced string') {
      // The browser driver's own injected script is not the page's.
      if (!name.includes('const module = {};')) stringNodes.push({ name, size });
    } else {
      const key = `${type}:${name.length > 60 ? name.slice(0, 60) + '…' : name}`;
      const entry = byConstructor.get(key) || { count: 0, size: 0 };
      entry.count++;
      entry.size += size;
      byConstructor.set(key, entry);
    }
    if (at.detachedness !== undefined && nodes[i + at.detachedness] === 2) {
      detached++;
      detachedSize += size;
    }
  }
  const repeated = new Map();
  for (const s of stringNodes) {
    if (s.size < 256) continue;
    const entry = repeated.get(s.name) || { count: 0, size: 0 };
    entry.count++;
    entry.size += s.size;
    repeated.set(s.name, entry);
  }
  return {
    total,
    byType: [...byType].sort((a, b) => b[1] - a[1]),
    top: [...byConstructor].sort((a, b) => b[1].size - a[1].size).slice(0, 25),
    // The page's own objects, apart from the engine's layout and style data.
    script: [...byConstructor]
      .filter(([key]) => /^(object|closure|array|regexp):/.test(key))
      .sort((a, b) => b[1].size - a[1].size)
      .slice(0, 12),
    strings: {
      count: stringNodes.length,
      size: stringNodes.reduce((sum, s) => sum + s.size, 0),
      largest: stringNodes.sort((a, b) => b.size - a.size).slice(0, 12),
      repeated: [...repeated]
        .filter(([, e]) => e.count > 1)
        .sort((a, b) => b[1].size - a[1].size)
        .slice(0, 12),
    },
    detached,
    detachedSize,
  };
}

async function heapSnapshot(cdp) {
  const chunks = [];
  const onChunk = ({ chunk }) => chunks.push(chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  return JSON.parse(chunks.join(''));
}

async function metrics(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

const kib = (bytes) => `${(bytes / 1024).toFixed(0)} KiB`;
const shorten = (text) => JSON.stringify(text.length > 70 ? text.slice(0, 70) + '…' : text);

function report(label, summary, m) {
  console.log(`\n== ${label}`);
  console.log(
    `heap ${kib(summary.total)} (JSHeapUsedSize ${kib(m.JSHeapUsedSize)}), DOM nodes ${m.Nodes}, ` +
      `listeners ${m.JSEventListeners}, detached DOM ${summary.detached} (${kib(summary.detachedSize)})`,
  );
  console.log(`by type: ${summary.byType.map(([t, s]) => `${t} ${kib(s)}`).join(', ')}`);
  console.log(`strings: ${summary.strings.count}, ${kib(summary.strings.size)}; largest:`);
  for (const s of summary.strings.largest)
    console.log(`  ${kib(s.size).padStart(9)} ${shorten(s.name)}`);
  console.log('repeated strings (same text in more than one string):');
  for (const [text, e] of summary.strings.repeated)
    console.log(`  ${kib(e.size).padStart(9)} ×${e.count} ${shorten(text)}`);
  console.log('largest script objects by constructor (self size):');
  for (const [key, e] of summary.script)
    console.log(`  ${kib(e.size).padStart(9)} ×${String(e.count).padStart(6)} ${key}`);
  console.log('largest by constructor (self size):');
  for (const [key, e] of summary.top)
    console.log(`  ${kib(e.size).padStart(9)} ×${String(e.count).padStart(6)} ${key}`);
}

async function main() {
  const standin = await startStandin({
    routes: {
      'POST /api/chat': chatHandler(replyScript, agentFullAnswer),
      ...(UI ? uiRoutes(path.resolve(UI)) : {}),
    },
  });
  const browser = await launchBrowser();
  try {
    const { page, errors } = await openWorkspace(browser, standin);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    report('after start-up', summarize(await heapSnapshot(cdp)), await metrics(cdp));
    for (let turn = 1; turn <= TURNS; turn++) {
      await send(page, `第 ${turn} 个问题: ${'请解释一下这段代码的作用。'.repeat(20)}`);
      await idle(page);
    }
    report(`after ${TURNS} turns`, summarize(await heapSnapshot(cdp)), await metrics(cdp));
    const stored = await page.evaluate(() => localStorage.getItem('pellix.sessions.v1') || '');
    console.log(`\nsession store in page storage: ${kib(stored.length * 2)} (UTF-16)`);
    if (errors.length) console.log(`page errors: ${errors.map((e) => e.message).join('; ')}`);
  } finally {
    await browser.close();
    await standin.close();
  }
}

await main();

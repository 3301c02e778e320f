// Chat stream parsing speed: streamChat's reading path against eventsource-parser + JSON.parse on
// the same OpenAI-dialect byte stream, fed in 16 KiB chunks through a response body stream; and
// the event framer alone against eventsource-parser alone on the same decoded text.
// Run: node bench/stream-parse.mjs [events]   (default 200000)
import { createParser } from 'eventsource-parser';
import { streamChat, createEventFramer } from '../ui/api.js';

const EVENTS = Number(process.argv[2]) || 200000;
const CHUNK = 16 * 1024;
const REPEATS = 9;

const WORDS = [
  '你好',
  '，',
  'Pellix',
  ' 是',
  '一个',
  '本地',
  'agent',
  ' 服务',
  '。',
  '🙂',
  ' the',
  ' quick',
  ' fox',
  '\n',
];

// One block of EVENTS events (~150 bytes each) ending on an event boundary, so that a longer
// stream is the block repeated.
function buildBlock(n) {
  const parts = [];
  for (let i = 0; i < n; i++) {
    const frame = {
      id: 'chatcmpl-' + (i % 100000),
      object: 'chat.completion.chunk',
      created: 1765700000 + (i % 1000),
      model: 'PX-1',
      choices: [{ index: 0, delta: { content: WORDS[i % WORDS.length] } }],
    };
    parts.push(`data: ${JSON.stringify(frame)}\n\n`);
  }
  parts.push('data: [DONE]\n\n');
  return new TextEncoder().encode(parts.join(''));
}

function chunksOf(block) {
  const out = [];
  for (let i = 0; i < block.length; i += CHUNK) out.push(block.subarray(i, i + CHUNK));
  return out;
}

// A body stream handing out the block's chunks `times` times over.
function bodyStream(chunks, times) {
  let i = 0;
  const total = chunks.length * times;
  return new ReadableStream({
    pull(controller) {
      if (i >= total) controller.close();
      else controller.enqueue(chunks[i++ % chunks.length]);
    },
  });
}

// Both sides do the same work per piece: hand it to the caller's callback, keep it for the
// whole reply, and join the reply once at the end.
let delivered = 0;
const onDelta = () => {
  delivered++;
};

async function runOurs(chunks, times) {
  globalThis.fetch = async () => new Response(bodyStream(chunks, times), { status: 200 });
  delivered = 0;
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  const result = await streamChat({ messages: [], onDelta });
  const ms = performance.now() - t0;
  const cpu = process.cpuUsage(cpu0);
  return {
    ms,
    cpuMs: (cpu.user + cpu.system) / 1000,
    events: delivered,
    textLength: result.text.length,
  };
}

async function runPeer(chunks, times) {
  delivered = 0;
  const pieces = [];
  const parser = createParser({
    onEvent(event) {
      if (event.data === '[DONE]') return;
      const frame = JSON.parse(event.data);
      const content = frame.choices[0].delta.content;
      if (typeof content === 'string' && content !== '') {
        pieces.push(content);
        onDelta(content);
      }
    },
  });
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  const reader = bodyStream(chunks, times).getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parser.feed(decoder.decode(value, { stream: true }));
  }
  parser.feed(decoder.decode());
  const text = pieces.join('');
  const ms = performance.now() - t0;
  const cpu = process.cpuUsage(cpu0);
  return { ms, cpuMs: (cpu.user + cpu.system) / 1000, events: delivered, textLength: text.length };
}

// Runs alternate so that both sides meet the same machine load; the best run of each counts.
async function compare(chunks, times, repeats) {
  let ours = null;
  let peer = null;
  for (let r = 0; r < repeats; r++) {
    const o = await runOurs(chunks, times);
    const p = await runPeer(chunks, times);
    if (o.events !== p.events || o.textLength !== p.textLength) {
      throw new Error(`the two parsers disagree: ${JSON.stringify({ o, p })}`);
    }
    if (!ours || o.ms < ours.ms) ours = { ...o, cpuMs: Math.min(o.cpuMs, ours?.cpuMs ?? Infinity) };
    else ours.cpuMs = Math.min(ours.cpuMs, o.cpuMs);
    if (!peer || p.ms < peer.ms) peer = { ...p, cpuMs: Math.min(p.cpuMs, peer?.cpuMs ?? Infinity) };
    else peer.cpuMs = Math.min(peer.cpuMs, p.cpuMs);
  }
  return { ours, peer };
}

// Framing only: both sides get the same decoded text chunks and only count what they frame.
function frameOurs(texts) {
  let records = 0;
  let chars = 0;
  const framer = createEventFramer((r) => {
    records++;
    chars += r.data.length;
  });
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  for (const t of texts) framer.feed(t);
  framer.finish();
  const ms = performance.now() - t0;
  const cpu = process.cpuUsage(cpu0);
  return { ms, cpuMs: (cpu.user + cpu.system) / 1000, records, chars };
}

function framePeer(texts) {
  let records = 0;
  let chars = 0;
  const parser = createParser({
    onEvent(event) {
      records++;
      chars += event.data.length;
    },
  });
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  for (const t of texts) parser.feed(t);
  const ms = performance.now() - t0;
  const cpu = process.cpuUsage(cpu0);
  return { ms, cpuMs: (cpu.user + cpu.system) / 1000, records, chars };
}

function compareFraming(texts, repeats) {
  let ours = null;
  let peer = null;
  const best = (a, b) => (a ? { ms: Math.min(a.ms, b.ms), cpuMs: Math.min(a.cpuMs, b.cpuMs) } : b);
  for (let r = 0; r < repeats; r++) {
    const o = frameOurs(texts);
    const p = framePeer(texts);
    if (o.records !== p.records || o.chars !== p.chars) {
      throw new Error(`the two framers disagree: ${JSON.stringify({ o, p })}`);
    }
    ours = best(ours, o);
    peer = best(peer, p);
  }
  return { ours, peer };
}

const fmt = (n) => Math.round(n).toLocaleString('en-US');
const rate = (events, ms) => (events / ms) * 1000;

const block = buildBlock(EVENTS);
const chunks = chunksOf(block);
console.log(
  `stream: ${fmt(EVENTS)} OpenAI-dialect events + [DONE], ${(block.length / 1048576).toFixed(1)} MiB, ` +
    `${(block.length / EVENTS).toFixed(0)} bytes/event, ${fmt(chunks.length)} chunks of 16 KiB`,
);

// Warm both paths up so that neither is measured while still being compiled.
await compare(chunks, 1, 2);

const { ours, peer } = await compare(chunks, 1, REPEATS);
console.log(
  `\nbest of ${REPEATS} alternating runs          wall ms   events/s     cpu ms   events/cpu-s`,
);
for (const [name, r] of [
  ['streamChat parsing path', ours],
  ['eventsource-parser + JSON.parse', peer],
]) {
  console.log(
    `  ${name.padEnd(34)} ${fmt(r.ms).padStart(7)} ${fmt(rate(EVENTS, r.ms)).padStart(10)}` +
      `  ${fmt(r.cpuMs).padStart(9)} ${fmt(rate(EVENTS, r.cpuMs)).padStart(14)}`,
  );
}
console.log(
  `  ratio ours/peer (goal >= 1.0):     wall ${(peer.ms / ours.ms).toFixed(2)}   cpu ${(peer.cpuMs / ours.cpuMs).toFixed(2)}`,
);

const decoder = new TextDecoder();
const texts = chunks.map((c) => decoder.decode(c, { stream: true }));
compareFraming(texts, 3);
const framing = compareFraming(texts, REPEATS * 3);
console.log(
  `\nframing only, best of ${REPEATS * 3} alternating runs  wall ms   events/s     cpu ms   events/cpu-s`,
);
for (const [name, r] of [
  ['createEventFramer', framing.ours],
  ['eventsource-parser', framing.peer],
]) {
  console.log(
    `  ${name.padEnd(34)} ${r.ms.toFixed(1).padStart(7)} ${fmt(rate(EVENTS, r.ms)).padStart(10)}` +
      `  ${r.cpuMs.toFixed(1).padStart(9)} ${fmt(rate(EVENTS, r.cpuMs)).padStart(14)}`,
  );
}
console.log(
  `  ratio ours/peer (goal >= 1.1):     wall ${(framing.peer.ms / framing.ours.ms).toFixed(2)}   cpu ${(framing.peer.cpuMs / framing.ours.cpuMs).toFixed(2)}`,
);

console.log('\ngrowth with stream length (best of alternating runs):');
console.log(
  '  scale      events   ours ms  ns/event   peer ms  ns/event   ours cpu ns/event   peer cpu ns/event',
);
for (const times of [1, 4, 16]) {
  const n = EVENTS * times;
  const r = await compare(chunks, times, times === 16 ? 2 : REPEATS);
  console.log(
    `  ${String(times).padStart(3)}x ${fmt(n).padStart(11)} ${fmt(r.ours.ms).padStart(9)} ${((r.ours.ms * 1e6) / n).toFixed(0).padStart(9)}` +
      ` ${fmt(r.peer.ms).padStart(9)} ${((r.peer.ms * 1e6) / n).toFixed(0).padStart(9)} ${((r.ours.cpuMs * 1e6) / n).toFixed(0).padStart(19)}` +
      ` ${((r.peer.cpuMs * 1e6) / n).toFixed(0).padStart(19)}`,
  );
}

console.log('\nframing only, growth with stream length (best of alternating runs):');
console.log(
  '  scale      events   ours ns/event   peer ns/event   ours cpu ns/event   peer cpu ns/event',
);
for (const times of [1, 4, 16]) {
  const n = EVENTS * times;
  const r = compareFraming(Array(times).fill(texts).flat(), times === 16 ? 3 : REPEATS);
  const per = (ms) => ((ms * 1e6) / n).toFixed(0);
  console.log(
    `  ${String(times).padStart(3)}x ${fmt(n).padStart(11)} ${per(r.ours.ms).padStart(15)} ${per(r.peer.ms).padStart(15)}` +
      ` ${per(r.ours.cpuMs).padStart(19)} ${per(r.peer.cpuMs).padStart(19)}`,
  );
}

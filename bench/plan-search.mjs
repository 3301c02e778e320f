// Plan search in a long reply: extractPlan against the plan finder as it was, whose one fence
// pattern (/```(?:json)?\s*([\s\S]*?)```/g) lets the white space and the content compete, on a
// reply of prose ending in an unclosed fence followed by a long run of white space, at 1x, 4x and
// 16x of 50k characters. The old finder is quadratic in the run, so it only runs at 16x when asked.
// Run: node bench/plan-search.mjs [--all]
import { extractPlan, normalizePlan } from '../ui/api.js';

const BASE = 50000;
const SCALES = [1, 4, 16];
const RUN_ALL = process.argv.includes('--all');
const OLD_LIMIT = 4;

const FENCE_RE = /```(?:json)?\s*([\s\S]*?)```/g;

function oldExtractPlan(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const candidates = [{ whole: true, text: text.trim() }];
  for (const m of text.matchAll(FENCE_RE)) candidates.push({ whole: false, text: m[1].trim() });
  for (const c of candidates) {
    if (!c.text) continue;
    let parsed;
    try {
      parsed = JSON.parse(c.text);
    } catch {
      continue;
    }
    const plan = normalizePlan(parsed);
    if (!plan) continue;
    const rest = c.whole ? '' : text.replace(FENCE_RE, '').trim();
    return { steps: plan.steps, raw: c.text, rest };
  }
  return null;
}

// A fifth prose, then an opened fence that never closes, then white space.
function reply(length) {
  const prose = '计划如下，先检索资料再回答。The plan follows.\n'.repeat(
    Math.ceil(length / 5 / 40),
  );
  const head = prose.slice(0, Math.floor(length / 5)) + '\n```json\n';
  return (
    head + ' \n\t'.repeat(Math.ceil((length - head.length) / 3)).slice(0, length - head.length)
  );
}

function bestMs(fn, text, repeats) {
  let best = Infinity;
  for (let r = 0; r < repeats; r++) {
    const t0 = performance.now();
    fn(text);
    best = Math.min(best, performance.now() - t0);
  }
  return best;
}

// Warm both up on a short reply so that neither is measured while being compiled.
for (let i = 0; i < 20; i++) {
  extractPlan(reply(2000));
  oldExtractPlan(reply(2000));
}

console.log('reply: prose, an unclosed ```json fence, then white space (best of runs)');
console.log('  scale     chars   extractPlan ms   ns/char   as it was ms   ns/char');
for (const scale of SCALES) {
  const text = reply(BASE * scale);
  const ours = bestMs(extractPlan, text, 9);
  const runOld = scale <= OLD_LIMIT || RUN_ALL;
  const peer = runOld ? bestMs(oldExtractPlan, text, scale === 1 ? 3 : 1) : null;
  const peerCols =
    peer === null
      ? '  (--all to run)'
      : `${peer.toFixed(1).padStart(14)} ${((peer * 1e6) / text.length).toFixed(0).padStart(9)}`;
  console.log(
    `  ${String(scale).padStart(3)}x ${text.length.toLocaleString('en-US').padStart(9)}` +
      ` ${ours.toFixed(2).padStart(16)} ${((ours * 1e6) / text.length).toFixed(1).padStart(9)} ${peerCols}`,
  );
}

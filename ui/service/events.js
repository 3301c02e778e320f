// Structured events of a chat stream (tool calls and results, plans, approval requests, context
// usage), the plan finder of a finished reply, and approval answers.

import {
  isObj,
  isPresent,
  isSet,
  firstSet,
  firstPresent,
  toText,
  parseJson,
  optionsOf,
} from './values.js';
import { requestOk } from './transport.js';

export function normalizeToolCall(raw) {
  if (!isObj(raw)) return null;
  const fn = isObj(raw.function) ? raw.function : {};
  let nameV = firstSet(raw, ['name']);
  if (nameV === undefined) nameV = firstSet(fn, ['name']);
  if (nameV === undefined) nameV = firstSet(raw, ['tool', 'toolName']);
  const name = nameV === undefined ? '' : toText(nameV).trim();
  if (!name) return null;

  let input = firstPresent(raw, ['input', 'arguments']);
  if (input === undefined) input = firstPresent(fn, ['arguments']);
  if (input === undefined) input = firstPresent(raw, ['args', 'parameters']);
  if (input === undefined) input = null;
  if (typeof input === 'string' && input.trim() !== '') {
    try {
      input = JSON.parse(input);
    } catch {
      // not JSON: the text itself is the input
    }
  }

  const idV = firstPresent(raw, ['id', 'toolCallId', 'callId']);
  const id = idV === undefined ? null : toText(idV);

  let status = firstSet(raw, ['status', 'state']);
  if (status === undefined) status = isSet(raw.error) ? 'error' : 'running';
  return { id, name, input, status };
}

export function normalizeToolResult(raw) {
  if (!isObj(raw)) return null;
  const idV = firstPresent(raw, ['id', 'toolCallId', 'tool_call_id', 'callId']);
  const id = idV === undefined ? null : toText(idV);
  let output = firstPresent(raw, ['output', 'result', 'content', 'text', 'data']);
  if (output === undefined) output = raw.message;
  if (!isPresent(output)) return null;
  if (typeof output !== 'string') {
    let json;
    try {
      json = JSON.stringify(output);
    } catch {
      json = undefined;
    }
    output = typeof json === 'string' ? json : toText(output);
  }
  let status = 'complete';
  if (isSet(raw.error)) status = 'error';
  else if (isSet(raw.status)) status = raw.status;
  return { id, output, status };
}

export function normalizePlan(data) {
  let v = data;
  if (typeof v === 'string') {
    if (v.trim() === '') return null;
    v = parseJson(v);
    if (v === null) return null;
  }
  let list = null;
  if (Array.isArray(v)) list = v;
  else if (isObj(v)) {
    if (Array.isArray(v.steps)) list = v.steps;
    else if (isObj(v.plan) && Array.isArray(v.plan.steps)) list = v.plan.steps;
    else if (Array.isArray(v.plan)) list = v.plan;
  }
  if (!list || list.length === 0) return null;
  const steps = [];
  list.forEach((entry, i) => {
    if (typeof entry === 'string') {
      if (entry.trim() === '') return;
      steps.push({ id: 'step-' + (i + 1), title: entry.trim(), status: 'pending' });
      return;
    }
    if (!isObj(entry) || Array.isArray(entry)) return;
    const title = firstSet(entry, ['title', 'name', 'goal', 'label', 'description']);
    if (typeof title !== 'string' || title.trim() === '') return;
    const id = isPresent(entry.id) ? toText(entry.id) : 'step-' + (i + 1);
    let status = firstSet(entry, ['status', 'state']);
    if (status === undefined) status = isSet(entry.done) ? 'done' : 'pending';
    steps.push({ id, title: title.trim(), status });
  });
  return steps.length ? { steps } : null;
}

// Numbers and numeric text only: Number() would also turn true, [] or '' into figures.
function toFigure(v) {
  let n;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && v.trim() !== '') n = Number(v);
  else return null;
  return Number.isFinite(n) ? n : null;
}

export function normalizeContext(raw) {
  if (!isObj(raw)) return null;
  const u = isObj(raw.usage) ? raw.usage : raw;
  let percent = null;
  if (isPresent(u.percent)) percent = toFigure(u.percent);
  else if (isPresent(u.ratio)) {
    const r = toFigure(u.ratio);
    percent = r === null ? null : r * 100;
  }
  if (percent !== null) percent = Math.min(100, Math.max(0, percent));
  const tokensV = firstPresent(u, ['tokens', 'context_tokens', 'used']);
  const totalV = firstPresent(u, ['total', 'total_tokens', 'limit']);
  const memory = [];
  if (Array.isArray(raw.memory)) {
    for (const item of raw.memory) {
      let t;
      if (typeof item === 'string') t = item;
      else if (isObj(item)) t = firstSet(item, ['text', 'content', 'title', 'summary']);
      if (typeof t === 'string' && t !== '') memory.push(t);
    }
  }
  return {
    usage: {
      percent,
      tokens: tokensV === undefined ? null : toFigure(tokensV),
      total: totalV === undefined ? null : toFigure(totalV),
    },
    memory,
    tools: Array.isArray(raw.tools) ? raw.tools : [],
  };
}

const FENCE = '```';
const FENCE_TAG = 'json';
const WHITE_RUN = /\s*/y;

// Fenced blocks in order: three backticks, an optional lower-case "json", any white space, then
// the content up to the next three backticks. Each fence is found with one forward scan: a
// pattern that lets the white space and the content compete would try every split of a long
// white run after an unclosed fence, which is quadratic in the run. Once a fence finds no close,
// no later one can, since its content would start later still.
function fencedBlocks(text) {
  const blocks = [];
  let from = 0;
  for (;;) {
    const start = text.indexOf(FENCE, from);
    if (start === -1) break;
    let content = start + FENCE.length;
    if (text.startsWith(FENCE_TAG, content)) content += FENCE_TAG.length;
    WHITE_RUN.lastIndex = content;
    WHITE_RUN.exec(text);
    content = WHITE_RUN.lastIndex;
    const close = text.indexOf(FENCE, content);
    if (close === -1) break;
    from = close + FENCE.length;
    blocks.push({ start, content: text.slice(content, close), end: from });
  }
  return blocks;
}

function withoutBlocks(text, blocks) {
  const kept = [];
  let from = 0;
  for (const b of blocks) {
    kept.push(text.slice(from, b.start));
    from = b.end;
  }
  kept.push(text.slice(from));
  return kept.join('');
}

export function extractPlan(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const blocks = fencedBlocks(text);
  const candidates = [{ whole: true, text: text.trim() }];
  for (const b of blocks) candidates.push({ whole: false, text: b.content.trim() });
  for (const c of candidates) {
    if (!c.text) continue;
    const parsed = parseJson(c.text);
    if (parsed === null) continue;
    const plan = normalizePlan(parsed);
    if (!plan) continue;
    const rest = c.whole ? '' : withoutBlocks(text, blocks).trim();
    return { steps: plan.steps, raw: c.text, rest };
  }
  return null;
}

export async function submitApproval(approvalId, decision, opts) {
  const o = optionsOf(opts);
  const sent = decision === 'deny' ? 'deny' : 'allow';
  const body = { approvalId: isPresent(approvalId) ? toText(approvalId) : null, decision: sent };
  const res = await requestOk(
    'POST',
    o.endpoint || '/api/approve',
    body,
    o.timeoutMs || 15000,
    '审批提交失败',
  );
  return isObj(res.body) ? res.body : { ok: true, decision: sent };
}

export function approvalRequest(cf) {
  let message = '';
  if (typeof cf.message === 'string') message = cf.message;
  else if (typeof cf.text === 'string') message = cf.text;
  return {
    id: isPresent(cf.id) ? toText(cf.id) : null,
    title: typeof cf.title === 'string' ? cf.title : '需要确认',
    message,
    payload: cf,
  };
}

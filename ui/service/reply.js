// Reading a finished reply: its text, the meta line (model, route, evidence, engine, tokens) of a
// full or streamed turn, and the token count of a usage record.

import { isObj, isPresent, isSet, toText } from './values.js';

export function extractReply(data) {
  if (!isObj(data)) return '';
  const c0 = Array.isArray(data.choices) ? data.choices[0] : undefined;
  if (isObj(c0)) {
    if (isObj(c0.message) && typeof c0.message.content === 'string') return c0.message.content;
    if (typeof c0.text === 'string') return c0.text;
  }
  if (typeof data.content === 'string') return data.content;
  if (typeof data.reply === 'string') return data.reply;
  if (typeof data.text === 'string') return data.text;
  if (typeof data.message === 'string') return data.message;
  if (isObj(data.message) && typeof data.message.content === 'string') return data.message.content;
  return '';
}

export function buildMeta(data) {
  if (!isObj(data)) return '';
  const parts = [];
  if (isSet(data.model)) parts.push('模型 ' + toText(data.model));
  if (isObj(data.route)) {
    const rp = [];
    if (isSet(data.route.name)) rp.push(toText(data.route.name));
    if (isSet(data.route.tier)) rp.push(toText(data.route.tier));
    if (rp.length) parts.push('档位 ' + rp.join('·'));
  }
  if (isSet(data.evidence_level)) parts.push(toText(data.evidence_level));
  if (isSet(data.engine)) parts.push(toText(data.engine));
  const u = isObj(data.usage) ? data.usage : {};
  const tokens = isPresent(u.total_tokens)
    ? Number(u.total_tokens)
    : Number(u.prompt_tokens ?? 0) + Number(u.completion_tokens ?? 0);
  if (Number.isFinite(tokens) && tokens !== 0) parts.push(tokens + ' tokens');
  return parts.join(' · ');
}

export function collectStreamMeta(frame, info) {
  if (!isObj(frame)) return;
  if (typeof frame.model === 'string') info.model = frame.model;
  if (typeof frame.engine === 'string') info.engine = frame.engine;
  if (typeof frame.evidence_level === 'string') info.evidence = frame.evidence_level;
  const route = frame.route;
  if (isObj(route)) {
    if (typeof route.name === 'string') info.routeName = route.name;
    if (typeof route.tier === 'string') info.routeTier = route.tier;
  }
  if (isObj(frame.usage)) info.usage = frame.usage;
}

// Tokens of a reply's usage record: `total_tokens` when present, else prompt plus completion.
export function tokenCount(usage) {
  if (!isObj(usage)) return 0;
  const n = isPresent(usage.total_tokens)
    ? Number(usage.total_tokens)
    : Number(usage.prompt_tokens ?? 0) + Number(usage.completion_tokens ?? 0);
  return Number.isFinite(n) ? n : 0;
}

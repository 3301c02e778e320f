// One turn's reader: gives the data of each event its meaning in either chat dialect, hands
// pieces and structured events to the caller at once, and holds the whole reply for the end.

import { isObj, isPresent, isSet, firstSet, toText } from './values.js';
import {
  normalizeToolCall,
  normalizeToolResult,
  normalizePlan,
  normalizeContext,
  approvalRequest,
} from './events.js';
import { buildMeta, collectStreamMeta } from './reply.js';

export function createTurnReader(handlers) {
  const { onDelta, onThinking, onEvent } = handlers;
  const replyPieces = [];
  const thinkingPieces = [];
  const info = { usage: null };
  const toolCalls = new Map();

  function takeReply(piece) {
    if (piece === '') return;
    replyPieces.push(piece);
    if (onDelta) onDelta(piece);
  }

  function takeThinking(piece) {
    if (piece === '') return;
    thinkingPieces.push(piece);
    if (onThinking) onThinking(piece);
  }

  function emit(type, payload) {
    if (onEvent && isPresent(payload)) onEvent(type, payload);
  }

  function addToolCallPiece(tc) {
    const idx = isSet(tc.index) ? tc.index : 0;
    let acc = toolCalls.get(idx);
    if (!acc) {
      acc = { id: null, name: '', args: '' };
      toolCalls.set(idx, acc);
    }
    if (isSet(tc.id) && acc.id === null) acc.id = toText(tc.id);
    if (isObj(tc.function)) {
      if (typeof tc.function.name === 'string') acc.name += tc.function.name;
      if (typeof tc.function.arguments === 'string') acc.args += tc.function.arguments;
    }
  }

  function consumeOpenAI(frame) {
    const c0 = frame.choices[0];
    if (isObj(c0)) {
      const delta = c0.delta;
      if (isObj(delta)) {
        if (typeof delta.reasoning_content === 'string') takeThinking(delta.reasoning_content);
        else if (typeof delta.reasoning === 'string') takeThinking(delta.reasoning);
        if (typeof delta.content === 'string') takeReply(delta.content);
        if (Array.isArray(delta.tool_calls)) {
          for (const tc of delta.tool_calls) if (isObj(tc)) addToolCallPiece(tc);
        }
      }
      if (typeof c0.text === 'string') takeReply(c0.text);
    }
    collectStreamMeta(frame, info);
  }

  function consumeAgent(frame) {
    if (typeof frame.thinking === 'string') takeThinking(frame.thinking);
    if (typeof frame.delta === 'string') takeReply(frame.delta);
    if (typeof frame.content === 'string') takeReply(frame.content);
    if (typeof frame.reply === 'string') takeReply(frame.reply);
    const tc = firstSet(frame, ['tool_call', 'toolCall']);
    if (tc !== undefined) emit('tool_call', normalizeToolCall(tc));
    const tr = firstSet(frame, ['tool_result', 'toolResult']);
    if (tr !== undefined) emit('tool_result', normalizeToolResult(tr));
    const plan = firstSet(frame, ['plan', 'planEvent']);
    if (plan !== undefined) emit('plan', normalizePlan(plan));
    const cf = firstSet(frame, ['confirm', 'approval', 'approval_request']);
    if (isObj(cf) && (isPresent(cf.id) || isPresent(cf.title)))
      emit('confirm', approvalRequest(cf));
    const ctx = firstSet(frame, ['context', 'context_usage']);
    if (ctx !== undefined) emit('context', normalizeContext(ctx));
    collectStreamMeta(frame, info);
  }

  // "[DONE]", text that is not JSON and values that are not objects carry nothing.
  function take(record) {
    const payload = record.data;
    if (payload === '[DONE]') return;
    let frame;
    try {
      frame = JSON.parse(payload);
    } catch {
      return;
    }
    if (!isObj(frame)) return;
    if (Array.isArray(frame.choices)) consumeOpenAI(frame);
    else consumeAgent(frame);
  }

  // OpenAI tool calls arrive in pieces and are handed on once the body has ended.
  function emitAssembledToolCalls() {
    for (const acc of toolCalls.values()) {
      if (acc.name === '' && acc.args === '') continue;
      let input = acc.args;
      if (acc.args.trim() !== '') {
        try {
          input = JSON.parse(acc.args);
        } catch {
          // arguments that are not JSON stay text
        }
      }
      emit('tool_call', {
        id: acc.id,
        name: acc.name !== '' ? acc.name : 'tool',
        input: isSet(input) ? input : null,
        status: 'complete',
      });
    }
  }

  function result() {
    emitAssembledToolCalls();
    const meta = buildMeta({
      model: info.model,
      route: isSet(info.routeName) ? { name: info.routeName, tier: info.routeTier } : undefined,
      evidence_level: info.evidence,
      engine: info.engine,
      usage: info.usage,
    });
    return { text: replyPieces.join(''), thinking: thinkingPieces.join(''), meta, info };
  }

  return { take, result };
}

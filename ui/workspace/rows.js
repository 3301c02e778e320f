// The rows of messages in the flow, as the live turn and the history both build them. No state.
import { el } from './helpers.js';

// A user's message as the flow shows it.
export function userRow(text) {
  const row = el('div', 'msg-user');
  row.appendChild(el('div', 'bubble user', text));
  return row;
}

// A stored reply as the history shows it: its drawn content in a bubble, without the turn's
// blocks.
export function replyRow(content) {
  const wrap = el('div', 'assistant-wrap');
  const bubble = el('div', 'bubble assistant');
  bubble.appendChild(content);
  wrap.appendChild(bubble);
  return wrap;
}

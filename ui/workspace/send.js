// The send controller: the composer's send and stop, and a turn from the request to the stored
// reply, dispatched to the run mode's runner. Writes the shared turn state (turn-state.js).
import { DEFAULT_MODEL, errText, extractPlan, streamChat } from '../api.js';
import { $, el, hasOwn, hasValue, nextTask, announce } from './helpers.js';
import { setStatusText } from './status-line.js';
import { autoResizeInput } from './composer.js';
import { clearDraft } from './drafts.js';
import {
  appendUserBubble,
  createAssistantWrap,
  createThinkPanel,
  addToolCard,
  resolveToolCard,
  renderPlanCard,
  appendDoneInfo,
  appendMetaToBox,
  appendMetaToWrap,
  appendErrorRow,
} from './flow.js';
import { scrollChat } from './frames.js';
import { createReplyView } from './reply-view.js';
import {
  openApproval,
  updateCtxFromEvent,
  updateUsageFromInfo,
  logToolResult,
} from './context-panel.js';
import { getChatPersona } from './persona.js';
import {
  ensureSession,
  addUserMessage,
  addReply,
  saveSessions,
  currentSession,
  syncSessionToServer,
  redoFrom,
  settleRedo,
} from './sessions.js';
import { currentRunMode, initRunModes } from './run-modes.js';
import { runAgentJob, runClusterJob } from './jobs.js';
import { initTierSelect } from './tier-select.js';
import {
  beginTurn,
  endTurn as endTurnState,
  stopStreaming,
  turnStoppable,
  chatTurnRuns,
} from './turn-state.js';
import {
  emit,
  on,
  COMPOSER_LOCK,
  REPLY_STORED,
  SESSION_LEAVE,
  MESSAGE_ACTION,
  SESSIONS_CHANGED,
} from './bus.js';
import { decorateMessage, dropRegenerate } from './message-actions.js';
import { messageControls, noteLiveRow } from './history.js';

const LOCKED_CONTROLS = [
  'model-select',
  'persona-select',
  'dept-select',
  'sub-select',
  'attach-image',
  'gen-image-btn',
  'api-key-input',
  'new-session',
  'message-input',
];

function setComposerLocked(locked) {
  for (const id of LOCKED_CONTROLS) {
    const control = $(id);
    if (control) control.disabled = locked;
  }
  // The voice button has its own owner, which knows whether a recording runs.
  emit(COMPOSER_LOCK, { locked });
}

export function initChat() {
  // Leaving the session on screen stops the turn that draws into it.
  on(SESSION_LEAVE, stopStreaming);
  on(MESSAGE_ACTION, (action) => {
    if (hasOwn(REDO_ACTIONS, action.action)) REDO_ACTIONS[action.action](action);
  });
  initTierSelect();
  try {
    localStorage.removeItem('pellix-api-key');
  } catch {}
  initRunModes();
  $('send-btn')?.addEventListener('click', () => sendChat());
  const input = $('message-input');
  if (input) {
    input.addEventListener('keydown', (e) => {
      // Enter that confirms an input-method candidate is not a send.
      if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      sendChat();
    });
    input.addEventListener('input', autoResizeInput);
  }
}

function setSendButton(running) {
  const btn = $('send-btn');
  if (!btn) return;
  btn.textContent = running ? '停止' : '发送';
  btn.classList.toggle('stop', running);
}

// Each run mode's way from the request to the drawn reply: a runner leaves the reply text in
// `turn.replyText`; the start and the end of the turn are shared by all modes. The agent and
// cluster jobs are the run modes' (run-modes.js).
const TURN_RUNNERS = { chat: runChatTurn, agent: runAgentJob, cluster: runClusterJob };

const turnRunner = (mode) => (hasOwn(TURN_RUNNERS, mode) ? TURN_RUNNERS[mode] : runChatTurn);

async function sendChat() {
  if (turnStoppable()) {
    stopStreaming();
    return;
  }
  const input = $('message-input');
  if (!input) return;
  const text = input.value.trim();
  if (!text || chatTurnRuns()) return;
  input.value = '';
  autoResizeInput();
  clearDraft();

  const session = ensureSession();
  addUserMessage(session, text);
  saveSessions();
  emit(SESSIONS_CHANGED);
  showUserMessage(session);
  await runTurn(session);
}

// The user's message just added to the session, drawn with its controls.
function showUserMessage(session) {
  const position = session.messages.length - 1;
  const row = appendUserBubble(session.messages[position].content);
  if (!row) return;
  decorateMessage(row, messageControls(session, position, 'user'));
  if (session === currentSession()) noteLiveRow(position, row);
}

// The turn running now, so a redo can wait for its end after stopping it.
let running = Promise.resolve();

// One turn for the session as it stands (its last message the user's), from the request to the
// stored reply. `redo` is the position of the version it makes, for a regenerate or an edit.
function runTurn(session, redo = null) {
  running = drawTurn(session, redo);
  return running;
}

async function drawTurn(session, redo) {
  dropRegenerate();
  const wrap = createAssistantWrap();
  const think = createThinkPanel(wrap);
  const bubble = el('div', 'bubble assistant');
  const textSpan = el('span', 'stream-text');
  const cursor = el('span', 'stream-cursor', '▍');
  bubble.append(textSpan, cursor);
  wrap.appendChild(bubble);
  scrollChat();

  const controller = new AbortController();

  const turn = {
    session,
    wrap,
    think,
    bubble,
    cursor,
    view: createReplyView(textSpan),
    controller,
    model: $('model-select')?.value || DEFAULT_MODEL,
    apiKey: ($('api-key-input')?.value || '').trim(),
    persona: getChatPersona(),
    tools: new Map(),
    pendingPlan: null,
    planShown: false,
    replyText: '',
    result: null,
  };
  beginTurn(turn);
  setSendButton(true);
  setComposerLocked(true);

  try {
    await turnRunner(currentRunMode())(turn);
    await completeTurn(turn);
  } catch (err) {
    failTurn(turn, err);
  } finally {
    endTurn(turn);
    if (redo !== null) settleRedo(session, redo);
  }
}

// 重新生成: the conversation up to its last user message is sent again; the reply it had is kept
// as a version.
async function regenerate(position) {
  const session = currentSession();
  const last = session?.messages.length - 1;
  if (!session || chatTurnRuns() || position !== last) return;
  if (session.messages[last]?.role !== 'assistant') return;
  redoFrom(session, position);
  saveSessions();
  await runTurn(session, position);
}

// An edited user message: what followed it is kept as a version, the edited message and a new
// reply are the conversation on screen. A running turn is stopped first.
async function resendEdited(position, text) {
  const session = currentSession();
  if (!session || session.messages[position]?.role !== 'user') return;
  if (chatTurnRuns()) {
    stopStreaming();
    await running;
  }
  redoFrom(session, position);
  addUserMessage(session, text);
  saveSessions();
  emit(SESSIONS_CHANGED);
  showUserMessage(session);
  await runTurn(session, position);
}

const REDO_ACTIONS = Object.freeze({
  regenerate: ({ position }) => regenerate(position),
  edit: ({ position, text }) => resendEdited(position, text),
});

async function runChatTurn(turn) {
  await streamReply(turn);
  await finishStream(turn);
}

async function streamReply(turn) {
  const result = await streamChat({
    model: turn.model,
    messages: turn.session.messages.slice(),
    apiKey: turn.apiKey,
    persona: turn.persona,
    signal: turn.controller.signal,
    onDelta: (chunk) => {
      turn.view.append(chunk);
      scrollChat();
    },
    onThinking: (chunk) => turn.think.add(chunk),
    onEvent: (type, payload) => {
      try {
        routeEvent(turn, type, payload);
      } catch (err) {
        setStatusText(`事件渲染异常: ${errText(err)}`, false);
      }
    },
    onDone: (done) => (turn.result = done),
  });
  turn.result ??= result;
}

function routeEvent(turn, type, payload) {
  switch (type) {
    case 'tool_call':
      addToolCard(turn.wrap, turn.tools, payload);
      break;
    case 'tool_result':
      resolveToolCard(turn.tools, payload);
      logToolResult(payload);
      break;
    case 'plan':
      turn.pendingPlan = payload;
      break;
    case 'confirm':
      openApproval(payload);
      break;
    case 'context':
      updateCtxFromEvent(payload);
      break;
  }
}

async function finishStream(turn) {
  const result = turn.result;
  turn.replyText = typeof result?.text === 'string' ? result.text : turn.view.text;
  try {
    turn.think.finish(result?.thinking);
    turn.view.flush();
    await nextTask();
    let steps = null;
    let remainder = '';
    if (turn.pendingPlan && Array.isArray(turn.pendingPlan.steps)) {
      steps = turn.pendingPlan.steps;
      remainder = turn.replyText;
    } else {
      const found = extractPlan(turn.replyText);
      if (found) {
        steps = found.steps;
        remainder = found.rest;
      }
    }
    if (steps && steps.length) {
      renderPlanCard(turn.wrap, steps);
      turn.planShown = true;
      if (remainder) turn.view.set(remainder);
    }
    const info = result?.info && typeof result.info === 'object' ? result.info : {};
    if (hasValue(info.routeName) || hasValue(info.evidence)) appendDoneInfo(turn.wrap, info);
    else if (result?.meta) appendMetaToWrap(turn.wrap, result.meta, false);
    updateUsageFromInfo(info);
  } catch (err) {
    setStatusText(`事件渲染异常: ${errText(err)}`, false);
  }
}

// What a screen reader says when a reply has come: its first line of prose, not the whole text,
// which the reader can go on to read in the flow. Markdown marks are not read out, and a code
// block (a plan's JSON among them) is passed over unless the reply has nothing else.
const ANNOUNCED_CHARS = 80;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LINE_MARKS = /^\s*(?:#{1,6}\s+|>\s?|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+)*/;
const RULE_OR_TABLE_RULE = /^[\s|:=*_-]*$/;

function proseOf(line) {
  return line
    .replace(LINE_MARKS, '')
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*+|`+|~~/g, '')
    .replace(/\|/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

function firstProseLine(reply) {
  let fence = null;
  let firstCode = '';
  for (const line of reply.split('\n')) {
    const opens = FENCE.exec(line);
    if (opens && (!fence || opens[1][0] === fence[0])) {
      fence = fence ? null : opens[1];
      continue;
    }
    if (fence) {
      firstCode ||= line.trim();
      continue;
    }
    const prose = RULE_OR_TABLE_RULE.test(line) ? '' : proseOf(line);
    if (prose) return prose;
  }
  return firstCode || reply.trim();
}

function replyAnnouncement(reply) {
  const first = firstProseLine(reply);
  const cut = first.length > ANNOUNCED_CHARS ? `${first.slice(0, ANNOUNCED_CHARS)}…` : first;
  return `Pellix 已回复: ${cut}`;
}

async function completeTurn(turn) {
  const empty = !turn.replyText;
  const reply = empty ? '（空回复）' : turn.replyText;
  if (!turn.planShown) turn.view.set(reply);
  if (turn.wrap.isConnected) announce(replyAnnouncement(reply));
  addReply(turn.session, empty ? null : reply);
  if (!empty) {
    emit(REPLY_STORED, { text: reply });
    const position = turn.session.messages.length - 1;
    decorateMessage(turn.wrap, messageControls(turn.session, position, 'assistant'));
    if (turn.wrap.isConnected) noteLiveRow(position, turn.wrap);
  }
  await nextTask();
  saveSessions();
  // The view may have moved to another session meanwhile; this one still goes to the service.
  if (turn.session !== currentSession()) syncSessionToServer(turn.session);
  emit(SESSIONS_CHANGED);
}

function failTurn(turn, err) {
  const onScreen = turn.wrap.isConnected;
  if (err && err.name === 'AbortError') {
    const note = turn.view.text ? '⏹ 已手动停止(保留已生成部分)' : '⏹ 已手动停止(无内容生成)';
    if (!turn.view.text) {
      turn.wrap.remove();
      if (onScreen) appendMetaToBox(note);
    } else if (onScreen) {
      appendMetaToWrap(turn.wrap, note);
    }
    if (onScreen) announce(note);
    return;
  }
  turn.wrap.remove();
  if (onScreen) appendErrorRow(`请求失败: ${errText(err)}`);
}

function endTurn(turn) {
  turn.view.end();
  turn.think.flush();
  endTurnState(turn);
  turn.cursor.remove();
  setSendButton(false);
  setComposerLocked(false);
  $('message-input')?.focus();
}

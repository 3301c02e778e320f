// The message flow's blocks: user rows and reply bubbles (live and from the history), the
// thinking panel, tool cards, the plan card, the done row, meta lines and the error row. No state.
import { tokenCount } from '../api.js';
import { $, el, badge, hasValue, summarize, actAsButton } from './helpers.js';
import { announceBehindDialog } from './status-line.js';
import { scrollChat } from './frames.js';
import { createTextView } from './text-view.js';
import { userRow } from './rows.js';

export function appendUserBubble(text) {
  const row = userRow(text);
  $('chat-box')?.appendChild(row);
  scrollChat();
  return row;
}

export function createAssistantWrap() {
  const wrap = el('div', 'assistant-wrap');
  $('chat-box')?.appendChild(wrap);
  scrollChat();
  return wrap;
}

export function createThinkPanel(wrap) {
  const panel = el('div', 'think-panel open');
  const head = actAsButton(el('div', 'think-head'));
  const caret = el('span', 'think-caret', '▾');
  caret.setAttribute('aria-hidden', 'true');
  const title = el('span', 'think-title', '思考中…');
  const count = el('span', 'think-count');
  head.append(caret, title, count);
  const body = el('div', 'think-body');
  panel.append(head, body);
  wrap.appendChild(panel);
  head.setAttribute('aria-expanded', 'true');

  let chars = 0;
  let opened = false;
  const showBody = (on) => {
    body.hidden = !on;
    caret.textContent = on ? '▾' : '▸';
    head.setAttribute('aria-expanded', String(on));
    panel.classList.toggle('open', on);
  };
  const view = createTextView(body, () => {
    count.textContent = view.text ? `· ${chars} 字` : '';
  });
  const visibleChars = (s) => s.replace(/\s/g, '').length;
  head.addEventListener('click', () => showBody(body.hidden));

  return {
    el: panel,
    add(chunk) {
      if (typeof chunk !== 'string' || !chunk) return;
      view.append(chunk);
      chars += visibleChars(chunk);
      if (!opened) {
        opened = true;
        showBody(true);
      }
    },
    finish(thinking) {
      if (typeof thinking === 'string' && thinking !== view.text) {
        view.set(thinking);
        chars = visibleChars(thinking);
      }
      view.flush();
      if (view.text) {
        title.textContent = '思考过程';
        showBody(true);
      } else panel.remove();
    },
    flush: () => view.flush(),
  };
}

function getToolHolder(wrap) {
  for (const child of wrap.children) {
    if (child.tagName === 'DIV' && child.classList.contains('tool-cards')) return child;
  }
  const holder = el('div', 'tool-cards');
  wrap.insertBefore(holder, wrap.firstChild);
  return holder;
}

function setToolStatus(statusEl, status) {
  statusEl.textContent = '';
  if (status === 'running' || status === undefined || status === null || status === '') {
    statusEl.className = 'tool-status running';
    statusEl.append(el('span', 'spinner'), el('span', 'st-text', '运行中'));
  } else if (status === 'error') {
    statusEl.className = 'tool-status err';
    statusEl.append(el('span', 'st-dot err'), el('span', 'st-text', '失败'));
  } else {
    statusEl.className = 'tool-status ok';
    statusEl.append(el('span', 'st-dot ok'), el('span', 'st-text', '完成'));
  }
}

function buildToolCard(call) {
  const root = el('div', 'tool-card');
  const head = el('div', 'tool-head');
  const name = el('span', 'tool-name', call?.name || 'tool');
  const status = el('span', 'tool-status');
  head.append(el('span', 'tool-icon', '🔧'), name, status);
  const input = el('div', 'tool-input', `参数: ${summarize(call?.input, 300)}`);
  const result = el('div', 'tool-result');
  result.hidden = true;
  root.append(head, input, result);
  setToolStatus(status, call?.status);

  return {
    root,
    update(next) {
      if (next?.name) name.textContent = String(next.name);
      if (next && next.input !== null && next.input !== undefined)
        input.textContent = `参数: ${summarize(next.input, 300)}`;
      setToolStatus(status, next?.status);
    },
    setResult(output, resultStatus) {
      result.textContent = '';
      const title = actAsButton(el('div', 'tool-result-title'));
      const caret = el('span', 'tr-caret', '▸');
      caret.setAttribute('aria-hidden', 'true');
      title.append(caret, el('span', 'tr-label', '结果(点击展开)'));
      title.setAttribute('aria-expanded', 'false');
      const body = el('pre', 'tool-result-body', summarize(output, 4000));
      body.hidden = true;
      title.addEventListener('click', () => {
        body.hidden = !body.hidden;
        caret.textContent = body.hidden ? '▸' : '▾';
        title.setAttribute('aria-expanded', String(!body.hidden));
      });
      result.append(title, body);
      result.hidden = false;
      setToolStatus(status, resultStatus === 'error' ? 'error' : 'complete');
    },
  };
}

const toolKey = (call) => (call?.id !== undefined && call?.id !== null ? call.id : call?.name);

// A result that came before its call is kept under the call's key; the card of a later call
// with that key then shows it at once. The caller logs the result in the side panel.
export function addToolCard(wrap, map, call) {
  const key = toolKey(call);
  let card = map.get(key);
  let early = null;
  if (!card || card.early) {
    early = card?.early || null;
    card = buildToolCard(call);
    map.set(key, card);
    getToolHolder(wrap).appendChild(card.root);
  }
  card.update(call);
  if (early) card.setResult(early.output, early.status);
  scrollChat();
  return card;
}

export function resolveToolCard(map, result) {
  const id = result?.id;
  const card = id !== undefined && id !== null ? map.get(id) : undefined;
  if (card && !card.early) card.setResult(result.output, result.status);
  else if (id !== undefined && id !== null)
    map.set(id, { early: { output: result.output, status: result.status } });
}

export function renderPlanCard(wrap, steps) {
  const card = el('div', 'plan-card');
  const head = el('div', 'plan-head');
  head.append(el('span', 'plan-icon', '📋'), el('span', 'plan-title', `计划 · ${steps.length} 步`));
  const list = el('div', 'plan-steps');
  steps.forEach((step, i) => {
    const row = el('label', 'plan-step');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = step?.status === 'done' || step?.status === 'complete';
    row.classList.toggle('done', box.checked);
    box.addEventListener('change', () => row.classList.toggle('done', box.checked));
    row.append(
      box,
      el('span', 'plan-idx', String(i + 1).padStart(2, '0')),
      el('span', 'plan-step-title', step?.title ?? ''),
    );
    list.appendChild(row);
  });
  card.append(head, list);
  wrap.appendChild(card);
  return card;
}

export function appendDoneInfo(wrap, info) {
  const row = el('div', 'chat-meta done-row');
  const i = info || {};
  if (hasValue(i.routeName))
    row.appendChild(
      badge(`档位 ${i.routeName}${hasValue(i.routeTier) ? ` · ${i.routeTier}` : ''}`, 'bd-kind'),
    );
  if (hasValue(i.evidence)) row.appendChild(badge(`证据 ${i.evidence}`, 'bd-muted'));
  const extras = [];
  if (hasValue(i.model)) extras.push(`模型 ${i.model}`);
  if (hasValue(i.engine)) extras.push(String(i.engine));
  const tokens = tokenCount(i.usage);
  if (tokens !== 0) extras.push(`${tokens} tokens`);
  if (extras.length) row.appendChild(el('span', 'done-extra', extras.join(' · ')));
  wrap.appendChild(row);
  return row;
}

export function appendMetaToBox(text) {
  const line = el('div', 'chat-meta', text);
  $('chat-box')?.appendChild(line);
  scrollChat();
  return line;
}

export function appendMetaToWrap(wrap, text, scroll = true) {
  const line = el('div', 'chat-meta', text);
  wrap.appendChild(line);
  if (scroll) scrollChat();
  return line;
}

// The error bubble is an alert: screen readers say it at once.
export function appendErrorRow(text) {
  const row = el('div', 'msg-user');
  const bubble = el('div', 'bubble error', text);
  bubble.setAttribute('role', 'alert');
  row.appendChild(bubble);
  const box = $('chat-box');
  if (!box) return;
  box.appendChild(row);
  announceBehindDialog(box, text);
}

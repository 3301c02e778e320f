// Page logic of the workbench: the conversation workspace, the tools around the composer and the
// offline demo service. Every element is looked up by id from the skeleton in index.html; every
// service request goes through the service client in api.js.
//
// Contents. Each section owns the `let` state listed for it, declares it at its head and is the
// only one to write it; other sections call its functions. Sections come in the order they are
// needed: helpers first, then the features in the order `init` starts them, the demo service,
// and start-up last. A new feature adds a section of its own (and a row in START_STEPS).
//
//   1. Shared helpers: values, elements, formats        (no state)
//   2. Status line: the one status channel              (no state)
//   3. Model tiers                                      (constants only)
//   4. Message flow blocks: bubbles, thinking panel, tool cards, plan card, done row
//                                                       frameJobs, frameHandle, scrollWanted
//   5. Persona selector chain                           personas, personasLoading, deptTree,
//                                                       deptTreeLoading, selectorChainRun
//   6. Session store and history                        sessions, currentSessionId, viewEpoch,
//                                                       syncQueue, serviceCopies
//   7. Theme                                            (page storage only)
//   8. Sidebar tabs                                     (no state)
//   9. Send controller and run-mode dispatch            sending, streamController, activeTurn
//  10. Run modes: mode table, agent and cluster jobs    runMode, modeMeta
//  11. Task tree: tab, submission and polling, detail   treeData, treeIndex, autoExpanded,
//                                                       expanded, pollingJobs, drawnTree
//  12. Service status, address prompt, update check     updateUrl
//  13. Context panel, terminal status bar, approval     toolLog, lastEngineText, lastTokens,
//                                                       pendingApproval
//  14. Settings dialog and session export              (no state)
//  15. Command palette and talent pool                  paletteStack, paletteRows, paletteActive
//  16. Voice input and spoken replies                   voiceRecorder, voiceStream, voiceChunks,
//                                                       voiceBusy, voiceStatusTimer, voiceMode,
//                                                       voicePlayer
//  17. Image and video attachments                      genTarget
//  18. Page keys: the one page-level keydown handler    (no state)
//  19. Demo service (?mock=1)                           mockUsers, savedFetch, savedBridge
//  20. Start-up: error capture and the step table       (no state)

import {
  SERVICE_BASE,
  hasPassthrough,
  inDesktopShell,
  setServiceBase,
  fetchHealth,
  fetchVersionRecord,
  streamChat,
  extractPlan,
  submitApproval,
  makeAbortError,
  setEndpoints,
  fetchPersonas,
  fetchDeptTree,
  FALLBACK_PERSONAS,
  FALLBACK_DEPT_TREE,
  DEFAULT_MODEL,
  SERVICE_BASE_KEY,
  errText,
  isPresent,
  isSet,
  runAgentMode,
  runAgentCluster,
  fetchAgentModes,
  fetchTree,
  buildTaskTree,
  runTask,
  fetchTask,
  tokenCount,
  postSession,
  fetchSessionList,
  fetchSession,
  fetchTalents,
  voiceSupported,
  transcribeAudio,
  ttsAudio,
  analyzeImage,
  generateImage,
  generateVideo,
  cancelVideoTask,
  absoluteMediaUrl,
  playableMediaUrl,
} from './api.js';

// ---- 1. Shared helpers: values, elements, formats ----

// Object.hasOwn is newer than the oldest web view the page runs on.
const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// A value is given when it is neither absent nor null nor the empty text.
const hasValue = (v) => v !== undefined && v !== null && String(v) !== '';

const textOf = (v) => (v === undefined || v === null ? '' : String(v));

// The first value that is set, as text ('' when none is).
const firstText = (...values) => textOf(values.find(isSet));

const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

const nowIso = () => new Date().toISOString();

// Work on a long text (plan search, storage, the post to the service) runs in a task of its own
// so the page keeps drawing frames in between.
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function badge(text, extraClass) {
  return el('span', extraClass ? `badge ${extraClass}` : 'badge', text);
}

export function relTime(iso) {
  return relTimeAt(iso, Date.now()).text;
}

// The relative time of `iso` seen at `now`, and the moment that text next changes, so a view that
// keeps it can tell when to write it again.
function relTimeAt(iso, now) {
  if (iso === undefined || iso === null || iso === '') return { text: '—', until: Infinity };
  const then = new Date(iso).getTime();
  if (Number.isNaN(then)) return { text: String(iso).slice(0, 16), until: Infinity };
  const min = Math.floor((now - then) / 60000);
  if (min < 1) return { text: '刚刚', until: then + 60000 };
  if (min < 60) return { text: `${min} 分钟前`, until: then + (min + 1) * 60000 };
  const hr = Math.floor(min / 60);
  if (hr < 24) return { text: `${hr} 小时前`, until: then + (hr + 1) * 3600000 };
  const day = Math.floor(hr / 24);
  if (day < 30) return { text: `${day} 天前`, until: then + (day + 1) * 86400000 };
  return { text: new Date(then).toLocaleDateString(), until: Infinity };
}

export function statusBadgeClass(status) {
  switch (status) {
    case 'active':
    case 'running':
      return 'st-active';
    case 'complete':
      return 'st-complete';
    case 'failed':
      return 'st-failed';
    case 'waiting':
    case 'blocked':
      return 'st-waiting';
    default:
      return 'st-unknown';
  }
}

export function fmtTokens(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '?';
  if (v >= 1000) return `${(v / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  return String(v);
}

export function summarize(v, maxLen) {
  if (v === null || v === undefined) return '—';
  let text;
  if (typeof v === 'string') text = v;
  else {
    try {
      text = JSON.stringify(v, null, 2);
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') text = String(v);
  }
  const limit = maxLen || 400;
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

// ---- 2. Status line: the one status channel ----

// Every message, whatever its source, also colours the service badge until the next health check.
export function setStatusText(text, ok) {
  const dot = $('health-dot');
  if (dot) dot.className = ok ? 'dot ok' : 'dot err';
  const label = $('health-text');
  if (label) label.textContent = ok ? '服务在线' : '服务不可达';
  const healthBadge = $('health-badge');
  if (healthBadge) {
    healthBadge.title = String(text);
    healthBadge.classList.toggle('offline', !ok);
  }
  const line = $('status-text');
  if (line) line.textContent = String(text);
}

// ---- 3. Model tiers ----

// In rank order; the ids are the `model` values the service expects.

export const MODEL_TIERS = ['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5'];

export const TIER_RANK = { 'PX-1': 1, 'PX-2': 2, 'PX-3': 3, 'PX-4': 4, 'PX-5': 5 };

export const MODE_MIN_TIER = { chat: 'PX-1', agent: 'PX-3', cluster: 'PX-4' };

// The tier that the session post and the status bar name when the tier list has no value.
const UNSELECTED_TIER = 'PX-4';

export const MODEL_TIER_INFO = {
  'PX-1': { name: 'Alba', tier: '免费', ctx: '32k', desc: '轻快免费档 · 日常问答/闲聊' },
  'PX-2': { name: 'Brio', tier: '轻量', ctx: '32k', desc: '轻量级(Luna/Haiku 级) · 文案/摘要' },
  'PX-3': { name: 'Cirro', tier: '中端', ctx: '64k', desc: '均衡级(Terra/Sonnet 级) · 长文/代码' },
  'PX-4': {
    name: 'Dorsa',
    tier: '旗舰',
    ctx: '128k',
    desc: '旗舰级(Sol/Opus 级) · 复杂任务/长上下文',
  },
  'PX-5': {
    name: 'Evra',
    tier: '超旗舰推理',
    ctx: '256k',
    desc: '超旗舰(o3-pro 级) · 深度推理/研究',
  },
};

export function modelInfo(id) {
  return hasOwn(MODEL_TIER_INFO, id)
    ? MODEL_TIER_INFO[id]
    : { name: '', tier: '', ctx: '', desc: '' };
}

export function modelOptionLabel(id) {
  const info = modelInfo(id);
  return [id, info.name, info.tier, info.ctx].join(' · ');
}

// ---- 4. Message flow blocks: bubbles, thinking panel, tool cards, plan card, done row ----

// Writes that come faster than the screen refreshes (reply and thinking text, the scroll to the
// bottom) wait for the next animation frame and are done together there.
const frameJobs = new Set();
let frameHandle = 0;
let scrollWanted = false;

function requestFrame(job) {
  if (job) frameJobs.add(job);
  if (!frameHandle) frameHandle = requestAnimationFrame(runFrame);
}

function runFrame() {
  frameHandle = 0;
  const jobs = [...frameJobs];
  frameJobs.clear();
  for (const job of jobs) job();
  if (scrollWanted) {
    scrollWanted = false;
    const box = $('chat-box');
    if (box) box.scrollTop = box.scrollHeight;
  }
}

export function scrollChat() {
  scrollWanted = true;
  requestFrame();
}

// Text that grows piece by piece inside `host`, whose textContent is always the whole text.
// New text goes into a small open tail; once the tail holds a few KB it is closed at a line break
// and becomes a block of whole lines that is never touched again, so neither the copy of a text
// node nor the layout of a piece grows with the length of the text. Closed blocks end with their
// line break, so they break lines exactly where the text does; the open tail stays inline so the
// cursor after it sits where it would sit after the text.
const BLOCK_CHARS = 2048;
const NODE_CHARS = 4096;

function createTextView(host, onFlush) {
  let text = '';
  let pending = '';
  let rebuild = false;
  let tail = null;
  let tailLen = 0;
  let node = null;

  function addText(s) {
    if (!tail) {
      tail = document.createElement('span');
      host.appendChild(tail);
      tailLen = 0;
      node = null;
    }
    if (!node || node.length + s.length > NODE_CHARS) {
      node = document.createTextNode(s);
      tail.appendChild(node);
    } else node.appendData(s);
    tailLen += s.length;
  }

  function write(s) {
    let i = 0;
    while (i < s.length) {
      const nl = s.indexOf('\n', i + Math.max(0, BLOCK_CHARS - tailLen - 1));
      if (nl < 0) {
        addText(s.slice(i));
        return;
      }
      addText(s.slice(i, nl + 1));
      tail.style.display = 'block';
      tail = null;
      i = nl + 1;
    }
  }

  function sync() {
    if (rebuild) {
      host.textContent = '';
      tail = null;
      node = null;
      rebuild = false;
      pending = text;
    }
    if (pending) {
      const s = pending;
      pending = '';
      write(s);
    }
    onFlush?.();
  }

  return {
    get text() {
      return text;
    },
    append(chunk) {
      text += chunk;
      pending += chunk;
      requestFrame(sync);
    },
    set(next) {
      next = String(next);
      if (next === text) return;
      if (!rebuild && next.startsWith(text)) pending += next.slice(text.length);
      else rebuild = true;
      text = next;
      requestFrame(sync);
    },
    flush() {
      frameJobs.delete(sync);
      sync();
    },
  };
}

export function appendUserBubble(text) {
  const row = el('div', 'msg-user');
  row.appendChild(el('div', 'bubble user', text));
  $('chat-box')?.appendChild(row);
  scrollChat();
}

export function createAssistantWrap() {
  const wrap = el('div', 'assistant-wrap');
  $('chat-box')?.appendChild(wrap);
  scrollChat();
  return wrap;
}

export function createThinkPanel(wrap) {
  const panel = el('div', 'think-panel open');
  const head = el('div', 'think-head');
  const caret = el('span', 'think-caret', '▾');
  const title = el('span', 'think-title', '思考中…');
  const count = el('span', 'think-count');
  head.append(caret, title, count);
  const body = el('div', 'think-body');
  panel.append(head, body);
  wrap.appendChild(panel);

  let chars = 0;
  let opened = false;
  const showBody = (on) => {
    body.hidden = !on;
    caret.textContent = on ? '▾' : '▸';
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

export function getToolHolder(wrap) {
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

export function buildToolCard(call) {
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
      const title = el('div', 'tool-result-title');
      const caret = el('span', 'tr-caret', '▸');
      title.append(caret, el('span', 'tr-label', '结果(点击展开)'));
      const body = el('pre', 'tool-result-body', summarize(output, 4000));
      body.hidden = true;
      title.addEventListener('click', () => {
        body.hidden = !body.hidden;
        caret.textContent = body.hidden ? '▸' : '▾';
      });
      result.append(title, body);
      result.hidden = false;
      setToolStatus(status, resultStatus === 'error' ? 'error' : 'complete');
    },
  };
}

const toolKey = (call) => (call?.id !== undefined && call?.id !== null ? call.id : call?.name);

// A result that came before its call is kept under the call's key; the card of a later call
// with that key then shows it at once.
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
  logToolCall(
    id !== undefined && id !== null ? id : '?',
    result?.status || 'complete',
    result?.output,
  );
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

function appendErrorRow(text) {
  const row = el('div', 'msg-user');
  row.appendChild(el('div', 'bubble error', text));
  $('chat-box')?.appendChild(row);
}

// ---- 5. Persona selector chain ----

// Role, then department (doctor roles only), then an optional sub-specialty. Both lists are loaded
// once and fall back silently to the built-in ones.
let personas = null;
let personasLoading = null;
let deptTree = null;
let deptTreeLoading = null;
// Counts role changes, so a department tree that arrives late is applied only for the role
// selected last.
let selectorChainRun = 0;

const ENDPOINT_PARAMS = [
  ['personas', 'personas'],
  ['deptTree', 'deptTree'],
  ['voice', 'voiceTranscribe'],
];

export function applyEndpointOverrides() {
  if (typeof URLSearchParams !== 'function' || typeof globalThis.location?.search !== 'string')
    return;
  const params = new URLSearchParams(globalThis.location.search);
  const overrides = {};
  for (const [param, key] of ENDPOINT_PARAMS) {
    const value = params.get(param);
    if (value) overrides[key] = value;
  }
  setEndpoints(overrides);
}

async function loadList(fetchList) {
  try {
    const list = await withMock(() => fetchList());
    return Array.isArray(list) && list.length ? list : null;
  } catch {
    return null;
  }
}

export function ensurePersonas() {
  if (personas) return Promise.resolve(personas);
  personasLoading ||= loadList(fetchPersonas).then((list) => {
    personas = list || FALLBACK_PERSONAS;
    personasLoading = null;
    return personas;
  });
  return personasLoading;
}

export function isDoctorPersona(persona) {
  return !!persona && (persona.id === 'doctor' || persona.specialtyId === 'medicine');
}

export function deriveDoctorDepts() {
  const doctor = (personas || []).find(isDoctorPersona);
  if (!doctor || !Array.isArray(doctor.specialties) || !doctor.specialties.length) return null;
  return doctor.specialties.map((s) => ({ id: s.id, name: s.name, subs: [] }));
}

// Shares one request between doctor selections that overlap while the tree is loading.
export function ensureDeptTree() {
  if (deptTree) return Promise.resolve(deptTree);
  deptTreeLoading ||= loadList(fetchDeptTree).then((list) => {
    deptTree = list || deriveDoctorDepts() || FALLBACK_DEPT_TREE;
    deptTreeLoading = null;
    return deptTree;
  });
  return deptTreeLoading;
}

export function fillSelect(select, list, placeholder) {
  if (!select) return;
  select.replaceChildren();
  if (placeholder) {
    const opt = document.createElement('option');
    opt.value = '';
    opt.textContent = placeholder;
    select.append(opt);
  }
  for (const item of Array.isArray(list) ? list : []) {
    if (!item || !hasValue(item.id) || !hasValue(item.name)) continue;
    const opt = document.createElement('option');
    opt.value = String(item.id);
    opt.textContent = String(item.name);
    select.append(opt);
  }
}

export function getSelectedPersona() {
  const select = $('persona-select');
  if (!select || !personas) return null;
  return personas.find((p) => p.id === select.value) || null;
}

function findDept(id) {
  return id && deptTree ? deptTree.find((d) => d.id === id) || null : null;
}

function usableSubs(dept) {
  return (Array.isArray(dept?.subs) ? dept.subs : []).filter(
    (s) => s && hasValue(s.id) && hasValue(s.name),
  );
}

function deptFieldShown() {
  const field = $('dept-field');
  return !!field && !field.hidden;
}

function setFieldHidden(id, hidden) {
  const field = $(id);
  if (field) field.hidden = hidden;
}

function clearSelectValue(id) {
  const select = $(id);
  if (select) select.value = '';
}

export function renderSubOptions() {
  const dept = findDept($('dept-select')?.value);
  const subs = usableSubs(dept);
  if (dept && subs.length) {
    fillSelect($('sub-select'), subs, '不指定亚专科');
    setFieldHidden('sub-field', false);
  } else {
    setFieldHidden('sub-field', true);
    clearSelectValue('sub-select');
  }
  updateSelectorHint();
}

export async function renderSelectorChain() {
  const run = ++selectorChainRun;
  const persona = getSelectedPersona();
  if (!isDoctorPersona(persona)) {
    setFieldHidden('dept-field', true);
    setFieldHidden('sub-field', true);
    clearSelectValue('dept-select');
    clearSelectValue('sub-select');
    updateSelectorHint();
    return;
  }
  const tree = await ensureDeptTree();
  if (run !== selectorChainRun) return;
  const deptSelect = $('dept-select');
  setFieldHidden('dept-field', false);
  const remembered = deptSelect ? deptSelect.value : '';
  fillSelect(deptSelect, tree, '选择科室');
  if (deptSelect && remembered && tree.some((d) => d.id === remembered))
    deptSelect.value = remembered;
  renderSubOptions();
}

export function updateSelectorHint() {
  const hint = $('selector-hint');
  if (!hint) return;
  const persona = getSelectedPersona();
  if (!persona) {
    hint.hidden = true;
    return;
  }
  const parts = [persona.name];
  if (isDoctorPersona(persona) && deptFieldShown()) {
    const dept = findDept($('dept-select')?.value);
    if (dept) {
      parts.push(dept.name);
      const subId = $('sub-select')?.value;
      const sub = subId ? usableSubs(dept).find((s) => s.id === subId) : null;
      if (sub) parts.push(sub.name);
    }
  }
  hint.textContent = '当前: ' + parts.join(' → ');
  hint.hidden = false;
}

export function getChatPersona() {
  const persona = getSelectedPersona();
  if (!persona) return null;
  const selection = { personaId: persona.id, specialtyId: persona.specialtyId || persona.id };
  if (isDoctorPersona(persona) && deptFieldShown()) {
    const deptId = $('dept-select')?.value;
    const subId = $('sub-select')?.value;
    if (deptId) selection.deptId = deptId;
    if (subId) selection.subId = subId;
  }
  return selection;
}

export async function initPersonaSelector() {
  const list = await ensurePersonas();
  const select = $('persona-select');
  if (!select) return;
  fillSelect(select, list, '');
  const shown = [...select.options].map((o) => o.value);
  select.value = shown.includes('normal') ? 'normal' : (shown[0] ?? '');
  select.addEventListener('change', renderSelectorChain);
  $('dept-select')?.addEventListener('change', renderSubOptions);
  $('sub-select')?.addEventListener('change', updateSelectorHint);
  await renderSelectorChain();
}

// ---- 6. Session store and history ----

export const SESSIONS_KEY = 'pellix.sessions.v1';
export const SESSION_MAX = 12;
export const MSG_MAX = 200;
const DEFAULT_TITLE = '新会话';
const WELCOME_TEXT = '你好,我是Pellix 👋 在下方输入消息,我会通过本机服务(127.0.0.1:3866)回复你。';

let sessions = [];
let currentSessionId = null;
// Counts the user's own choices of what the flow shows (switch, new session, send). A service
// answer that was asked for under an older count must not move the view.
let viewEpoch = 0;
// Posts of one page go out one after another, so the service ends with the latest save.
let syncQueue = Promise.resolve();
// The copy the service is known to hold of a session, by id: the message list and its length at
// the last post that landed or the last fetch that matched. Such a session may be left out of a
// full page storage, since it comes back from the service.
const serviceCopies = new Map();

function toIso(updated) {
  const time = new Date(
    typeof updated === 'string' && /^\d+$/.test(updated) ? Number(updated) : updated,
  );
  return time.toISOString();
}

function isoOrNull(updated) {
  try {
    return updated === undefined || updated === null ? null : toIso(updated);
  } catch {
    return null;
  }
}

const timeOf = (iso) => {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
};

export function makeSession() {
  const rand = Math.random().toString(36).slice(2, 6).padEnd(4, '0');
  const now = nowIso();
  return {
    id: `s-${Date.now().toString(36)}${rand}`,
    title: DEFAULT_TITLE,
    createdAt: now,
    updatedAt: now,
    messages: [],
  };
}

export function loadSessions() {
  let list = [];
  try {
    const parsed = JSON.parse(localStorage.getItem(SESSIONS_KEY));
    if (Array.isArray(parsed)) {
      const now = nowIso();
      list = parsed
        .filter(
          (s) => s && typeof s === 'object' && s.id !== undefined && s.id !== null && s.id !== '',
        )
        .slice(0, SESSION_MAX)
        .map((s) => ({
          id: String(s.id),
          title: typeof s.title === 'string' ? s.title : DEFAULT_TITLE,
          createdAt: s.createdAt || now,
          updatedAt: s.updatedAt || s.createdAt || now,
          messages: Array.isArray(s.messages) ? s.messages.slice(-MSG_MAX) : [],
        }));
    }
  } catch {
    list = [];
  }
  if (!list.length) list = [makeSession()];
  sessions = list;
  currentSessionId = list[0].id;
}

export function saveSessions() {
  writeSessions();
  syncSessionToServer(currentSession());
}

const STORAGE_FULL_TEXT = '页面存储已满, 最新更改未保存到本地(服务可达时会话仍会发送到服务)';

function markHeld(session, messages = session.messages, count = messages.length) {
  serviceCopies.set(session.id, { messages, count });
}

function heldByService(session) {
  const copy = serviceCopies.get(session.id);
  return !!copy && copy.messages === session.messages && copy.count === session.messages.length;
}

// A full page storage makes room by leaving out, from the end, sessions the service holds (never
// the current one). A session held nowhere else is never dropped: when that room is not enough,
// the earlier stored copy stays as it was and the status line says so.
function writeSessions() {
  const current = currentSession();
  let list = sessions.slice(0, SESSION_MAX);
  for (;;) {
    try {
      localStorage.setItem(SESSIONS_KEY, JSON.stringify(list));
      return;
    } catch (err) {
      if (err?.name !== 'QuotaExceededError') return;
      let drop = list.length - 1;
      while (drop >= 0 && (list[drop] === current || !heldByService(list[drop]))) drop--;
      if (drop < 0) {
        setStatusText(STORAGE_FULL_TEXT, false);
        return;
      }
      list = list.filter((_, i) => i !== drop);
    }
  }
}

export function syncSessionToServer(session) {
  if (!session || MOCK_ENABLED) return Promise.resolve();
  const post = async () => {
    // In a task of its own: the body of a long session takes a while to write.
    await nextTask();
    const { messages } = session;
    const count = messages.length;
    try {
      await postSession({
        id: session.id,
        title: session.title || DEFAULT_TITLE,
        model: $('model-select')?.value || UNSELECTED_TIER,
        messages: messages.slice(-MSG_MAX),
      });
      markHeld(session, messages, count);
    } catch {}
  };
  syncQueue = syncQueue.then(post);
  return syncQueue;
}

// Messages carry no ids, so two copies of a session are matched by content. Each distinct
// message gets a small number, and the copies are compared as lists of numbers.
function messageCodes(lists) {
  const codes = new Map();
  return lists.map((list) =>
    list.map((m) => {
      const key = `${m?.role}\u0000${m?.content}`;
      if (!codes.has(key)) codes.set(key, codes.size);
      return codes.get(key);
    }),
  );
}

// Where `run` occurs as one contiguous piece of `list`, or -1.
function runAt(list, run) {
  for (let i = 0; i + run.length <= list.length; i++) {
    let k = 0;
    while (k < run.length && list[i + k] === run[k]) k++;
    if (k === run.length) return i;
  }
  return -1;
}

// The longest piece the two lists share: [start in a, start in b, length].
function longestCommonRun(a, b) {
  let best = [0, 0, 0];
  let prev = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    const row = new Array(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j++) {
      if (a[i - 1] !== b[j - 1]) continue;
      row[j] = prev[j - 1] + 1;
      if (row[j] > best[2]) best = [i - row[j], j - row[j], row[j]];
    }
    prev = row;
  }
  return best;
}

// Both copies as one list that holds their shared piece once and every other message of each.
function unite(local, remote, lc, rc) {
  if (!local.length) return remote;
  if (!remote.length) return local;
  const [i, j, n] = longestCommonRun(lc, rc);
  if (!n) return [...remote, ...local];
  return [
    ...unite(local.slice(0, i), remote.slice(0, j), lc.slice(0, i), rc.slice(0, j)),
    ...local.slice(i, i + n),
    ...unite(local.slice(i + n), remote.slice(j + n), lc.slice(i + n), rc.slice(j + n)),
  ];
}

// Joins the service's copy of a session with the one here without losing or doubling a message.
// A service copy found whole inside the local list is older and changes nothing; a local list
// found whole inside the service copy is replaced by it; otherwise both are united.
export function mergeMessages(local, remote) {
  const [lc, rc] = messageCodes([local, remote]);
  if (runAt(rc, lc) >= 0) return { messages: remote, serviceNewer: true };
  if (runAt(lc, rc) >= 0) return { messages: local, serviceNewer: false };
  return { messages: unite(local, remote, lc, rc), serviceNewer: false };
}

const sameMessage = (a, b) => !!a && !!b && a.role === b.role && a.content === b.content;

function sameMessages(a, b) {
  return a.length === b.length && a.every((m, i) => sameMessage(m, b[i]));
}

export async function fetchFullSession(id, epoch = viewEpoch) {
  if (MOCK_ENABLED) return;
  let data;
  try {
    data = await fetchSession(id);
  } catch {
    return;
  }
  const remote = data && typeof data === 'object' ? data.session : null;
  if (!remote || typeof remote !== 'object') return;
  const sid =
    remote.id !== undefined && remote.id !== null && remote.id !== ''
      ? String(remote.id)
      : String(id);
  const updated = isoOrNull(remote.updated);
  let session = sessions.find((s) => s.id === sid);
  if (!session) {
    const at = updated || nowIso();
    session = {
      id: sid,
      title: remote.title || DEFAULT_TITLE,
      createdAt: at,
      updatedAt: at,
      messages: [],
    };
    sessions.unshift(session);
  }
  const remoteMessages = Array.isArray(remote.messages) ? remote.messages.slice(-MSG_MAX) : [];
  const merged = mergeMessages(session.messages, remoteMessages);
  const changed = !sameMessages(merged.messages, session.messages);
  session.messages = merged.messages;
  if (merged.serviceNewer) {
    if (remote.title) session.title = remote.title;
    if (updated) session.updatedAt = updated;
    markHeld(session);
  } else {
    if (updated && timeOf(updated) > timeOf(session.updatedAt)) session.updatedAt = updated;
    // The service lacks messages of this session: give it the whole local copy.
    syncSessionToServer(session);
  }
  if (epoch === viewEpoch) {
    currentSessionId = sid;
    renderSessionList();
    if (!turnOnScreen()) renderHistory();
  } else {
    renderSessionList();
    if (sid === currentSessionId && changed && !turnOnScreen()) renderHistory();
  }
}

// Which sessions the trim may drop, in the order it tries: those the service holds (they come back
// from it), then empty ones, and only then any other; each pass goes from the end of the list.
const TRIM_PASSES = [
  (s, serviceIds) => serviceIds.has(s.id),
  (s) => !s.messages.length,
  () => true,
];

// Keeps the list at SESSION_MAX, never dropping the current session.
function trimSessions(serviceIds) {
  const current = currentSession();
  for (const droppable of TRIM_PASSES) {
    for (let i = sessions.length - 1; i >= 0 && sessions.length > SESSION_MAX; i--) {
      const s = sessions[i];
      if (s !== current && droppable(s, serviceIds)) sessions.splice(i, 1);
    }
  }
}

export async function refreshSessionsFromServer() {
  if (MOCK_ENABLED) return;
  const epoch = viewEpoch;
  try {
    const data = await fetchSessionList();
    const list = data && typeof data === 'object' ? data.sessions : null;
    if (!Array.isArray(list) || !list.length) return;
    const entries = list
      .filter(
        (e) => e && typeof e === 'object' && e.id !== undefined && e.id !== null && e.id !== '',
      )
      .map((e) => ({ id: String(e.id), title: e.title, updated: toIso(e.updated) }));
    if (!entries.length) return;
    for (const entry of entries) {
      const local = sessions.find((s) => s.id === entry.id);
      if (!local) {
        const title = entry.title || DEFAULT_TITLE;
        sessions.unshift({
          id: entry.id,
          title,
          createdAt: entry.updated,
          updatedAt: entry.updated,
          messages: [],
        });
      } else if (timeOf(entry.updated) >= timeOf(local.updatedAt)) {
        if (entry.title) local.title = entry.title;
        local.updatedAt = entry.updated;
      }
    }
    trimSessions(new Set(entries.map((e) => e.id)));
    // Only a session still listed is opened, so the full fetch never brings back one the trim left
    // out.
    const current = currentSession();
    const listed = (e) => sessions.some((s) => s.id === e.id);
    const target = entries.find((e) => e.id === current?.id) || entries.find(listed);
    if (target) await fetchFullSession(target.id, epoch);
    saveSessions();
    renderSessionList();
  } catch {}
}

export function currentSession() {
  return sessions.find((s) => s.id === currentSessionId) || sessions[0] || null;
}

export function ensureSession() {
  let session = currentSession();
  if (!session) {
    session = makeSession();
    sessions.unshift(session);
    currentSessionId = session.id;
  }
  return session;
}

// The user's message of a new turn. The user chose what the flow shows, so no service answer asked
// for earlier may move the view now.
export function addUserMessage(session, text) {
  session.messages.push({ role: 'user', content: text });
  updateSessionTitle(session);
  session.updatedAt = nowIso();
  viewEpoch++;
}

// The end of a turn: the reply is stored when there is one, the session is touched either way.
export function addReply(session, reply) {
  if (reply !== null) session.messages.push({ role: 'assistant', content: reply });
  session.updatedAt = nowIso();
}

export function updateSessionTitle(session) {
  const first = session?.messages?.find(
    (m) => m && m.role === 'user' && typeof m.content === 'string',
  );
  if (!first) return;
  session.title = first.content.replace(/\s+/g, ' ').trim().slice(0, 28) || DEFAULT_TITLE;
}

export function newSession() {
  stopStreaming();
  const session = makeSession();
  sessions.unshift(session);
  currentSessionId = session.id;
  viewEpoch++;
  saveSessions();
  renderSessionList();
  renderHistory();
  setStatusText(`已新建会话「${session.title}」`, true);
}

export function renderSessionList() {
  const list = $('session-list');
  if (!list) return;
  list.textContent = '';
  const current = currentSession();
  for (const s of sessions) {
    const row = el('div', s === current ? 'session-item active' : 'session-item');
    row.appendChild(el('div', 'session-title', s.title || DEFAULT_TITLE));
    row.appendChild(
      el('div', 'session-meta', `${s.messages.length} 条消息 · ${relTime(s.updatedAt)}`),
    );
    row.addEventListener('click', () => switchSession(s.id));
    list.appendChild(row);
  }
}

export function switchSession(id) {
  stopStreaming();
  currentSessionId = id;
  viewEpoch++;
  renderSessionList();
  renderHistory();
  fetchFullSession(id);
}

export function renderHistory() {
  const box = $('chat-box');
  if (!box) return;
  box.textContent = '';
  const session = currentSession();
  if (!session || !session.messages.length) {
    box.appendChild(el('div', 'assistant-wrap', WELCOME_TEXT));
    return;
  }
  for (const m of session.messages) {
    const content = m && typeof m === 'object' ? m.content : m;
    if (m && m.role === 'user') {
      const row = el('div', 'msg-user');
      row.appendChild(el('div', 'bubble user', content ?? ''));
      box.appendChild(row);
    } else {
      const wrap = el('div', 'assistant-wrap');
      wrap.appendChild(el('div', 'bubble assistant', content ?? ''));
      box.appendChild(wrap);
    }
  }
  scrollChat();
}

// ---- 7. Theme ----

// The root's data-theme attribute; only an explicit user choice is stored.
export const THEME_KEY = 'pellix-theme';

export function getPreferredTheme() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (stored === 'dark' || stored === 'light') return stored;
  } catch {}
  if (
    typeof window.matchMedia === 'function' &&
    window.matchMedia('(prefers-color-scheme: dark)').matches
  ) {
    return 'dark';
  }
  return 'light';
}

export function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  const btn = $('theme-toggle');
  if (!btn) return;
  const dark = theme === 'dark';
  btn.textContent = dark ? '☀️' : '🌙';
  btn.title = dark ? '切换到亮色主题' : '切换到暗色主题';
}

export function toggleTheme() {
  const next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
  applyTheme(next);
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {}
}

export function initTheme() {
  applyTheme(getPreferredTheme());
  $('theme-toggle')?.addEventListener('click', toggleTheme);
}

// ---- 8. Sidebar tabs ----

export function switchSidebarTab(name) {
  const sessionsOn = name === 'sessions';
  const treeOn = name === 'tree';
  $('stab-sessions')?.classList.toggle('active', sessionsOn);
  $('pane-sessions')?.classList.toggle('active', sessionsOn);
  $('stab-tree')?.classList.toggle('active', treeOn);
  $('pane-tree')?.classList.toggle('active', treeOn);
}

export function initSidebar() {
  $('stab-sessions')?.addEventListener('click', () => switchSidebarTab('sessions'));
  $('stab-tree')?.addEventListener('click', () => switchSidebarTab('tree'));
  $('new-session')?.addEventListener('click', () => newSession());
}

// ---- 9. Send controller and run-mode dispatch ----

let sending = false;
let streamController = null;
let activeTurn = null;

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

export function stopStreaming() {
  if (!streamController) return;
  streamController.abort();
  streamController = null;
}

export function setComposerLocked(locked) {
  for (const id of LOCKED_CONTROLS) {
    const control = $(id);
    if (control) control.disabled = locked;
  }
  // The voice button has its own owner, which knows whether a recording runs.
  updateVoiceBtn();
}

export function autoResizeInput() {
  const input = $('message-input');
  if (!input) return;
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 160)}px`;
}

const tierRank = (tier) => (hasOwn(TIER_RANK, tier) ? TIER_RANK[tier] : 1);

export function updateModelHint() {
  updateTermStatus();
  const select = $('model-select');
  const hint = $('model-hint');
  if (!select || !hint) return;
  const info = modelInfo(select.value);
  let text = info.name ? `Pellix·${info.name} · ${info.tier} · ${info.ctx} 上下文` : '';
  hint.title = info.desc;
  const minTier = hasOwn(MODE_MIN_TIER, runMode) ? MODE_MIN_TIER[runMode] : 'PX-1';
  if (tierRank(select.value) < tierRank(minTier)) {
    hint.style.color = 'var(--err)';
    text += ` ⚠ 低于 ${runMode} 模式门槛(${minTier} ${modelInfo(minTier).name}起)`;
  } else hint.style.color = '';
  hint.textContent = text;
}

export function initChat() {
  const select = $('model-select');
  if (select) {
    for (const tier of MODEL_TIERS) {
      const info = modelInfo(tier);
      const option = el('option', '', modelOptionLabel(tier));
      option.value = tier;
      option.title = `${info.desc}(上下文 ${info.ctx})`;
      select.appendChild(option);
    }
    select.addEventListener('change', updateModelHint);
  }
  updateModelHint();
  try {
    localStorage.removeItem('pellix-api-key');
  } catch {}
  updateChatModeLabel();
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
// cluster jobs are section 10's.
const TURN_RUNNERS = { chat: runChatTurn, agent: runAgentJob, cluster: runClusterJob };

const turnRunner = (mode) => (hasOwn(TURN_RUNNERS, mode) ? TURN_RUNNERS[mode] : runChatTurn);

export async function sendChat() {
  if (streamController) {
    stopStreaming();
    return;
  }
  const input = $('message-input');
  if (!input) return;
  const text = input.value.trim();
  if (!text || sending) return;
  input.value = '';
  autoResizeInput();

  const session = ensureSession();
  addUserMessage(session, text);
  saveSessions();
  renderSessionList();
  appendUserBubble(text);

  const wrap = createAssistantWrap();
  const think = createThinkPanel(wrap);
  const bubble = el('div', 'bubble assistant');
  const textSpan = el('span', 'stream-text');
  const cursor = el('span', 'stream-cursor', '▍');
  bubble.append(textSpan, cursor);
  wrap.appendChild(bubble);
  scrollChat();

  const controller = new AbortController();
  sending = true;
  streamController = controller;
  setSendButton(true);
  setComposerLocked(true);

  const turn = {
    session,
    wrap,
    think,
    bubble,
    cursor,
    view: createTextView(textSpan),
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
  activeTurn = turn;

  try {
    await turnRunner(runMode)(turn);
    await completeTurn(turn);
  } catch (err) {
    failTurn(turn, err);
  } finally {
    endTurn(turn);
  }
}

async function runChatTurn(turn) {
  await streamReply(turn);
  await finishStream(turn);
}

async function streamReply(turn) {
  const result = await doStream({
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

async function completeTurn(turn) {
  const empty = !turn.replyText;
  const reply = empty ? '（空回复）' : turn.replyText;
  if (!turn.planShown) turn.view.set(reply);
  addReply(turn.session, empty ? null : reply);
  if (!empty && voiceMode) playTtsReply(reply);
  await nextTask();
  saveSessions();
  // The view may have moved to another session meanwhile; this one still goes to the service.
  if (turn.session !== currentSession()) syncSessionToServer(turn.session);
  renderSessionList();
}

function failTurn(turn, err) {
  const onScreen = turn.wrap.isConnected;
  if (err && err.name === 'AbortError') {
    if (!turn.view.text) {
      turn.wrap.remove();
      if (onScreen) appendMetaToBox('⏹ 已手动停止(无内容生成)');
    } else if (onScreen) {
      appendMetaToWrap(turn.wrap, '⏹ 已手动停止(保留已生成部分)');
    }
    return;
  }
  turn.wrap.remove();
  if (onScreen) appendErrorRow(`请求失败: ${errText(err)}`);
}

// A turn's wrap still in the flow must not be wiped by a redraw of the history.
export const turnOnScreen = () => !!activeTurn && activeTurn.wrap.isConnected;

function endTurn(turn) {
  turn.view.flush();
  turn.think.flush();
  sending = false;
  streamController = null;
  if (activeTurn === turn) activeTurn = null;
  turn.cursor.remove();
  setSendButton(false);
  setComposerLocked(false);
  $('message-input')?.focus();
}

// ---- 10. Run modes: mode table, mode buttons, agent and cluster jobs ----

// The built-in mode table, in use until the service's own table has loaded.
export const MODE_META_FALLBACK = {
  chat: {
    name: '普通对话',
    icon: '💬',
    req: '全部档位 · PX-1 Alba免费',
    note: '其余按 token 计费',
  },
  agent: { name: 'Agent 模式', icon: '🤖', req: '需 PX-3 Cirro起', note: 'PX-4 Dorsa ¥0.15/轮' },
  cluster: {
    name: 'Agent 集群',
    icon: '🌐',
    req: '需 PX-4 Dorsa起',
    note: 'PX-5 Evra 任务费 ¥2.5 + worker 轮次费',
  },
};
const RUN_MODES = ['chat', 'agent', 'cluster'];
// The tier a mode raises a selection below its minimum to.
const MODE_AUTO_TIER = { agent: 'PX-4', cluster: 'PX-5' };
const AGENT_MAX_TURNS = 8;
const NO_TOOL_RESULT = '未收到工具结果(可能被中断或超出 maxTurns)';

let runMode = 'chat';
let modeMeta = MODE_META_FALLBACK;

export function initRunModes() {
  for (const btn of document.querySelectorAll('.mode-btn'))
    btn.addEventListener('click', () => setRunMode(btn.dataset.mode));
  loadAgentModes().then(updateModeUI);
  updateModeUI();
}

const feeFor = (fees, tier) =>
  fees && typeof fees === 'object' && isPresent(fees[tier]) ? String(fees[tier]) : null;

function modeEntryFrom(mode, tierNames, builtin) {
  const tier = mode.defaultTier;
  const tierName = isSet(tierNames?.[tier]) ? tierNames[tier] : tier;
  let note = isSet(mode.free) ? mode.free : builtin.note;
  const perTurn = feeFor(mode.feePerTurn, tier);
  if (perTurn !== null) note = `${tier} ${tierName} ¥${perTurn}/轮`;
  const perTask = feeFor(mode.feePerTask, tier);
  if (perTask !== null) note = `${tier} ${tierName} 任务费 ¥${perTask} + worker 轮次费`;
  return {
    name: mode.name,
    icon: isSet(mode.icon) ? mode.icon : builtin.icon,
    req: `需 ${mode.minTier} 起`,
    note,
  };
}

// Optional: a table that cannot be loaded leaves the built-in one in place, without a word.
export async function loadAgentModes() {
  try {
    const catalog = await withMock(() => fetchAgentModes({ endpoint: SERVICE_BASE }));
    if (!Array.isArray(catalog?.modes)) return;
    const table = { ...MODE_META_FALLBACK };
    for (const mode of catalog.modes) {
      if (mode && RUN_MODES.includes(mode.id))
        table[mode.id] = modeEntryFrom(mode, catalog.tierNames, MODE_META_FALLBACK[mode.id]);
    }
    modeMeta = table;
  } catch {}
}

const modeEntry = (mode) => (hasOwn(modeMeta, mode) ? modeMeta[mode] : null);

export function updateModeUI() {
  for (const btn of document.querySelectorAll('.mode-btn'))
    btn.classList.toggle('on', btn.dataset.mode === runMode);
  const entry = modeEntry(runMode) || {};
  const hint = $('mode-hint');
  if (hint) {
    const [icon, name, req, note] = [entry.icon, entry.name, entry.req, entry.note].map(textOf);
    hint.textContent = `${icon} ${name} · ${req} · ${note}`;
    hint.title = textOf(entry.note);
  }
  const options = $('cluster-options');
  if (options) options.hidden = runMode !== 'cluster';
  // The tier hint also redraws the terminal status bar.
  updateModelHint();
}

// A mode change only ever raises the tier, never lowers it.
export function setRunMode(mode) {
  if (!RUN_MODES.includes(mode)) return;
  runMode = mode;
  updateModeUI();
  const select = $('model-select');
  if (select) {
    const minTier = hasOwn(MODE_MIN_TIER, mode) ? MODE_MIN_TIER[mode] : 'PX-1';
    if (tierRank(select.value) < tierRank(minTier)) {
      const autoTier = hasOwn(MODE_AUTO_TIER, mode) ? MODE_AUTO_TIER[mode] : 'PX-4';
      select.value = autoTier;
      updateModelHint();
      const autoName = modelInfo(autoTier).name || autoTier;
      setStatusText(`已自动升档到 ${autoTier} ${autoName}(${mode} 模式要求 ${minTier} 起)`, true);
      return;
    }
  }
  const entry = modeEntry(mode) || {};
  setStatusText(
    `${textOf(entry.icon)} ${firstText(entry.name, mode)} · ${textOf(entry.req)}`,
    true,
  );
}

// The terminal status bar's mode item.
function modeStatusText() {
  const entry = modeEntry(runMode) || {};
  return `${textOf(entry.icon)} ${firstText(entry.name, runMode)}`;
}

// The send controller runs the agent and cluster jobs from its table of turn runners: one request
// each, whose whole result is drawn when it arrives.

function jobRequest(turn) {
  return {
    endpoint: SERVICE_BASE,
    model: turn.model,
    messages: turn.session.messages.slice(),
    apiKey: turn.apiKey,
    persona: turn.persona,
    signal: turn.controller.signal,
  };
}

function failedJob(res, fallback) {
  return new Error(isSet(res?.error) ? String(res.error) : fallback);
}

// One card per tool call, resolved at once; `resolveMissing` decides whether a call without a
// result is shown as failed or keeps its spinner.
function addJobToolCards(wrap, cards, tools, idPrefix, resolveMissing) {
  tools.forEach((tool, i) => {
    const id = `${idPrefix}${i}`;
    const done = isPresent(tool?.result);
    addToolCard(wrap, cards, {
      id,
      name: tool?.tool,
      input: tool?.args,
      status: done ? 'complete' : 'running',
    });
    if (done) resolveToolCard(cards, { id, output: tool.result, status: 'complete' });
    else if (resolveMissing)
      resolveToolCard(cards, { id, output: NO_TOOL_RESULT, status: 'error' });
  });
}

// The end shared by both jobs: the reply text, no thinking panel and the done row.
function finishJob(turn, res, routeName) {
  turn.replyText = firstText(res.content, res.error);
  turn.think.finish('');
  appendDoneInfo(turn.wrap, { routeName });
}

async function runAgentJob(turn) {
  const res = await withMock(() =>
    runAgentMode({ ...jobRequest(turn), maxTurns: AGENT_MAX_TURNS }),
  );
  if (res.ok === false) throw failedJob(res, 'Agent 执行失败');
  const tools = Array.isArray(res.tools) ? res.tools : [];
  addJobToolCards(turn.wrap, new Map(), tools, 'agent-', true);
  finishJob(turn, res, 'Agent 模式');
  if (isPresent(res.turnCount))
    appendMetaToWrap(turn.wrap, `共 ${res.turnCount} 轮 · ${tools.length} 次工具调用`, false);
}

function clusterOptions() {
  const count = (id, fallback, max) => Math.min(max, Math.round(Number($(id)?.value || fallback)));
  return {
    maxWorkers: count('cluster-workers', 3, 6),
    workerMaxTurns: count('cluster-turns', 4, 8),
    workerModel: $('cluster-worker-model')?.value || 'PX-3',
  };
}

function addWorkerCards(wrap, cards, worker) {
  const w = worker && typeof worker === 'object' ? worker : {};
  const ok = !!w.ok;
  addToolCard(wrap, cards, {
    id: w.id,
    name: `🤖 ${textOf(w.id)} · ${textOf(w.task).slice(0, 30)}`,
    input: { 轮次: w.turnCount, 状态: ok ? '完成' : '失败' },
    status: ok ? 'running' : 'error',
  });
  resolveToolCard(
    cards,
    ok
      ? { id: w.id, output: firstText(w.content) || '(无输出)', status: 'complete' }
      : { id: w.id, output: firstText(w.error) || 'worker 失败', status: 'error' },
  );
  const tools = Array.isArray(w.tools) ? w.tools : [];
  addJobToolCards(wrap, cards, tools, `${textOf(w.id)}-tool-`, false);
}

function clusterSummary(res, workerCount) {
  let text = `${workerCount} 个 worker`;
  if (isPresent(res.turnCount)) text += ` · 共 ${res.turnCount} 轮`;
  if (res.fee && typeof res.fee === 'object') {
    const yuan = isPresent(res.fee.yuan) ? res.fee.yuan : '?';
    const note = isSet(res.fee.note) ? `(${res.fee.note})` : '';
    text += ` · 费用 ¥${yuan}${note}`;
  }
  return text;
}

async function runClusterJob(turn) {
  const res = await withMock(() => runAgentCluster({ ...jobRequest(turn), ...clusterOptions() }));
  if (res.ok === false) throw failedJob(res, '集群执行失败');
  const workers = Array.isArray(res.workers) ? res.workers : [];
  const cards = new Map();
  for (const worker of workers) addWorkerCards(turn.wrap, cards, worker);
  const subtasks = res.plan?.subtasks;
  if (Array.isArray(subtasks) && subtasks.length) {
    renderPlanCard(
      turn.wrap,
      subtasks.map((task, i) => ({
        title: `worker ${i + 1} · ${textOf(task).slice(0, 40)}`,
        status: 'complete',
      })),
    );
  }
  finishJob(turn, res, 'Agent 集群');
  appendMetaToWrap(turn.wrap, clusterSummary(res, workers.length), false);
  registerClusterTree(res);
}

// ---- 11. Task tree: tab, task submission and polling, detail dialog, cluster groups ----

let treeData = null;
let treeIndex = null;
let autoExpanded = false;
const expanded = new Set();
const pollingJobs = new Map();
// Rows of the drawn tree → their node ids; one click listener on the box serves them all.
const rowNodeIds = new WeakMap();
// The tree on screen: its container and the drawn nodes of its top level, kept between draws so
// a redraw changes only the rows whose node changed.
let drawnTree = null;

const TASK_POLL_MS = 3000;
const TASK_POLL_MAX = 10;
const FINAL_TASK_STATUSES = ['complete', 'failed'];
const TREE_STAT_LABELS = [
  ['total', '共'],
  ['active', '活跃'],
  ['complete', '完成'],
  ['blocked', '阻塞'],
  ['softDeleted', '软删'],
  ['pendingDelete', '待删'],
];

export function initTasks() {
  $('refresh-tree')?.addEventListener('click', () => refreshTree());
  $('hide-deleted')?.addEventListener('change', () => renderTree());
  $('run-task')?.addEventListener('click', () => createTask());
  $('new-task-text')?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !(e.metaKey || e.ctrlKey)) return;
    e.preventDefault();
    createTask();
  });
  $('tree-box')?.addEventListener('click', onTreeClick);
  $('detail-close')?.addEventListener('click', closeDetail);
  const overlay = $('detail-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeDetail();
  });
  refreshTree();
}

function showIn(box, node) {
  if (!box) return;
  box.textContent = '';
  box.appendChild(node);
}

export async function refreshTree() {
  const box = $('tree-box');
  if (!box) return;
  // A tree on screen stays, scrolled where it was, until the answer redraws what changed.
  if (!treeShown(box)) showIn(box, el('div', 'panel-loading', '加载任务树中…'));
  let tree;
  try {
    tree = await withMock(() => fetchTree());
  } catch (err) {
    taskBoxError(errText(err));
    return;
  }
  treeData = tree;
  treeIndex = buildTaskTree(tree);
  if (!autoExpanded) {
    for (const id of Object.keys(tree.nodes)) {
      const kind = tree.nodes[id]?.kind;
      if (kind === 'root' || kind === 'group') expanded.add(id);
    }
    autoExpanded = true;
  }
  renderTreeStats();
  renderTree();
}

export function taskBoxError(msg) {
  showIn($('tree-box'), el('div', 'panel-error', `加载任务树失败: ${msg}`));
}

export function renderTreeStats() {
  const stats = treeData?.stats && typeof treeData.stats === 'object' ? treeData.stats : {};
  const parts = [];
  for (const [key, label] of TREE_STAT_LABELS) {
    if (typeof stats[key] === 'number') parts.push(`${label} ${stats[key]}`);
  }
  const revision = isPresent(treeData?.revision) ? treeData.revision : '?';
  const line = $('tree-stats');
  if (line) line.textContent = `rev ${revision} · ${parts.join(' · ')}`;
}

export function renderTree() {
  const box = $('tree-box');
  if (!box) return;
  if (!treeIndex) {
    drawnTree = null;
    showIn(box, el('div', 'panel-loading', '暂无任务树数据'));
    return;
  }
  if (!treeShown(box)) {
    drawnTree = { container: el('div', 'tree-root'), blocks: new Map() };
    showIn(box, drawnTree.container);
  }
  const { rootId, orphans } = treeIndex;
  const top = orphans.filter((id) => id !== rootId);
  if (rootId !== null) top.unshift(rootId);
  const pass = { hideDeleted: !!$('hide-deleted')?.checked, onPath: new Set(), now: Date.now() };
  drawnTree.blocks = drawList(drawnTree.container, top, drawnTree.blocks, pass);
}

// Whether the box shows the drawn tree (rather than a loading or failure line).
const treeShown = (box) => !!drawnTree && drawnTree.container.parentNode === box;

function treeNode(id) {
  const node = hasOwn(treeIndex.nodes, id) ? treeIndex.nodes[id] : null;
  return node && typeof node === 'object' ? node : null;
}

const isDeletedNode = (node) => isSet(node.deletionState) && node.deletionState !== 'none';

function visibleKids(id, hideDeleted) {
  const list = treeIndex.childrenMap.get(String(id));
  if (!list?.length) return [];
  return list.filter((kid) => {
    const node = treeNode(kid);
    return node && !(hideDeleted && isDeletedNode(node));
  });
}

function rollUpText(kids) {
  let n = 0;
  let done = 0;
  for (const kid of kids) {
    const status = treeNode(kid).status;
    if (!isSet(status)) continue;
    n += 1;
    if (status === 'complete') done += 1;
  }
  return `完成 ${done}/${n}${done === n && n !== 0 ? ' · 全部完成 ✅' : ''}`;
}

const recordOf = (v) => (v && typeof v === 'object' ? v : {});

// Everything a node's own lines show, as plain values: a redraw compares them with what the
// block shows and rebuilds the lines only when one differs.
function nodeView(nodeId, node, kids) {
  const spec = recordOf(node.taskSpec);
  const metrics = recordOf(node.metrics);
  const kind = isSet(node.kind) ? node.kind : 'task';
  let caret = 'none';
  if (kids.length) caret = expanded.has(nodeId) ? 'open' : 'closed';
  return {
    caret,
    name: isSet(node.name) ? node.name : nodeId,
    kind,
    status: isSet(node.status) ? node.status : 'unknown',
    deleted: isDeletedNode(node),
    group: isSet(spec.concurrencyGroup) ? spec.concurrencyGroup : '',
    rollUp: kind === 'group' && kids.length ? rollUpText(kids) : '',
    goal: isSet(spec.goal) && spec.goal !== node.name ? String(spec.goal).slice(0, 120) : '',
    turns: typeof metrics.turns === 'number' ? metrics.turns : null,
    bytes: typeof metrics.bytes === 'number' ? metrics.bytes : null,
    dependsOn: Array.isArray(spec.dependsOn) ? spec.dependsOn.length : 0,
    artifacts: Array.isArray(metrics.artifacts) ? metrics.artifacts.length : null,
    updatedAt: node.updatedAt,
  };
}

const NODE_VIEW_KEYS = Object.keys(nodeView('', {}, []));

function sameView(a, b) {
  for (const key of NODE_VIEW_KEYS) if (a[key] !== b[key]) return false;
  return true;
}

const CARETS = {
  none: ['caret none', '·'],
  open: ['caret open', '▾'],
  closed: ['caret', '▸'],
};

// The meta line's text and the moment its relative time next changes.
function metaLine(view, now) {
  const parts = [];
  if (view.turns !== null) parts.push(`${view.turns} turns`);
  if (view.bytes !== null) parts.push(fmtTokens(view.bytes));
  if (view.dependsOn) parts.push(`依赖 ${view.dependsOn}`);
  if (view.artifacts !== null) parts.push(`产物 ${view.artifacts}`);
  const updated = relTimeAt(view.updatedAt, now);
  parts.push(`更新于 ${updated.text}`);
  return { text: parts.join(' · '), until: updated.until };
}

// A drawn node: its block, what its own lines show, and the blocks drawn in its child container
// (none while it is closed: a closed subtree has no elements at all).
function newDrawnNode() {
  return {
    block: el('div'),
    view: null,
    meta: null,
    metaUntil: 0,
    childBox: null,
    kids: new Map(),
  };
}

// The row and the lines under it, put in front of the child container the block keeps.
function drawOwnLines(drawn, nodeId, view, now) {
  const { block } = drawn;
  for (const child of [...block.children]) if (child !== drawn.childBox) child.remove();
  block.className = view.deleted ? 'tnode deleted' : 'tnode';
  const row = el('div', 'trow');
  row.append(
    el('span', ...CARETS[view.caret]),
    el('span', 'tnode-name', view.name),
    badge(view.kind, 'bd-kind'),
    badge(view.status, `bd-status ${statusBadgeClass(view.status)}`),
  );
  if (view.deleted) row.appendChild(badge('已软删', 'bd-del'));
  if (view.group !== '') row.appendChild(badge(`组 ${view.group}`, 'bd-muted'));
  rowNodeIds.set(row, nodeId);
  const lines = [row];
  if (view.rollUp) lines.push(el('div', 'tnode-goal', view.rollUp));
  if (view.goal) lines.push(el('div', 'tnode-goal', view.goal));
  const meta = metaLine(view, now);
  drawn.meta = el('div', 'tnode-meta', meta.text);
  drawn.metaUntil = meta.until;
  lines.push(drawn.meta);
  for (const line of lines) block.insertBefore(line, drawn.childBox);
  drawn.view = view;
}

// Draws one node and, when it is open, its subtree, reusing `drawn` (the same node's block from
// the last pass) when there is one. Null when the node is not drawn.
function drawNode(nodeId, drawn, pass) {
  const node = treeNode(nodeId);
  if (!node || (pass.hideDeleted && isDeletedNode(node))) return null;
  const kids = visibleKids(nodeId, pass.hideDeleted);
  const view = nodeView(nodeId, node, kids);
  const here = drawn || newDrawnNode();
  if (!here.view || !sameView(here.view, view)) drawOwnLines(here, nodeId, view, pass.now);
  else if (pass.now >= here.metaUntil) {
    const meta = metaLine(view, pass.now);
    here.meta.textContent = meta.text;
    here.metaUntil = meta.until;
  }
  if (view.caret === 'open') {
    if (!here.childBox) here.childBox = here.block.appendChild(el('div', 'tchildren'));
    pass.onPath.add(nodeId);
    here.kids = drawList(here.childBox, kids, here.kids, pass);
    pass.onPath.delete(nodeId);
  } else if (here.childBox) {
    here.childBox.remove();
    here.childBox = null;
    here.kids = new Map();
  }
  return here;
}

// Draws the nodes `ids` in order into `box`, reusing the blocks of `before` (id → drawn node of
// the last pass into this box). A node already being drawn higher up the same branch (a parent
// cycle in the data) is skipped. Returns the id → drawn node map of this pass.
function drawList(box, ids, before, pass) {
  const after = new Map();
  for (const id of ids) {
    if (pass.onPath.has(id)) continue;
    const drawn = drawNode(id, before.get(id), pass);
    if (drawn) after.set(id, drawn);
  }
  if (!sameBlocks(before, after)) placeBlocks(box, before, after);
  return after;
}

// Whether two passes drew the same blocks in the same order (the usual redraw: nothing to move).
function sameBlocks(before, after) {
  if (before.size !== after.size) return false;
  const old = before.values();
  for (const drawn of after.values()) if (old.next().value !== drawn) return false;
  return true;
}

// Removes the blocks no longer drawn, then puts the rest in order, moving only those out of place.
function placeBlocks(box, before, after) {
  for (const [id, drawn] of before) if (after.get(id) !== drawn) drawn.block.remove();
  let next = box.firstChild;
  for (const drawn of after.values()) {
    if (drawn.block === next) next = next.nextSibling;
    else box.insertBefore(drawn.block, next);
  }
}

// A row with kids opens or closes; a task row also shows its detail (a task with kids does both).
function onTreeClick(e) {
  const row = e.target instanceof Element ? e.target.closest('.trow') : null;
  if (!row || !rowNodeIds.has(row) || !treeIndex) return;
  const id = rowNodeIds.get(row);
  const node = treeNode(id);
  if (!node) return;
  if (visibleKids(id, !!$('hide-deleted')?.checked).length) {
    if (expanded.has(id)) expanded.delete(id);
    else expanded.add(id);
    renderTree();
  }
  if (node.kind === 'task') loadTaskDetail(id);
}

export async function createTask() {
  const input = $('new-task-text');
  const button = $('run-task');
  const out = $('new-task-result');
  const text = (input?.value || '').trim();
  if (!text || button?.disabled) return;
  if (button) button.disabled = true;
  showIn(out, el('div', 'panel-loading', '提交任务中…'));
  try {
    const res = await withMock(() => runTask(text));
    if (input) input.value = '';
    const card = el('div', 'result-card');
    card.append(
      el('div', 'result-title', '✓ 任务已提交(后台执行)'),
      el('div', 'result-line', `taskId: ${isPresent(res.taskId) ? res.taskId : '?'}`),
    );
    if (isSet(res.status)) card.appendChild(el('div', 'result-line', `初始状态: ${res.status}`));
    if (isSet(res.note)) card.appendChild(el('div', 'result-line', res.note));
    showIn(out, card);
    refreshTree();
    pollNewTask(res.taskId, card);
  } catch (err) {
    showIn(out, el('div', 'panel-error', `创建任务失败: ${errText(err)}`));
  } finally {
    if (button) button.disabled = false;
  }
}

// Ticks do not wait for earlier answers; each answer reads the count when it arrives. An answer
// that arrives after the stop only updates the line.
export function pollNewTask(taskId, card) {
  if (!isSet(taskId) || pollingJobs.has(taskId)) return;
  const line = el('div', 'result-line poll-line');
  card.appendChild(line);
  let polls = 0;
  let stopped = false;
  const stop = () => {
    stopped = true;
    clearInterval(timer);
    if (pollingJobs.get(taskId) === timer) pollingJobs.delete(taskId);
  };
  const timer = setInterval(() => {
    polls += 1;
    withMock(() => fetchTask(taskId)).then(
      (detail) => {
        const status = detail?.status;
        line.textContent = `第 ${polls} 次轮询: 状态 ${isSet(status) ? status : '?'}`;
        if (stopped || !(FINAL_TASK_STATUSES.includes(status) || polls >= TASK_POLL_MAX)) return;
        stop();
        refreshTree();
      },
      (err) => {
        line.textContent = `第 ${polls} 次轮询失败: ${errText(err)}`;
        if (polls >= TASK_POLL_MAX) stop();
      },
    );
  }, TASK_POLL_MS);
  pollingJobs.set(taskId, timer);
}

export async function loadTaskDetail(taskId) {
  const box = $('detail-box');
  showIn(box, el('div', 'panel-loading', `加载任务 ${taskId} 详情…`));
  $('detail-overlay')?.classList.remove('hidden');
  try {
    renderTaskDetail(await withMock(() => fetchTask(taskId)));
  } catch (err) {
    showIn(box, el('div', 'panel-error', `获取任务详情失败: ${errText(err)}`));
  }
}

export function renderTaskDetail(node) {
  const box = $('detail-box');
  if (!box) return;
  box.textContent = '';
  if (!isRecord(node)) {
    box.appendChild(el('div', 'panel-error', '任务详情为空或格式异常'));
    return;
  }
  const container = el('div', 'detail-tree');
  appendDetailNode(container, node, 0);
  box.appendChild(container);
}

export function appendDetailNode(container, node, depth) {
  const status = isSet(node.status) ? node.status : 'unknown';
  const block = el('div', 'dnode');
  const row = el('div', 'drow');
  row.style.paddingLeft = `${depth * 16}px`;
  row.append(
    badge(status, `bd-status ${statusBadgeClass(status)}`),
    el('span', 'dname', isSet(node.name) ? node.name : '(未命名)'),
    el('span', 'did', firstText(node.taskId, node.id)),
  );
  block.appendChild(row);
  if (Array.isArray(node.children)) {
    for (const child of node.children)
      if (isRecord(child)) appendDetailNode(block, child, depth + 1);
  }
  container.appendChild(block);
}

export function closeDetail() {
  $('detail-overlay')?.classList.add('hidden');
}

function localTreeIndex() {
  const root = { id: 'root', kind: 'root', name: 'Pellix任务树', status: 'active', parentId: null };
  return { rootId: 'root', nodes: { root }, childrenMap: new Map(), orphans: [] };
}

function workerNodeName(w) {
  const talent = w.talent;
  const who = isSet(talent)
    ? `${isSet(talent.icon) ? talent.icon : '👤'} ${textOf(talent.role)} · `
    : '👤 通用 agent · ';
  return who + textOf(w.task).slice(0, 28);
}

// A finished cluster run as a group of the view; it lives until the next successful load.
export function registerClusterTree(res) {
  const workers = res && Array.isArray(res.workers) ? res.workers : [];
  if (!workers.length) return;
  if (!treeIndex) treeIndex = localTreeIndex();
  const now = new Date();
  const at = now.toISOString();
  const gid = 'cluster-' + now.getTime().toString(36);
  const rounds = res.report?.expandRounds ?? 0;
  const { nodes, childrenMap } = treeIndex;
  nodes[gid] = {
    id: gid,
    kind: 'group',
    name: `集群 · ${now.toLocaleTimeString()}${rounds !== 0 ? ` · 扩编 ${rounds} 轮` : ''}`,
    status: 'complete',
    parentId: 'root',
    taskSpec: { goal: textOf(res.content).slice(0, 60), concurrencyGroup: 'cluster' },
    createdAt: at,
    updatedAt: at,
  };
  const kids = [];
  childrenMap.set(gid, kids);
  for (const worker of workers) {
    const w = worker && typeof worker === 'object' ? worker : {};
    const id = `${gid}-${textOf(w.id)}`;
    nodes[id] = {
      id,
      kind: 'task',
      parentId: gid,
      name: workerNodeName(w),
      status: w.ok ? 'complete' : 'failed',
      taskSpec: { goal: textOf(w.task) },
      metrics: { turns: w.turnCount, bytes: textOf(w.content).length },
      createdAt: at,
      updatedAt: at,
    };
    kids.push(id);
  }
  treeIndex.orphans.push(gid);
  expanded.add(gid);
  renderTreeStats();
  renderTree();
}

// The terminal status bar's tree item.
function treeProgressText() {
  if (!treeIndex) return '🌲 任务树: —';
  let total = 0;
  let done = 0;
  for (const id of Object.keys(treeIndex.nodes)) {
    const node = treeIndex.nodes[id];
    if (node?.kind !== 'task') continue;
    total += 1;
    if (node.status === 'complete') done += 1;
  }
  return `🌲 任务树: ${done}/${total} 完成`;
}

// ---- 12. Service status, address prompt, update check ----

export const DESKTOP_VERSION = '0.4.0';
const HEALTH_INTERVAL_MS = 30000;
const EXAMPLE_SERVICE_BASE = 'http://192.168.1.8:3866';

// The download address of a newer version, once the update check has found one.
let updateUrl = '';

export async function refreshHealth() {
  const retry = $('health-retry');
  if (retry) retry.disabled = true;
  try {
    const health = await withMock(() => fetchHealth());
    const extras = [];
    if (hasValue(health.engine)) extras.push(`引擎 ${health.engine}`);
    if (hasValue(health.provider)) extras.push(String(health.provider));
    if (health.configured && health.configured !== false) extras.push('已配置');
    setEngineText(
      (hasValue(health.engine) ? String(health.engine) : '') +
        (hasValue(health.provider) ? ` · ${health.provider}` : ''),
    );
    const service = hasValue(health.service) ? health.service : 'pellix';
    const version = hasValue(health.version) ? health.version : '?';
    const extraText = extras.length ? ` · ${extras.join(' · ')}` : '';
    setStatusText(
      `Pellix服务在线 · ${service} v${version}${extraText} · 检查于 ${new Date().toLocaleTimeString()}`,
      true,
    );
  } catch (err) {
    setStatusText(
      `Pellix服务不可达(${SERVICE_BASE}): ${errText(err)} — 请确认服务已启动; 手机同 Wi-Fi 时在 ⚙ 设置中填写服务地址`,
      false,
    );
    askServiceBase();
  } finally {
    if (retry) retry.disabled = false;
  }
}

// First run without a reachable service: the page may be open on a phone, so ask for the address
// of the computer that runs the service. The new address takes effect by reloading.
function askServiceBase() {
  try {
    if (!window.localStorage || window.localStorage.getItem(SERVICE_BASE_KEY)) return;
  } catch {
    return;
  }
  if (typeof window.prompt !== 'function') return;
  const answer = window.prompt(
    `请填写Pellix服务地址(手机与电脑同一 Wi-Fi, 如 ${EXAMPLE_SERVICE_BASE}):`,
    EXAMPLE_SERVICE_BASE,
  );
  if (typeof answer !== 'string' || answer.trim() === '') return;
  const base = serviceAddress(answer);
  if (!base) {
    setStatusText(
      `服务地址「${answer.trim()}」无效, 未保存: 需要 http(s) 地址或 主机[:端口], 如 192.168.1.8:3866`,
      false,
    );
    return;
  }
  setServiceBase(base);
  window.location.reload();
}

const HAS_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const HOST_AND_PORT = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:\d+)?$/;

// The address to store for a typed answer, or null; the one trailing "/" goes when it is stored.
// Without a scheme the answer means http when it is a host with an optional port. Only an http(s)
// address with a host is stored: anything else would become the base of every request and, once
// stored, the prompt would never come back to correct it.
function serviceAddress(answer) {
  const text = answer.trim();
  const asTyped = HAS_SCHEME.test(text) || !HOST_AND_PORT.test(text.replace(/\/$/, ''));
  const candidate = asTyped ? text : `http://${text}`;
  try {
    const url = new URL(candidate);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== ''
      ? candidate
      : null;
  } catch {
    return null;
  }
}

export function initStatus() {
  $('health-retry')?.addEventListener('click', refreshHealth);
  refreshHealth();
  setInterval(refreshHealth, HEALTH_INTERVAL_MS);
}

export async function checkForUpdates() {
  let answer;
  try {
    answer = await fetchVersionRecord();
  } catch {
    return;
  }
  if (!answer) return;
  const version = answer.version;
  if (typeof version === 'string' && version !== '' && version !== DESKTOP_VERSION) {
    const path = answer.download?.mac?.url;
    const url =
      SERVICE_BASE + (typeof path === 'string' && path.startsWith('/') ? path : '/download.html');
    setStatusText(`发现新版本 ${version}(当前 ${DESKTOP_VERSION}), 点此下载`, true);
    const line = $('status-text');
    if (line) {
      line.style.cursor = 'pointer';
      line.title = url;
      if (!updateUrl) line.addEventListener('click', () => window.open(updateUrl, '_blank'));
    }
    updateUrl = url;
  } else {
    setStatusText(`已是最新版 v${DESKTOP_VERSION}`, true);
  }
}

// ---- 13. Context panel, terminal status bar, approval dialog ----

const TOOL_LOG_MAX = 30;
let toolLog = [];
let lastEngineText = '';
let lastTokens = null;
let pendingApproval = null;

export function setUsage(usage) {
  const box = $('ctx-usage');
  if (!box) return;
  const u = usage && typeof usage === 'object' ? usage : {};
  let percent = null;
  if (hasValue(u.percent)) percent = Number(u.percent);
  else if (Number(u.total) && Number(u.tokens))
    percent = (Number(u.tokens) / Number(u.total)) * 100;
  if (percent !== null && !Number.isFinite(percent)) percent = null;
  const block = el('div', 'usage-block');
  const bar = el('div', 'usage-bar');
  const fill = el('div', 'usage-fill');
  fill.style.width = `${Math.min(100, Math.max(2, percent ?? 0))}%`;
  bar.appendChild(fill);
  const parts = [];
  if (percent !== null) parts.push(`${Math.round(percent)}%`);
  if (hasValue(u.tokens))
    parts.push(`${fmtTokens(u.tokens)}${Number(u.total) ? ` / ${fmtTokens(u.total)}` : ' tokens'}`);
  block.append(bar, el('div', 'usage-text', parts.join(' · ') || '—'));
  box.textContent = '';
  box.appendChild(block);
}

export function updateUsageFromInfo(info) {
  const count = tokenCount(info?.usage);
  if (count === 0) return;
  setUsage({ percent: null, tokens: count, total: null });
  lastTokens = count;
  updateTermStatus();
}

// The engine text of the status bar comes from the health check.
export function setEngineText(text) {
  lastEngineText = text;
  updateTermStatus();
}

export function updateTermStatus() {
  const mode = $('ts-mode');
  if (mode) mode.textContent = modeStatusText();
  const model = $('ts-model');
  if (model) {
    const info = modelInfo($('model-select')?.value || UNSELECTED_TIER);
    model.textContent = `🧠 ${info.name || '—'} · ${info.ctx}`;
  }
  const engine = $('ts-engine');
  if (engine) engine.textContent = lastEngineText ? `⚙ ${lastEngineText}` : '—';
  const tokens = $('ts-tokens');
  if (tokens) tokens.textContent = lastTokens ? `⚡ ${lastTokens} tokens` : '—';
  const tree = $('ts-tree');
  if (tree) tree.textContent = treeProgressText();
}

export function renderMemory(items) {
  const box = $('ctx-memory');
  if (!box) return;
  const list = el('div', 'ctx-list');
  for (const item of Array.isArray(items) ? items : []) {
    if (typeof item === 'string' && item) list.appendChild(el('div', 'ctx-item', `◈ ${item}`));
  }
  box.textContent = '';
  box.appendChild(list);
}

export function logToolCall(name, status, output) {
  const shown = output !== undefined && output !== null && output !== '';
  toolLog.unshift({
    name: hasValue(name) ? String(name) : 'tool',
    status: status === 'error' ? 'error' : 'complete',
    time: new Date().toLocaleTimeString(),
    note: shown ? summarize(output, 80) : '',
  });
  if (toolLog.length > TOOL_LOG_MAX) toolLog = toolLog.slice(0, TOOL_LOG_MAX);
  renderToolLog();
}

export function renderToolLog() {
  const box = $('ctx-tools');
  if (!box) return;
  box.textContent = '';
  if (!toolLog.length) {
    box.appendChild(el('div', 'ctx-empty', '暂无工具调用记录'));
    return;
  }
  for (const entry of toolLog) {
    const row = el('div', 'tlog-row');
    row.append(
      el('span', entry.status === 'error' ? 'st-dot err' : 'st-dot ok'),
      el('span', 'tlog-name', entry.name),
      el('span', 'tlog-time', entry.time),
    );
    if (entry.note) row.title = entry.note;
    box.appendChild(row);
  }
}

export function updateCtxFromEvent(cx) {
  if (!cx || typeof cx !== 'object') return;
  if (cx.usage !== undefined && cx.usage !== null) setUsage(cx.usage);
  if (Array.isArray(cx.memory) && cx.memory.length) renderMemory(cx.memory);
  if (Array.isArray(cx.tools)) {
    for (const tool of cx.tools) {
      if (!tool || typeof tool !== 'object' || !hasValue(tool.name)) continue;
      logToolCall(
        tool.name,
        tool.status || 'complete',
        hasValue(tool.note) ? tool.note : tool.output,
      );
    }
  }
}

export function openApproval(payload) {
  pendingApproval = payload || null;
  const title = $('approval-title');
  if (title) title.textContent = payload?.title || '需要确认';
  const message = $('approval-message');
  if (message) message.textContent = payload?.message || '';
  $('approval-overlay')?.classList.remove('hidden');
}

export function closeApproval() {
  $('approval-overlay')?.classList.add('hidden');
  pendingApproval = null;
}

export async function submitApprovalUI(decision) {
  const request = pendingApproval;
  closeApproval();
  if (!request || request.id === undefined || request.id === null) return;
  const title = request.title || '需要确认';
  try {
    await withMock(() => submitApproval(request.id, decision));
    logToolCall(
      `approval:${title.slice(0, 16)}`,
      decision === 'deny' ? 'error' : 'complete',
      decision,
    );
    setStatusText(`已${decision === 'deny' ? '拒绝' : '允许'}请求「${title}」`, true);
  } catch (err) {
    setStatusText(`审批提交失败: ${errText(err)}`, false);
  }
}

export function initApproval() {
  $('approval-allow')?.addEventListener('click', () => submitApprovalUI('allow'));
  $('approval-deny')?.addEventListener('click', () => submitApprovalUI('deny'));
}

// ---- 14. Settings dialog and session export ----

// The page never holds, stores or sends an API key: the key field stays hidden and empty, and a
// key stored by earlier versions is removed at start (section 9).
const EXPORT_TITLE_RUN = /[^A-Za-z0-9_\-\u4e00-\u9fa5]+/g;
const EXPORT_NAME_CHARS = 24;
const EXPORT_URL_LIFE_MS = 5000;

export function updateChatModeLabel() {
  const label = $('chat-mode-label');
  if (!label) return;
  const key = ($('api-key-input')?.value || '').trim();
  label.textContent = key
    ? '模式: /v1/chat/completions(Bearer)'
    : '模式: /api/chat · 服务端密钥自动管理';
}

export function openSettings() {
  $('settings-overlay')?.classList.remove('hidden');
  const base = $('settings-base');
  if (base) base.value = SERVICE_BASE;
  updateChatModeLabel();
}

export function closeSettings() {
  $('settings-overlay')?.classList.add('hidden');
}

// The address takes effect at the next load; a blank field leaves the stored one alone.
function storeTypedServiceBase() {
  const typed = ($('settings-base')?.value || '').trim();
  if (!typed) return;
  try {
    setServiceBase(typed);
  } catch {}
  setStatusText(`服务地址已更新, 刷新后生效: ${typed}`, true);
}

export function saveSettings() {
  const key = ($('api-key-input')?.value || '').trim();
  updateChatModeLabel();
  setStatusText(key ? '设置已保存(API Key 模式)' : '设置已保存', true);
  closeSettings();
}

export function initSettings() {
  $('settings-save')?.addEventListener('click', saveSettings);
  $('settings-cancel')?.addEventListener('click', closeSettings);
  $('api-key-input')?.addEventListener('input', updateChatModeLabel);
  $('settings-base')?.addEventListener('change', storeTypedServiceBase);
}

export function exportFileName(title, ms) {
  const name = (title || 'session').replace(EXPORT_TITLE_RUN, '_').slice(0, EXPORT_NAME_CHARS);
  return `pellix-${name}-${ms}.md`;
}

export function exportMarkdown(session, iso) {
  const lines = ['# Pellix会话导出', '', `标题: ${session.title}`, `时间: ${iso}`, ''];
  for (const m of session.messages) {
    lines.push(`## ${m?.role === 'user' ? '用户' : 'Pellix'}`, '', textOf(m?.content), '');
  }
  return lines.join('\n');
}

function offerDownload(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const link = el('a');
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), EXPORT_URL_LIFE_MS);
}

export function exportSession() {
  const session = currentSession();
  if (!session) return;
  const now = new Date();
  const text = exportMarkdown(session, now.toISOString());
  const blob = new Blob([text], { type: 'text/markdown;charset=utf-8' });
  offerDownload(blob, exportFileName(session.title, now.getTime()));
  setStatusText(`已导出会话 ${session.title}`, true);
}

// ---- 15. Command palette and talent pool ----

// The lists on display, the last on top: the root list, and the model submenu above it.
let paletteStack = [];
// The rows drawn from the top list and the one the arrow keys have reached.
let paletteRows = [];
let paletteActive = 0;

export const PALETTE_ROOT = [
  {
    id: 'new-session',
    icon: '✚',
    label: '新会话',
    hint: '清空当前流, 开始新对话',
    action: () => newSession(),
  },
  { id: 'model', icon: '🧠', label: '切换模型', hint: 'PX-1 ~ PX-5', action: openModelMenu },
  {
    id: 'tree',
    icon: '🌲',
    label: '任务树',
    hint: '刷新并查看任务树',
    action: () => {
      switchSidebarTab('tree');
      refreshTree();
    },
  },
  {
    id: 'talents',
    icon: '👥',
    label: '人才库',
    hint: '查看 15 个职业 agent',
    action: openTalentPool,
  },
  {
    id: 'voice',
    icon: '🔊',
    label: '语音对话模式',
    hint: 'Pellix回复自动朗读',
    // The spoken-reply toggle belongs to the voice tools; its button is the one way to flip it.
    action: () => $('voice-mode-btn')?.click(),
  },
  {
    id: 'export',
    icon: '⬇️',
    label: '导出会话',
    hint: '下载当前会话为 Markdown',
    action: exportSession,
  },
  { id: 'theme', icon: '🌗', label: '切换主题', hint: '亮 / 暗', action: toggleTheme },
  {
    id: 'settings',
    icon: '⚙️',
    label: '服务设置',
    hint: 'API Key / 服务地址',
    action: openSettings,
  },
];

export const PALETTE_MODEL_ITEMS = MODEL_TIERS.map((tier) => ({
  id: `model-${tier}`,
  icon: '🧠',
  label: modelOptionLabel(tier),
  hint: modelInfo(tier).desc,
  action: () => chooseTier(tier),
}));

function openModelMenu() {
  paletteStack.push(PALETTE_MODEL_ITEMS);
  renderPalette();
}

function chooseTier(tier) {
  const select = $('model-select');
  if (select) select.value = tier;
  updateModelHint();
  setStatusText(`模型档位: ${modelOptionLabel(tier)}`, true);
}

export function openPalette() {
  paletteStack = [PALETTE_ROOT];
  const input = $('palette-input');
  if (input) input.value = '';
  $('palette-overlay')?.classList.remove('hidden');
  renderPalette();
  input?.focus();
}

export function closePalette() {
  $('palette-overlay')?.classList.add('hidden');
}

function matchesQuery(item, query) {
  if (!query) return true;
  return (
    item.label.toLowerCase().includes(query) || (item.hint || '').toLowerCase().includes(query)
  );
}

function paletteRow(item) {
  const row = el('div', 'palette-item');
  const main = el('div', 'p-main');
  main.appendChild(el('div', 'p-label', item.label));
  if (item.hint) main.appendChild(el('div', 'p-hint', item.hint));
  row.append(el('span', 'p-icon', item.icon), main);
  row.addEventListener('click', () => choosePaletteItem(item));
  row.addEventListener('mousemove', () => markPaletteRow(paletteRows.indexOf(item)));
  return row;
}

export function renderPalette() {
  const box = $('palette-items');
  if (!box) return;
  const list = paletteStack.length ? paletteStack[paletteStack.length - 1] : [];
  const query = ($('palette-input')?.value || '').trim().toLowerCase();
  box.textContent = '';
  paletteRows = list.filter((item) => matchesQuery(item, query));
  for (const item of paletteRows) box.appendChild(paletteRow(item));
  if (!paletteRows.length) box.appendChild(el('div', 'p-empty', '无匹配命令'));
  markPaletteRow(0);
}

function markPaletteRow(index) {
  const rows = $('palette-items')?.querySelectorAll('.palette-item') || [];
  if (!rows.length || index < 0) return;
  paletteActive = Math.min(index, rows.length - 1);
  rows.forEach((row, i) => row.classList.toggle('on', i === paletteActive));
  rows[paletteActive].scrollIntoView({ block: 'nearest' });
}

function choosePaletteItem(item) {
  item.action();
  if (paletteStack.length <= 1) closePalette();
  else if (item.id.startsWith('model-')) {
    paletteStack = [PALETTE_ROOT];
    closePalette();
  } else $('palette-input')?.focus();
}

// Arrows move the marked row, Enter chooses it; the focus stays in the filter.
const PALETTE_INPUT_KEYS = {
  ArrowDown: () => markPaletteRow((paletteActive + 1) % Math.max(1, paletteRows.length)),
  ArrowUp: () =>
    markPaletteRow((paletteActive + paletteRows.length - 1) % Math.max(1, paletteRows.length)),
  Enter: () => paletteRows[paletteActive] && choosePaletteItem(paletteRows[paletteActive]),
};

function onPaletteInputKey(e) {
  if (e.isComposing || e.keyCode === 229 || !hasOwn(PALETTE_INPUT_KEYS, e.key)) return;
  e.preventDefault();
  PALETTE_INPUT_KEYS[e.key]();
}

export function initPalette() {
  $('palette-btn')?.addEventListener('click', openPalette);
  const input = $('palette-input');
  input?.addEventListener('input', renderPalette);
  input?.addEventListener('keydown', onPaletteInputKey);
  const overlay = $('palette-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closePalette();
  });
}

export const isPaletteKey = (e) =>
  (e.metaKey || e.ctrlKey) && String(e.key || '').toLowerCase() === 'k';

export function onPaletteKey(e) {
  e.preventDefault();
  openPalette();
}

// Escape closes whichever dialogs are open; an approval closes without an answer to the service.
export function closeAllDialogs() {
  closePalette();
  closeApproval();
  closeSettings();
  closeDetail();
  $('talent-overlay')?.remove();
}

function talentCell(talent) {
  const t = isRecord(talent) ? talent : {};
  const cell = el('div', 'talent-cell');
  const head = el('div', 'talent-role');
  head.append(`${isPresent(t.icon) ? textOf(t.icon) : '👤'} `, el('b', '', textOf(t.role)));
  const skills = Array.isArray(t.skills) ? t.skills.map(textOf).join('、') : '';
  cell.append(
    head,
    el('div', 'meta-line', textOf(t.persona)),
    el('div', 'meta-line', `专长: ${skills}`),
  );
  return cell;
}

function showTalentPool(talents) {
  const overlay = el('div', 'overlay');
  overlay.id = 'talent-overlay';
  const card = el('div', 'settings-dialog talent-dialog');
  const grid = el('div', 'talent-grid');
  for (const talent of talents) grid.appendChild(talentCell(talent));
  const close = el('button', 'btn', '关闭');
  close.type = 'button';
  close.addEventListener('click', () => overlay.remove());
  const actions = el('div', 'set-actions');
  actions.appendChild(close);
  card.append(
    el('h3', '', `👥 人才库 · ${talents.length} 个职业 agent`),
    grid,
    el('div', 'form-note', '集群模式拆解任务时自动按职业匹配这些人才。'),
    actions,
  );
  overlay.appendChild(card);
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) overlay.remove();
  });
  document.body.appendChild(overlay);
}

export async function openTalentPool() {
  closePalette();
  let body;
  try {
    body = await withMock(() => fetchTalents());
  } catch (err) {
    setStatusText(`人才库加载失败: ${errText(err)}`, false);
    return;
  }
  showTalentPool(Array.isArray(body?.talents) ? body.talents : []);
}

// ---- 16. Voice input and spoken replies ----

let voiceRecorder = null;
let voiceStream = null;
let voiceChunks = [];
let voiceBusy = false;
let voiceStatusTimer = null;
export let voiceMode = false;
let voicePlayer = null;
let speechTicket = 0; // the newest speech request

const NO_VOICE_TEXT = '当前环境不支持语音输入(需 MediaRecorder 与麦克风权限)';
const HOLD_MS = 350;
const CONFIRM_MS = 2500;
const PLAYBACK_ERROR_MS = 4000;
const VOICE_ERROR_MS = 5000;
const SPOKEN_CHARS = 500;

// The 🎤 button's face in each state: [title, face, recording class].
const VOICE_BTN_FACES = {
  recording: ['点击停止录音', '⏹', true],
  idle: ['语音输入(点击开始录音, 再点停止并转写)', '🎤', false],
};

const VOICE_MODE_TEXTS = {
  true: [
    '语音对话模式已开: Pellix回复会自动朗读(点此关闭)',
    '🔊 语音对话模式已开启, Pellix会用语音回答你',
  ],
  false: ['语音对话模式: Pellix回复自动朗读(点此开启)', '语音对话模式已关闭'],
};

export function setVoiceStatus(message, hideAfterMs, isError) {
  const line = $('voice-status');
  if (!line) return;
  line.hidden = false;
  line.textContent = textOf(message);
  line.classList.toggle('err', !!isError);
  clearTimeout(voiceStatusTimer);
  voiceStatusTimer = null;
  if (hideAfterMs === undefined || hideAfterMs === null) return;
  voiceStatusTimer = setTimeout(() => {
    voiceStatusTimer = null;
    line.hidden = true;
    line.textContent = '';
  }, hideAfterMs);
}

const chatTurnRuns = () => sending || !!streamController;

const isRecording = () => !!voiceRecorder && voiceRecorder.state === 'recording';

export function updateVoiceBtn() {
  const btn = $('voice-btn');
  if (!btn) return;
  if (!voiceSupported()) {
    btn.disabled = true;
    btn.title = NO_VOICE_TEXT;
    btn.classList.remove('recording');
    btn.textContent = '🎤';
    return;
  }
  const recording = isRecording();
  btn.disabled = chatTurnRuns() || voiceBusy;
  const [title, face, cls] = VOICE_BTN_FACES[recording ? 'recording' : 'idle'];
  btn.title = title;
  btn.textContent = face;
  btn.classList.toggle('recording', cls);
}

export function setVoiceMode(on) {
  voiceMode = !!on;
  const [title, message] = VOICE_MODE_TEXTS[voiceMode];
  const btn = $('voice-mode-btn');
  if (btn) {
    btn.classList.toggle('on', voiceMode);
    btn.title = title;
  }
  setVoiceStatus(message, CONFIRM_MS, false);
}

export function stopVoicePlayer() {
  if (!voicePlayer) return;
  const player = voicePlayer;
  voicePlayer = null;
  const source = player.src;
  try {
    player.pause();
    player.removeAttribute('src');
    player.load();
  } catch {}
  releaseMediaUrl(source);
}

function releaseMediaUrl(url) {
  if (url.startsWith('blob:')) URL.revokeObjectURL(url);
}

// The text a reply is spoken as: code blocks named, markup characters gone, cut to 500.
export function cleanSpokenText(text) {
  return textOf(text)
    .replace(/```[\s\S]*?```/g, '代码略')
    .replace(/[#*_>-]/g, '')
    .trim()
    .slice(0, SPOKEN_CHARS);
}

export async function playTtsReply(text) {
  const spoken = cleanSpokenText(text);
  if (!spoken) return;
  stopVoicePlayer();
  // Only the newest reply is spoken: an answer that arrives after a newer request started is
  // dropped, so two replies never talk over each other.
  const ticket = ++speechTicket;
  try {
    const { url } = await withMock(() => ttsAudio(spoken));
    if (ticket !== speechTicket) return;
    const source = await playableMediaUrl(url);
    if (ticket !== speechTicket) {
      releaseMediaUrl(source);
      return;
    }
    const player = new Audio(source);
    voicePlayer = player;
    // A refused start (an autoplay rule) is not reported.
    player.play()?.catch(() => {});
  } catch (err) {
    if (ticket === speechTicket) {
      setVoiceStatus(`语音播报失败: ${errText(err)}`, PLAYBACK_ERROR_MS, true);
    }
  }
}

export function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const dataUrl = textOf(reader.result);
      const comma = dataUrl.indexOf(',');
      resolve(comma === -1 ? dataUrl : dataUrl.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('读取录音失败'));
    reader.readAsDataURL(blob);
  });
}

export function transcribeVoice(base64, mimeType) {
  return withMock(() => transcribeAudio(base64, { format: mimeType }));
}

export function cleanupVoiceStream() {
  if (!voiceStream) return;
  for (const track of voiceStream.getTracks()) track.stop();
  voiceStream = null;
}

function appendTranscript(text) {
  const input = $('message-input');
  if (!input) return;
  input.value = input.value ? `${input.value} ${text}` : text;
  autoResizeInput();
  input.focus();
}

async function onRecorderStop(recorder) {
  cleanupVoiceStream();
  const type = recorder.mimeType || 'audio/webm';
  const audio = new Blob(voiceChunks, { type });
  voiceChunks = [];
  try {
    const base64 = await blobToBase64(audio);
    voiceBusy = true;
    updateVoiceBtn();
    setVoiceStatus('正在转写语音…', null, false);
    const { text } = await transcribeVoice(base64, type);
    appendTranscript(text);
    setVoiceStatus('✓ 语音已填入输入框', CONFIRM_MS, false);
  } catch (err) {
    setVoiceStatus(`转写失败: ${errText(err)}`, VOICE_ERROR_MS, true);
  } finally {
    voiceBusy = false;
    if (voiceRecorder === recorder) voiceRecorder = null;
    updateVoiceBtn();
  }
}

function onRecorderError(recorder, e) {
  const message = e?.error?.message || e?.message || '未知错误';
  setVoiceStatus(`录音出错: ${message}`, VOICE_ERROR_MS, true);
  cleanupVoiceStream();
  if (voiceRecorder === recorder) voiceRecorder = null;
  updateVoiceBtn();
}

async function startRecording() {
  try {
    voiceStream = await navigator.mediaDevices.getUserMedia({ audio: true });
    // Reached only where voiceSupported found a recorder (Safari 14's engine has none).
    const Recorder = globalThis['MediaRecorder'];
    const recorder = new Recorder(voiceStream);
    voiceRecorder = recorder;
    voiceChunks = [];
    recorder.addEventListener('dataavailable', (e) => {
      if (e.data && e.data.size > 0) voiceChunks.push(e.data);
    });
    recorder.addEventListener('stop', () => onRecorderStop(recorder));
    recorder.addEventListener('error', (e) => onRecorderError(recorder, e));
    recorder.start();
    updateVoiceBtn();
    setVoiceStatus('录音中… 点击 ⏹ 结束并转写', null, false);
  } catch (err) {
    cleanupVoiceStream();
    voiceRecorder = null;
    setVoiceStatus(`无法开始录音: ${errText(err)}`, VOICE_ERROR_MS, true);
    updateVoiceBtn();
  }
}

export async function toggleVoice() {
  if (chatTurnRuns() || voiceBusy) return;
  if (isRecording()) {
    voiceRecorder.stop();
    return;
  }
  if (!voiceSupported()) {
    setVoiceStatus(NO_VOICE_TEXT, VOICE_ERROR_MS, true);
    return;
  }
  await startRecording();
}

// One gesture acts once: a hold that started a recording, or a release that stopped one, eats
// the click that follows it. The microphone may still be on its way when a hold is released
// (the first request can take a second); that recording stops as soon as it has started.
function wireVoiceGestures(btn) {
  let holdTimer = null;
  let holdStart = null;
  let pressActed = false;
  // The release counts wherever it happens: the status line that a recording shows moves the
  // composer, so the pointer is often no longer over the button when the user lets go.
  const onRelease = () => {
    clearTimeout(holdTimer);
    holdTimer = null;
    if (holdStart) {
      holdStart.then(() => {
        if (isRecording()) toggleVoice();
      });
      holdStart = null;
      return;
    }
    if (!isRecording()) return;
    pressActed = true;
    toggleVoice();
  };
  btn.addEventListener('mousedown', () => {
    pressActed = false;
    clearTimeout(holdTimer);
    holdTimer = setTimeout(() => {
      holdTimer = null;
      pressActed = true;
      const started = toggleVoice();
      holdStart = started;
      started.then(() => {
        if (holdStart === started) holdStart = null;
      });
    }, HOLD_MS);
    document.addEventListener('mouseup', onRelease, { once: true });
  });
  btn.addEventListener('click', () => {
    if (pressActed) {
      pressActed = false;
      return;
    }
    toggleVoice();
  });
}

export function initVoice() {
  const btn = $('voice-btn');
  if (btn) wireVoiceGestures(btn);
  $('voice-mode-btn')?.addEventListener('click', () => setVoiceMode(!voiceMode));
  updateVoiceBtn();
}

// ---- 17. Image and video attachments ----

let genTarget = 'image';

const IMAGE_PROMPT_PLACEHOLDER = '输入生图提示词…';
const VIDEO_PROMPT_PLACEHOLDER = '输入视频提示词…(生成约 1-5 分钟)';
const TITLE_PROMPT_CHARS = 32;

// A media job's end on its card: status class, dot class, label and card class.
const JOB_ENDS = {
  ok: ['ok', '完成', 'done'],
  err: ['err', '失败', 'err'],
};

export function readFileAsDataURL(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(textOf(reader.result));
    reader.onerror = () => reject(reader.error || new Error('读取图片失败'));
    reader.readAsDataURL(file);
  });
}

function runningStatus(label) {
  const status = el('span', 'tool-status running');
  status.append(el('span', 'spinner'), el('span', 'st-text', label));
  return status;
}

function endJob(job, outcome) {
  const [state, label, cardClass] = JOB_ENDS[outcome];
  job.status.textContent = '';
  job.status.className = `tool-status ${state}`;
  job.status.append(el('span', `st-dot ${state}`), el('span', 'st-text', label));
  job.card.classList.add(cardClass);
}

// A card in its own assistant wrap at the end of the flow; `kind` is "vision" or "gen".
function appendMediaCard(kind, icon, title, label, bodyText, preview) {
  const wrap = el('div', `assistant-wrap ${kind}-wrap`);
  const card = el('div', `${kind}-card`);
  const head = el('div', `${kind}-head`);
  const status = runningStatus(label);
  head.append(el('span', `${kind}-icon`, icon), el('span', `${kind}-title`, title), status);
  card.appendChild(head);
  if (preview) card.appendChild(preview);
  const body = el('div', `${kind}-body`, bodyText);
  card.appendChild(body);
  wrap.appendChild(card);
  $('chat-box')?.appendChild(wrap);
  scrollChat();
  return { card, body, status };
}

const fileLabel = (file) => (file && file.name ? file.name : 'image');

export function appendVisionCard(dataUrl, fileName) {
  const preview = el('img', 'vision-preview');
  preview.src = dataUrl;
  preview.alt = fileName || '图片';
  return appendMediaCard(
    'vision',
    '🖼️',
    `图片分析 · ${fileName || 'image'}`,
    '分析中',
    '正在调用 /api/vision/analyze …',
    preview,
  );
}

export function appendGenCard(prompt) {
  return appendMediaCard(
    'gen',
    '🎨',
    `图片生成 · ${textOf(prompt).slice(0, TITLE_PROMPT_CHARS)}`,
    '生成中',
    '正在调用 /api/images/generate …',
  );
}

// A job's one-line result goes to the session that was current when the job started.
function addMediaMessage(session, content) {
  session.messages.push({ role: 'assistant', content });
  session.updatedAt = nowIso();
  saveSessions();
  renderSessionList();
}

export async function onAttachImage(file) {
  let dataUrl;
  try {
    dataUrl = await readFileAsDataURL(file);
  } catch (err) {
    setVoiceStatus(`读取图片失败: ${errText(err)}`, VOICE_ERROR_MS, true);
    return;
  }
  const session = ensureSession();
  const name = fileLabel(file);
  const job = appendVisionCard(dataUrl, file?.name);
  try {
    const { text } = await withMock(() => analyzeImage(dataUrl, { mime: file?.type }));
    endJob(job, 'ok');
    job.body.textContent = text;
    addMediaMessage(session, `🖼️ 图片分析(${name}): ${text}`);
    logToolCall('vision/analyze', 'complete', text);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `图片分析失败: ${errText(err)}`;
    logToolCall('vision/analyze', 'error', errText(err));
  }
}

export function initAttachImage() {
  const input = $('attach-image-input');
  $('attach-image')?.addEventListener('click', () => {
    if (chatTurnRuns()) return;
    input?.click();
  });
  input?.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) onAttachImage(file);
  });
}

function openPromptRow(placeholder) {
  const row = $('gen-prompt-row');
  if (row) row.hidden = false;
  const input = $('gen-prompt-input');
  if (!input) return;
  if (placeholder) input.placeholder = placeholder;
  input.focus();
}

function closePromptRow() {
  const row = $('gen-prompt-row');
  if (row) row.hidden = true;
  const input = $('gen-prompt-input');
  if (!input) return;
  input.value = '';
  input.placeholder = IMAGE_PROMPT_PLACEHOLDER;
}

// The prompt of a new job, taken out of the composer; '' when the composer is empty.
function takePrompt() {
  const input = $('message-input');
  const prompt = (input?.value || '').trim();
  if (!prompt) return '';
  input.value = '';
  autoResizeInput();
  return prompt;
}

export async function runGenerateImage() {
  if (chatTurnRuns()) return;
  if (!($('message-input')?.value || '').trim()) {
    openPromptRow();
    return;
  }
  const session = ensureSession();
  const model = $('model-select')?.value || DEFAULT_MODEL;
  const prompt = takePrompt();
  const job = appendGenCard(prompt);
  try {
    const { images } = await withMock(() => generateImage(prompt, { model }));
    endJob(job, 'ok');
    const image = el('img', 'gen-preview');
    image.src = absoluteMediaUrl(images[0]);
    image.alt = prompt;
    job.body.textContent = '';
    job.body.append(image, el('div', 'gen-caption', `🎨 ${prompt}`));
    addMediaMessage(session, `🎨 图片生成: ${prompt}`);
    logToolCall('images/generate', 'complete', prompt);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `图片生成失败: ${errText(err)}`;
    logToolCall('images/generate', 'error', errText(err));
  }
}

const videoPhase = (status) => (status === 'running' ? '推理' : '排队');

function videoProgressText(percent, status) {
  const progress = percent === null || percent === undefined ? '' : ` · ${percent}%`;
  return `🎬 视频生成中(${videoPhase(status)})${progress}…`;
}

// The cancel button of a video job: tells the service first, then gives up on the client side.
// A refused cancel leaves the button reading "取消中…" and the job running.
function videoCancelButton(video) {
  const btn = el('button', 'btn ghost sm', '取消生成');
  btn.type = 'button';
  btn.style.marginTop = '8px';
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    btn.textContent = '取消中…';
    try {
      if (hasValue(video.taskId)) await cancelVideoTask(video.taskId);
    } catch {
      return;
    }
    video.controller.abort();
  });
  return btn;
}

async function showVideo(job, url, prompt) {
  const player = el('video', 'gen-preview');
  player.controls = true;
  player.preload = 'metadata';
  job.body.textContent = '';
  job.body.append(player, el('div', 'gen-caption', `🎬 ${prompt}`));
  try {
    player.src = await playableMediaUrl(url);
  } catch (err) {
    player.replaceWith(el('div', 'gen-caption', `视频加载失败: ${errText(err)}`));
  }
}

export async function runGenerateVideo() {
  if (chatTurnRuns()) return;
  if (!($('message-input')?.value || '').trim()) {
    genTarget = 'video';
    openPromptRow(VIDEO_PROMPT_PLACEHOLDER);
    return;
  }
  const session = ensureSession();
  const model = $('model-select')?.value || DEFAULT_MODEL;
  const prompt = takePrompt();
  const job = appendGenCard(prompt);
  job.body.textContent = '🎬 视频生成中(本地 Wan2.1, 约 10-30 分钟)…';
  const video = { controller: new AbortController(), taskId: null };
  const cancelBtn = videoCancelButton(video);
  job.body.appendChild(cancelBtn);
  try {
    const { url } = await withMock(() =>
      generateVideo(prompt, {
        model,
        signal: video.controller.signal,
        onTask: (id) => (video.taskId = id),
        onProgress: (percent, status) => {
          job.body.textContent = videoProgressText(percent, status);
          job.body.appendChild(cancelBtn);
        },
      }),
    );
    endJob(job, 'ok');
    showVideo(job, url, prompt);
    addMediaMessage(session, `🎬 视频生成: ${prompt}`);
    logToolCall('video/generate', 'complete', prompt);
  } catch (err) {
    endJob(job, 'err');
    job.body.textContent = `视频生成失败: ${errText(err)}`;
    logToolCall('video/generate', 'error', errText(err));
  }
}

function confirmPrompt() {
  const text = ($('gen-prompt-input')?.value || '').trim();
  closePromptRow();
  if (!text) return;
  const input = $('message-input');
  if (input) input.value = text;
  if (genTarget === 'video') runGenerateVideo();
  else runGenerateImage();
}

export function initGenImage() {
  $('gen-image-btn')?.addEventListener('click', () => {
    genTarget = 'image';
    runGenerateImage();
  });
  $('gen-video-btn')?.addEventListener('click', () => {
    genTarget = 'video';
    runGenerateVideo();
  });
  $('gen-confirm')?.addEventListener('click', confirmPrompt);
  $('gen-cancel')?.addEventListener('click', closePromptRow);
}

// ---- 18. Page keys: the one page-level keydown handler ----

// Keys that act wherever the focus is, as [matches, run] rows tried in order; the first match
// runs. The composer's own Enter stays with the composer. The command palette and the dialogs add
// their rows here.
const PAGE_KEYS = [
  [isPaletteKey, onPaletteKey],
  [(e) => e.key === 'Escape', closeAllDialogs],
];

function onPageKey(e) {
  const row = PAGE_KEYS.find(([matches]) => matches(e));
  if (row) row[1](e);
}

export function initKeys() {
  document.addEventListener('keydown', onPageKey);
}

// ---- 19. Demo service (?mock=1) ----

// A scripted imitation of the agent service inside the page. Wrapped calls see a router in place
// of the global request function, so the service client runs unchanged on top of it and every chat
// turn streams through the real frame parser.
// The router's installation is shared by overlapping wrapped calls and counted: the first saves the real
// request function and the shell's bridge object, the last puts both back exactly as saved.
const BRIDGE_NAME = '__PELLIX__';
let mockUsers = 0;
let savedFetch = null;
let savedBridge = null;

export const MOCK_ENABLED = (() => {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('mock') === '1';
  } catch {
    return false;
  }
})();

export const MOCK_STEP_MS = 120;

export const MOCK_VOICE_TEXT = '这是 mock 模式(?mock=1)注入的语音转写文本。';

export const MOCK_IMAGE_TEXT =
  '（mock）图片分析: 画面中有一位医生正对着显示器向患者解释检查报告, 光线明亮, 桌面整洁。';

export const MOCK_IMAGE_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export const MOCK_TREE = {
  revision: 3,
  rootId: 'root:all',
  stats: { total: 4, active: 2, complete: 1, blocked: 0, softDeleted: 1, pendingDelete: 0 },
  nodes: {
    'root:all': {
      id: 'root:all',
      kind: 'root',
      name: '全部任务',
      parentId: null,
      status: 'unknown',
      deletionState: 'none',
      createdAt: '2026-08-16T00:00:00.000Z',
      updatedAt: '2026-08-16T00:00:00.000Z',
    },
    'group:mock': {
      id: 'group:mock',
      kind: 'group',
      name: 'workspace',
      parentId: 'root:all',
      status: 'active',
      deletionState: 'none',
      createdAt: '2026-08-16T00:01:00.000Z',
      updatedAt: '2026-08-16T00:01:00.000Z',
    },
    'task-mock-1': {
      id: 'task-mock-1',
      kind: 'task',
      name: '整理会议纪要',
      parentId: 'group:mock',
      status: 'active',
      deletionState: 'none',
      taskSpec: { goal: '汇总本周会议并生成待办', concurrencyGroup: 'g1' },
      metrics: { turns: 3, bytes: 1200, artifacts: ['a.md'] },
      createdAt: '2026-08-16T00:02:00.000Z',
      updatedAt: '2026-08-16T00:02:00.000Z',
    },
    'task-mock-2': {
      id: 'task-mock-2',
      kind: 'task',
      name: '生成图标',
      parentId: 'group:mock',
      status: 'complete',
      deletionState: 'soft_deleted',
      taskSpec: { goal: '生成应用图标' },
      metrics: { turns: 2, bytes: 600, artifacts: ['icon.png'] },
      createdAt: '2026-08-16T00:03:00.000Z',
      updatedAt: '2026-08-16T00:03:00.000Z',
    },
  },
};

const dataLine = (frame) => 'data: ' + JSON.stringify(frame);

const MOCK_PLAN_JSON = JSON.stringify({
  steps: [{ title: '检索本地知识库' }, { title: '组织回答' }, { title: '输出最终回复' }],
});

export const MOCK_PELLIX_EVENTS = [
  { thinking: '正在检索Pellix本地知识库…' },
  { thinking: '已找到 2 条相关片段, 正在组织回答框架。' },
  {
    context: {
      usage: { percent: 38, tokens: 48600, total: 128000 },
      memory: ['用户偏好中文、简洁的回复', '上次会话主题: 任务树', '当前角色: 医生 / 内科'],
      tools: [
        { name: 'kb_lookup', status: 'complete' },
        { name: 'web_search', status: 'complete' },
      ],
    },
  },
  {
    tool_call: {
      id: 'tc-mock-1',
      name: 'kb_lookup',
      arguments: { query: 'Pellix服务 3866 端口', top_k: 3 },
    },
  },
  { tool_result: { id: 'tc-mock-1', output: '找到 3 条相关片段, 均指向本地知识库。' } },
  {
    tool_call: {
      id: 'tc-mock-2',
      name: 'web_search',
      arguments: JSON.stringify({ query: 'pellix service' }),
    },
  },
  { delta: '你好, 我是Pellix 👋' },
  { delta: '\n\n这是 mock 模式(?mock=1)注入的假 SSE 流。' },
  { delta: '\n\n流式渲染自测: 逐块追加、思考面板、工具卡片、计划清单与停止按钮。' },
  { delta: '\n\n计划如下:\n```json\n' + MOCK_PLAN_JSON + '\n```' },
  { tool_result: { id: 'tc-mock-2', output: '未找到外部结果, 已回退本地知识。' } },
  {
    confirm: {
      id: 'ap-mock-1',
      title: '执行检索',
      message: '是否允许Pellix执行本地知识库检索与联网搜索?(mock)',
    },
  },
  {
    delta: '',
    done: true,
    model: 'PX-1',
    route: { name: 'Pellix·Alba', tier: '免费' },
    evidence_level: 'E4',
    engine: 'pellix-fusion',
    usage: { prompt_tokens: 12, completion_tokens: 64 },
  },
].map(dataLine);

export const MOCK_OPENAI_EVENTS = [
  ...[
    {
      choices: [
        {
          index: 0,
          delta: { role: 'assistant', reasoning_content: '思考: 正在组织回复…' },
          finish_reason: null,
        },
      ],
    },
    {
      choices: [
        {
          index: 0,
          delta: {
            tool_calls: [
              { index: 0, id: 'call_1', function: { name: 'search_kb', arguments: '{"q":' } },
            ],
          },
        },
      ],
    },
    {
      choices: [
        { index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '"Pellix"}' } }] } },
      ],
    },
    { choices: [{ index: 0, delta: { content: '你好, 这是 OpenAI 兼容' }, finish_reason: null }] },
    {
      choices: [
        {
          index: 0,
          delta: { content: '格式的 mock 流(?mock=1 + API Key)。' },
          finish_reason: null,
        },
      ],
    },
    {
      choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
      model: 'PX-2',
      route: { name: 'Pellix·Fynra', tier: '标准' },
      evidence_level: 'E3',
      engine: 'pellix-fusion',
      usage: { prompt_tokens: 8, completion_tokens: 30 },
    },
  ].map(dataLine),
  '[DONE]',
];

const MOCK_AGENT_MODES = {
  ok: true,
  tierNames: { 'PX-1': 'Alba', 'PX-2': 'Brio', 'PX-3': 'Cirro', 'PX-4': 'Dorsa', 'PX-5': 'Evra' },
  modes: [
    {
      id: 'chat',
      name: '普通对话',
      icon: '💬',
      desc: '单轮流式对话',
      minTier: 'PX-1',
      defaultTier: 'PX-4',
      tiers: ['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5'],
      free: 'PX-1 Alba免费, 其余按 token 计费',
      feePerTurn: null,
    },
    {
      id: 'agent',
      name: 'Agent 模式(单智能体)',
      icon: '🤖',
      desc: '自主规划 + 工具',
      minTier: 'PX-3',
      defaultTier: 'PX-4',
      tiers: ['PX-3', 'PX-4', 'PX-5'],
      free: null,
      feePerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
    {
      id: 'cluster',
      name: 'Agent 集群(多智能体)',
      icon: '🌐',
      desc: '协调器 + N worker',
      minTier: 'PX-4',
      defaultTier: 'PX-5',
      tiers: ['PX-4', 'PX-5'],
      free: null,
      feePerTask: { 'PX-4': 1, 'PX-5': 2.5 },
      feePerWorkerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
  ],
};

const MOCK_AGENT_RESULT = {
  ok: true,
  content:
    '已完成 mock Agent 任务: 我拆解为 2 步, 先用 chat.text 查资料, 再用 memory.search 检索本地记忆, 最后自查输出。',
  mode: 'agent',
  tier: 'PX-4',
  turnCount: 2,
  error: null,
  events: [],
  tools: [
    {
      type: 'call',
      tool: 'chat.text',
      args: { prompt: '查一下 mock 资料' },
      result: 'mock 资料内容: Pellix是本地优先的多模态 Agent。',
    },
    {
      type: 'call',
      tool: 'memory.search',
      args: { query: 'Pellix 记忆' },
      result: '命中 2 条相关记忆。',
    },
  ],
  fee: { yuan: 0.3, note: 'PX-4 档 × 2 轮 × ¥0.15/轮' },
};

const MOCK_CLUSTER_RESULT = {
  ok: true,
  content: 'mock 集群汇总: 两个 worker 分别完成了子任务, 已整合成最终回答。',
  mode: 'cluster',
  tier: 'PX-4',
  plan: { subtasks: ['mock 子任务一: 检索资料', 'mock 子任务二: 归纳要点'] },
  workers: [
    {
      id: 'worker-1',
      task: 'mock 子任务一: 检索资料',
      content: 'worker-1 输出: 找到 3 条相关资料。',
      turnCount: 2,
      ok: true,
      error: null,
      tools: [{ tool: 'memory.search', args: { query: '资料' }, result: '命中 3 条' }],
    },
    {
      id: 'worker-2',
      task: 'mock 子任务二: 归纳要点',
      content: 'worker-2 输出: 归纳出 2 个核心要点。',
      turnCount: 1,
      ok: true,
      error: null,
      tools: [],
    },
  ],
  turnCount: 3,
  fee: { yuan: 1.45, note: '任务费 ¥1(PX-4) + 2 worker × 3 轮 × ¥0.15/轮' },
};

// The professions the demo coordinator hands subtasks to.
export const MOCK_TALENTS = [
  ['🩺', '全科医生', '基层首诊, 梳理病史与检查', ['问诊', '分诊', '慢病管理']],
  ['💊', '临床药师', '核对用药与相互作用', ['用药审核', '剂量计算']],
  ['🧪', '检验技师', '解读化验单与参考范围', ['检验解读', '质控']],
  ['⚖️', '法务顾问', '合同与合规风险初审', ['合同审阅', '合规检查']],
  ['📊', '数据分析师', '整理数据并给出结论', ['SQL', '统计', '可视化']],
  ['💻', '软件工程师', '编写与审查代码', ['编码', '代码审查', '调试']],
  ['🧭', '产品经理', '拆解需求与排定优先级', ['需求分析', '路线图']],
  ['✍️', '文案编辑', '润色文稿与统一口径', ['写作', '校对']],
  ['🌐', '翻译', '中英互译与术语统一', ['翻译', '术语表']],
  ['📚', '研究员', '检索文献并归纳要点', ['文献检索', '综述']],
  ['🎨', '设计师', '界面与视觉方案', ['界面设计', '配色']],
  ['🧾', '财务分析师', '预算、成本与报表', ['预算', '报表分析']],
  ['🎓', '教师', '讲解概念并出练习', ['讲解', '出题']],
  ['🛡️', '安全工程师', '排查漏洞与加固配置', ['威胁建模', '渗透测试']],
  ['🤝', '客服专员', '答复用户并跟进问题', ['答疑', '工单跟进']],
].map(([icon, role, persona, skills]) => ({ icon, role, persona, skills }));

function mockJson(body, status = 200) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

function mockApproveAnswer(body) {
  let decision = null;
  try {
    decision = typeof body === 'string' ? JSON.parse(body)?.decision : null;
  } catch {}
  return { ok: true, decision: decision || 'allow' };
}

// Path rules in the order they are tried; "/api/task/run" must precede the "/api/task/" prefix.
const MOCK_PATH_RULES = [
  [
    '/api/health',
    () =>
      mockJson({
        ok: true,
        service: 'pellix',
        version: '0.3.1',
        engine: 'pellix-fusion',
        provider: 'mock',
        configured: true,
      }),
  ],
  ['/api/tree', () => mockJson(MOCK_TREE)],
  [
    '/api/task/run',
    () =>
      mockJson(
        { ok: true, taskId: 'task-mock-1', status: 'running', note: 'mock 任务已提交, 后台执行中' },
        202,
      ),
  ],
  [
    (p) => p.startsWith('/api/task/'),
    () => mockJson({ taskId: 'task-mock-1', status: 'running', name: 'mock 任务', children: [] }),
  ],
  ['/api/vision/analyze', () => mockJson({ ok: true, text: MOCK_IMAGE_TEXT })],
  ['/api/images/generate', () => mockJson({ ok: true, images: [MOCK_IMAGE_PNG] })],
  [
    '/api/video/generate',
    () =>
      mockJson({
        ok: true,
        ready: true,
        url: '/files/out/mock-video.mp4',
        model: 'wan2.1-t2v-1.3b',
      }),
  ],
  ['/api/approve', (opts) => mockJson(mockApproveAnswer(opts?.body))],
  ['/api/agent/modes', () => mockJson(MOCK_AGENT_MODES)],
  ['/api/agent/run', () => mockJson(MOCK_AGENT_RESULT)],
  ['/api/agent/cluster/run', () => mockJson(MOCK_CLUSTER_RESULT)],
  ['/api/personas', () => mockJson({ ok: true, personas: FALLBACK_PERSONAS })],
  ['/api/dept-tree', () => mockJson({ ok: true, depts: FALLBACK_DEPT_TREE })],
  ['/api/voice/transcribe', () => mockJson({ ok: true, text: MOCK_VOICE_TEXT })],
  ['/api/agent/talents', () => mockJson({ ok: true, talents: MOCK_TALENTS })],
];

function requestUrlText(input) {
  if (typeof input === 'string') return input;
  if (input && typeof input === 'object' && typeof input.url === 'string') return input.url;
  return String(input);
}

// Only an absolute URL has a path of its own; anything else is matched as it is.
function requestPath(u) {
  try {
    return new URL(u).pathname;
  } catch {
    return u;
  }
}

export function buildMockFetch() {
  return function mockFetch(input, options) {
    const opts = options || {};
    const u = requestUrlText(input);
    const method = String(opts.method || input?.method || 'GET').toUpperCase();
    if (method === 'POST' && (u.includes('/v1/chat/completions') || u.includes('/api/chat'))) {
      return mockSSEResponse(u.includes('/v1/chat/completions'))(u, opts);
    }
    const path = requestPath(u);
    for (const [match, answer] of MOCK_PATH_RULES) {
      if (typeof match === 'function' ? match(path) : match === path)
        return Promise.resolve(answer(opts));
    }
    return Promise.resolve(mockJson({ ok: false, error: 'NOT_FOUND' }, 404));
  };
}

export function mockSSEResponse(openAI) {
  const script = openAI ? MOCK_OPENAI_EVENTS : MOCK_PELLIX_EVENTS;
  return function mockStreamFetch(_url, options) {
    const signal = options?.signal;
    const encoder = new TextEncoder();
    let timer = null;
    let finished = false;
    let onAbort = null;
    const stop = () => {
      finished = true;
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (onAbort) signal.removeEventListener('abort', onAbort);
    };
    const body = new ReadableStream({
      start(controller) {
        if (signal?.aborted) {
          stop();
          controller.error(makeAbortError());
          return;
        }
        if (signal) {
          onAbort = () => {
            if (finished) return;
            stop();
            controller.error(makeAbortError());
          };
          signal.addEventListener('abort', onAbort);
        }
        let next = 0;
        const emit = () => controller.enqueue(encoder.encode(script[next++] + '\n\n'));
        emit();
        timer = setInterval(() => {
          if (finished) return;
          if (next < script.length) {
            emit();
          } else {
            stop();
            controller.close();
          }
        }, MOCK_STEP_MS);
      },
      cancel() {
        stop();
      },
    });
    return Promise.resolve(
      new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }),
    );
  };
}

function hideGlobal(name) {
  const desc = Object.getOwnPropertyDescriptor(globalThis, name);
  if (!desc) return null;
  if (desc.configurable) delete globalThis[name];
  else if (desc.writable) globalThis[name] = undefined;
  return desc;
}

function restoreGlobal(name, desc) {
  if (!desc) {
    delete globalThis[name];
  } else if (desc.configurable || !hasOwn(globalThis, name)) {
    Object.defineProperty(globalThis, name, desc);
  } else if (desc.writable) {
    globalThis[name] = desc.value;
  }
}

function installMockFetch() {
  if (mockUsers++ > 0) return;
  savedFetch = Object.getOwnPropertyDescriptor(globalThis, 'fetch') || null;
  savedBridge = hideGlobal(BRIDGE_NAME);
  globalThis.fetch = buildMockFetch();
}

function uninstallMockFetch() {
  if (--mockUsers > 0) return;
  restoreGlobal('fetch', savedFetch);
  if (savedBridge) restoreGlobal(BRIDGE_NAME, savedBridge);
  savedFetch = null;
  savedBridge = null;
}

export async function withMockFetch(fn) {
  installMockFetch();
  try {
    return await fn();
  } finally {
    uninstallMockFetch();
  }
}

export function withMock(fn) {
  return MOCK_ENABLED ? withMockFetch(fn) : fn();
}

export function doStream(opts) {
  return MOCK_ENABLED ? withMockFetch(() => streamChat(opts)) : streamChat(opts);
}

// ---- 20. Start-up: error capture and the step table ----

// Registered when the module loads, before `init`, so errors during start-up are caught too.
if (typeof window !== 'undefined') {
  window.addEventListener('error', (e) => {
    const err = e?.error;
    const message = (err && typeof err === 'object' ? err.message : e?.message) || '未知错误';
    setStatusText(`界面异常: ${message}`, false);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e?.reason;
    setStatusText(
      `异步异常: ${reason && typeof reason === 'object' && 'message' in reason ? reason.message : String(reason)}`,
      false,
    );
  });
}

// What the page does with its requests, first matching row wins.
const TRANSPORTS = [
  [() => MOCK_ENABLED, '演示模式 · 内置模拟服务应答(不连接Pellix服务)'],
  [hasPassthrough, '桌面壳 WebView 内运行 · 请求经壳内直通转发(流式回复, 可随时停止)'],
  [inDesktopShell, '桌面壳 WebView 内运行 · HTTP 经壳内原生代理(回复整段到达, 无法中途停止)'],
  [() => true, '浏览器预览模式 · 原生 fetch(跨域受 CORS 限制)'],
];

function showTransport() {
  const label = $('transport-label');
  if (!label) return;
  label.textContent = TRANSPORTS.find(([applies]) => applies())[1];
}

// The start-up steps in their fixed order. Asynchronous steps are started and not waited for; a
// step that throws ends the start-up there, and the error capture reports it.
const START_STEPS = [
  showTransport,
  applyEndpointOverrides,
  loadSessions,
  initTheme,
  initSidebar,
  () => switchSidebarTab('tree'),
  renderSessionList,
  renderHistory,
  initChat,
  initPersonaSelector,
  initVoice,
  initAttachImage,
  initGenImage,
  initTasks,
  initStatus,
  initApproval,
  initPalette,
  initSettings,
  initKeys,
  refreshSessionsFromServer,
  checkForUpdates,
];

function init() {
  for (const step of START_STEPS) step();
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') init();

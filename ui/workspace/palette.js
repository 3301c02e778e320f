// The command palette, its model submenu and the talent pool it opens. Owns the lists on display
// and the marked row (paletteStack, paletteRows, paletteActive).
import { isPresent, errText, fetchTalents } from '../api.js';
import { $, el, hasOwn, isRecord, textOf } from './helpers.js';
import { setStatusText } from './status-line.js';
import { MODEL_TIERS, modelInfo, modelOptionLabel } from './tiers.js';
import { closeApproval } from './context-panel.js';
import { newSession } from './sessions.js';
import { toggleTheme } from './theme.js';
import { switchSidebarTab } from './sidebar.js';
import { refreshTree } from './task-tree.js';
import { closeDetail } from './task-detail.js';
import { updateModelHint } from './send.js';
import { openSettings, closeSettings, exportSession } from './settings.js';
import { withMock } from './demo-service.js';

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

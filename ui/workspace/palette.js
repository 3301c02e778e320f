// The command palette, its model submenu and the talent pool it opens. Owns the lists on display
// and the marked row (paletteStack, paletteRows, paletteActive).
import { isPresent, errText, fetchTalents } from '../api.js';
import { $, el, hasOwn, isRecord, textOf, isComposing } from './helpers.js';
import { setStatusText } from './status-line.js';
import { MODEL_TIERS, modelInfo, modelOptionLabel } from './tiers.js';
import { newSession } from './sessions.js';
import { toggleTheme } from './theme.js';
import { switchSidebarTab } from './sidebar.js';
import { refreshTree } from './task-tree.js';
import { updateModelHint } from './tier-select.js';
import { openSettings, closeSettings, exportSession } from './settings.js';
import { openDialog, closeDialog, dialogOpen } from './dialogs.js';
import { on, PALETTE_KEY } from './bus.js';
import { exportAllSessions, openImport } from './backup.js';
import { openAllSessions } from './all-sessions.js';
import { openSearch } from './search.js';
import { openShortcuts, keysOf } from './shortcuts.js';

// The lists on display, the last on top: the root list, and the model submenu above it.
let paletteStack = [];
// The rows drawn from the top list and the one the arrow keys have reached.
let paletteRows = [];
let paletteActive = 0;

const PALETTE_ROOT = [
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
  {
    id: 'export-all',
    icon: '🗄️',
    label: '导出全部会话',
    hint: '下载全部会话为一个 JSON 文件(可导入)',
    action: exportAllSessions,
  },
  {
    id: 'import',
    icon: '📥',
    label: '导入会话',
    hint: '从导出的 JSON 文件合并会话',
    action: openImport,
  },
  {
    id: 'search',
    icon: '🔍',
    label: '搜索会话',
    hint: '在全部会话的消息与标题中查找(Ctrl+Shift+F)',
    action: openSearch,
  },
  {
    id: 'shortcuts',
    icon: '⌨️',
    label: '快捷键',
    hint: '查看全部快捷键',
    action: openShortcuts,
  },
  {
    id: 'all-sessions',
    icon: '🗂️',
    label: '全部会话',
    hint: '列出并打开所有会话',
    action: openAllSessions,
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

const PALETTE_MODEL_ITEMS = MODEL_TIERS.map((tier) => ({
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

function openPalette() {
  paletteStack = [PALETTE_ROOT];
  const input = $('palette-input');
  if (input) input.value = '';
  openDialog($('palette-overlay'), { focus: input, close: closePalette });
  renderPalette();
}

function closePalette() {
  closeDialog($('palette-overlay'));
}

function matchesQuery(item, query) {
  if (!query) return true;
  return (
    item.label.toLowerCase().includes(query) || (item.hint || '').toLowerCase().includes(query)
  );
}

// The rows are the options of a list box; the filter keeps the focus and points at the marked one.
function paletteRow(item, index) {
  const row = el('div', 'palette-item');
  row.id = `palette-option-${index}`;
  row.setAttribute('role', 'option');
  row.setAttribute('aria-selected', 'false');
  const main = el('div', 'p-main');
  main.appendChild(el('div', 'p-label', item.label));
  if (item.hint) main.appendChild(el('div', 'p-hint', item.hint));
  row.append(el('span', 'p-icon', item.icon), main);
  const keys = keysOf(item.id);
  if (keys) row.appendChild(el('kbd', 'p-keys', keys));
  row.addEventListener('click', () => choosePaletteItem(item));
  row.addEventListener('mousemove', () => markPaletteRow(paletteRows.indexOf(item)));
  return row;
}

function renderPalette() {
  const box = $('palette-items');
  if (!box) return;
  const list = paletteStack.length ? paletteStack[paletteStack.length - 1] : [];
  const query = ($('palette-input')?.value || '').trim().toLowerCase();
  box.textContent = '';
  paletteRows = list.filter((item) => matchesQuery(item, query));
  paletteRows.forEach((item, i) => box.appendChild(paletteRow(item, i)));
  if (!paletteRows.length) {
    // The list box's one entry then: an option that cannot be chosen.
    const empty = el('div', 'p-empty', '无匹配命令');
    empty.setAttribute('role', 'option');
    empty.setAttribute('aria-disabled', 'true');
    box.appendChild(empty);
    $('palette-input')?.removeAttribute('aria-activedescendant');
  }
  markPaletteRow(0);
}

function markPaletteRow(index) {
  const rows = $('palette-items')?.querySelectorAll('.palette-item') || [];
  if (!rows.length || index < 0) return;
  paletteActive = Math.min(index, rows.length - 1);
  rows.forEach((row, i) => {
    row.classList.toggle('on', i === paletteActive);
    row.setAttribute('aria-selected', String(i === paletteActive));
  });
  rows[paletteActive].scrollIntoView({ block: 'nearest' });
  $('palette-input')?.setAttribute('aria-activedescendant', rows[paletteActive].id);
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
  if (isComposing(e) || !hasOwn(PALETTE_INPUT_KEYS, e.key)) return;
  e.preventDefault();
  PALETTE_INPUT_KEYS[e.key]();
}

export function initPalette() {
  on(PALETTE_KEY, onPaletteKey);
  $('palette-btn')?.addEventListener('click', openPalette);
  const input = $('palette-input');
  input?.addEventListener('input', renderPalette);
  input?.addEventListener('keydown', onPaletteInputKey);
  const overlay = $('palette-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closePalette();
  });
}

// Over another dialog the palette does not open: that dialog keeps the keyboard until it is closed
// (Escape), so an approval is never dropped unanswered, nor typed settings lost, by the key.
function onPaletteKey() {
  if (dialogOpen() && !dialogOpen($('palette-overlay'))) return;
  openPalette();
}

function closeTalentPool(overlay = $('talent-overlay')) {
  if (!overlay) return;
  closeDialog(overlay);
  overlay.remove();
}

function talentCell(talent) {
  const t = isRecord(talent) ? talent : {};
  const cell = el('div', 'talent-cell');
  cell.setAttribute('role', 'listitem');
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

// One pool at a time: a second answer replaces the first pool. An answer that comes while another
// dialog is open is not shown over it.
function showTalentPool(talents) {
  const old = $('talent-overlay');
  const oldShown = !!old && dialogOpen(old);
  if (dialogOpen() && !oldShown) return;
  if (old && !oldShown) old.remove();
  const overlay = el('div', 'overlay');
  overlay.id = 'talent-overlay';
  const card = el('div', 'settings-dialog talent-dialog');
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-modal', 'true');
  card.setAttribute('aria-label', '人才库');
  // The grid scrolls, so it takes the focus too: the arrow keys then scroll it.
  const grid = el('div', 'talent-grid');
  grid.setAttribute('role', 'list');
  grid.setAttribute('aria-label', '职业 agent');
  grid.tabIndex = 0;
  for (const talent of talents) grid.appendChild(talentCell(talent));
  const close = el('button', 'btn', '关闭');
  close.type = 'button';
  close.addEventListener('click', () => closeTalentPool(overlay));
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
    if (e.target === overlay) closeTalentPool(overlay);
  });
  document.body.appendChild(overlay);
  openDialog(overlay, { focus: close, close: () => closeTalentPool(overlay) });
}

export async function openTalentPool() {
  closePalette();
  let body;
  try {
    body = await fetchTalents();
  } catch (err) {
    setStatusText(`人才库加载失败: ${errText(err)}`, false);
    return;
  }
  showTalentPool(Array.isArray(body?.talents) ? body.talents : []);
}

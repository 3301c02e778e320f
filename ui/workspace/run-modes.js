// The run modes: the mode table (built in, then the service's), the mode buttons and the mode's
// item in the terminal status bar. Owns the current mode (runMode) and the table in use
// (modeMeta). The agent and cluster jobs that a mode runs are jobs.js's.
import { SERVICE_BASE, isPresent, isSet, fetchAgentModes } from '../api.js';
import { $, hasOwn, textOf, firstText } from './helpers.js';
import { setStatusText } from './status-line.js';
import { setTermItem } from './term-status.js';
import { MODE_MIN_TIER, modelInfo, tierRank } from './tiers.js';
import { emit, MODE_CHANGE } from './bus.js';

// The built-in mode table, in use until the service's own table has loaded.
const MODE_META_FALLBACK = {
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

let runMode = 'chat';
let modeMeta = MODE_META_FALLBACK;

export const currentRunMode = () => runMode;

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
    req: isSet(mode.minTier) ? `需 ${mode.minTier} 起` : '',
    note,
  };
}

// Optional: a table that cannot be loaded leaves the built-in one in place, without a word.
async function loadAgentModes() {
  try {
    const catalog = await fetchAgentModes({ endpoint: SERVICE_BASE });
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

function updateModeUI() {
  for (const btn of document.querySelectorAll('.mode-btn')) {
    btn.classList.toggle('on', btn.dataset.mode === runMode);
    btn.setAttribute('aria-pressed', String(btn.dataset.mode === runMode));
  }
  const entry = modeEntry(runMode) || {};
  const hint = $('mode-hint');
  if (hint) {
    const [icon, name, req, note] = [entry.icon, entry.name, entry.req, entry.note].map(textOf);
    hint.textContent = req ? `${icon} ${name} · ${req} · ${note}` : `${icon} ${name} · ${note}`;
    hint.title = textOf(entry.note);
  }
  const options = $('cluster-options');
  if (options) options.hidden = runMode !== 'cluster';
  setTermItem('mode', modeStatusText());
  // The tier list checks its hint against the mode.
  emit(MODE_CHANGE, { mode: runMode });
}

// A mode change only ever raises the tier, never lowers it.
function setRunMode(mode) {
  if (!RUN_MODES.includes(mode)) return;
  runMode = mode;
  updateModeUI();
  const select = $('model-select');
  if (select) {
    const minTier = hasOwn(MODE_MIN_TIER, mode) ? MODE_MIN_TIER[mode] : 'PX-1';
    if (tierRank(select.value) < tierRank(minTier)) {
      const autoTier = hasOwn(MODE_AUTO_TIER, mode) ? MODE_AUTO_TIER[mode] : 'PX-4';
      select.value = autoTier;
      emit(MODE_CHANGE, { mode });
      const autoName = modelInfo(autoTier).name || autoTier;
      setStatusText(`已自动升档到 ${autoTier} ${autoName}(${mode} 模式要求 ${minTier} 起)`, true);
      return;
    }
  }
  const entry = modeEntry(mode) || {};
  const req = textOf(entry.req);
  setStatusText(
    `${textOf(entry.icon)} ${firstText(entry.name, mode)}${req ? ` · ${req}` : ''}`,
    true,
  );
}

// The terminal status bar's mode item.
function modeStatusText() {
  const entry = modeEntry(runMode) || {};
  return `${textOf(entry.icon)} ${firstText(entry.name, runMode)}`;
}

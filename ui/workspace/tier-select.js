// The tier list of the composer (model-select), its hint against the run mode's minimum, and the
// model's item in the terminal status bar. No state: the selection is the list's own value.
import { $, el, hasOwn } from './helpers.js';
import { setTermItem } from './term-status.js';
import {
  MODEL_TIERS,
  MODE_MIN_TIER,
  UNSELECTED_TIER,
  modelInfo,
  modelOptionLabel,
  tierRank,
} from './tiers.js';
import { currentRunMode } from './run-modes.js';
import { on, MODE_CHANGE } from './bus.js';

export function updateModelHint() {
  const select = $('model-select');
  const selected = modelInfo(select?.value || UNSELECTED_TIER);
  setTermItem('model', `🧠 ${selected.name || '—'} · ${selected.ctx}`);
  const hint = $('model-hint');
  if (!select || !hint) return;
  const info = modelInfo(select.value);
  let text = info.name ? `Pellix·${info.name} · ${info.tier} · ${info.ctx} 上下文` : '';
  hint.title = info.desc;
  const runMode = currentRunMode();
  const minTier = hasOwn(MODE_MIN_TIER, runMode) ? MODE_MIN_TIER[runMode] : 'PX-1';
  if (tierRank(select.value) < tierRank(minTier)) {
    hint.style.color = 'var(--err)';
    text += ` ⚠ 低于 ${runMode} 模式门槛(${minTier} ${modelInfo(minTier).name}起)`;
  } else hint.style.color = '';
  hint.textContent = text;
}

export function initTierSelect() {
  on(MODE_CHANGE, updateModelHint);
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
}

// The terminal status bar under the composer: run mode, model, engine, tokens and task-tree
// progress. Owns the engine text of the last health check and the last turn's token count.
import { tokenCount } from '../api.js';
import { $ } from './helpers.js';
import { modelInfo, UNSELECTED_TIER } from './tiers.js';
import { setUsage } from './context-panel.js';
import { modeStatusText } from './run-modes.js';
import { treeProgressText } from './task-tree.js';

let lastEngineText = '';
let lastTokens = null;

// A finished turn's usage: the context panel's bar and the token item here.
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

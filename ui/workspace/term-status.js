// The terminal status bar under the composer. Each item's text is pushed by the feature that owns
// it: the run mode (run modes), the model (the tier list), the engine (the health check), the last
// turn's tokens (the context panel) and the task tree's progress (the tree). Owns the texts last
// pushed (items).
import { $ } from './helpers.js';

const ITEM_IDS = Object.freeze({
  mode: 'ts-mode',
  model: 'ts-model',
  engine: 'ts-engine',
  tokens: 'ts-tokens',
  tree: 'ts-tree',
});

// Until its owner pushes one, an item keeps what the skeleton shows.
const items = {};

// Sets an item and redraws the bar.
export function setTermItem(name, text) {
  items[name] = text;
  updateTermStatus();
}

// Sets an item without a redraw: the task tree's figure catches up with the bar's next redraw
// (the next health check, tier, mode or token change), so a tree refresh alone never redraws it.
export function holdTermItem(name, text) {
  items[name] = text;
}

function updateTermStatus() {
  for (const [name, id] of Object.entries(ITEM_IDS)) {
    const node = $(id);
    if (node && items[name] !== undefined) node.textContent = items[name];
  }
}

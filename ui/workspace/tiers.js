// The model tiers: their order, ranks, records and labels, and each run mode's minimum tier.
// Constants only.
import { deepFreeze } from '../api.js';
import { hasOwn } from './helpers.js';

// In rank order; the ids are the `model` values the service expects.

export const MODEL_TIERS = deepFreeze(['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5']);

export const TIER_RANK = deepFreeze({ 'PX-1': 1, 'PX-2': 2, 'PX-3': 3, 'PX-4': 4, 'PX-5': 5 });

export const MODE_MIN_TIER = deepFreeze({ chat: 'PX-1', agent: 'PX-3', cluster: 'PX-4' });

// The tier that the session post and the status bar name when the tier list has no value.
export const UNSELECTED_TIER = 'PX-4';

export const MODEL_TIER_INFO = deepFreeze({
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
});

export function modelInfo(id) {
  return hasOwn(MODEL_TIER_INFO, id)
    ? MODEL_TIER_INFO[id]
    : { name: '', tier: '', ctx: '', desc: '' };
}

export function modelOptionLabel(id) {
  const info = modelInfo(id);
  return [id, info.name, info.tier, info.ctx].join(' · ');
}

// A tier's rank; an unknown tier ranks lowest.
export const tierRank = (tier) => (hasOwn(TIER_RANK, tier) ? TIER_RANK[tier] : 1);

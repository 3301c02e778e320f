// Page logic of the workbench. Every element is looked up by id from the skeleton in index.html.

// Theme: the root's data-theme attribute; only an explicit user choice is stored.
export const THEME_KEY = 'pellix-theme';

export function getPreferredTheme() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    if (stored === 'dark' || stored === 'light') return stored;
  } catch {}
  if (typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches) {
    return 'dark';
  }
  return 'light';
}

export function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  const btn = document.getElementById('theme-toggle');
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
  document.getElementById('theme-toggle')?.addEventListener('click', toggleTheme);
}

// Model tiers, in rank order; the ids are the `model` values the service expects.
export const MODEL_TIERS = ['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5'];

export const TIER_RANK = { 'PX-1': 1, 'PX-2': 2, 'PX-3': 3, 'PX-4': 4, 'PX-5': 5 };

export const MODE_MIN_TIER = { chat: 'PX-1', agent: 'PX-3', cluster: 'PX-4' };

export const MODEL_TIER_INFO = {
  'PX-1': { name: 'Alba', tier: '免费', ctx: '32k', desc: '轻快免费档 · 日常问答/闲聊' },
  'PX-2': { name: 'Brio', tier: '轻量', ctx: '32k', desc: '轻量级(Luna/Haiku 级) · 文案/摘要' },
  'PX-3': { name: 'Cirro', tier: '中端', ctx: '64k', desc: '均衡级(Terra/Sonnet 级) · 长文/代码' },
  'PX-4': { name: 'Dorsa', tier: '旗舰', ctx: '128k', desc: '旗舰级(Sol/Opus 级) · 复杂任务/长上下文' },
  'PX-5': { name: 'Evra', tier: '超旗舰推理', ctx: '256k', desc: '超旗舰(o3-pro 级) · 深度推理/研究' },
};

export function modelInfo(id) {
  return Object.hasOwn(MODEL_TIER_INFO, id) ? MODEL_TIER_INFO[id] : { name: '', tier: '', ctx: '', desc: '' };
}

export function modelOptionLabel(id) {
  const info = modelInfo(id);
  return [id, info.name, info.tier, info.ctx].join(' · ');
}

function init() {
  initTheme();
}

init();

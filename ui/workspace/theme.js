// The theme: its toggle button and the stored choice. No state beyond page storage.
import { $ } from './helpers.js';
import { setStatusText } from './status-line.js';

// The root's data-theme attribute; only an explicit user choice is stored.
export const THEME_KEY = 'pellix-theme';

function getPreferredTheme() {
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
  } catch {
    // Shown now, but a reload would bring the earlier theme back: say so.
    setStatusText('主题已切换, 但页面存储已满或不可用, 未能保存: 重新打开后恢复原主题', false);
  }
}

export function initTheme() {
  applyTheme(getPreferredTheme());
  $('theme-toggle')?.addEventListener('click', toggleTheme);
}

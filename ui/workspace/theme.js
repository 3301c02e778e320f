// The theme: its toggle button and the stored choice. No state beyond page storage.
import { $ } from './helpers.js';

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
  } catch {}
}

export function initTheme() {
  applyTheme(getPreferredTheme());
  $('theme-toggle')?.addEventListener('click', toggleTheme);
}

// The status line: the page's one status channel, which every feature reports through. No state.
import { $ } from './helpers.js';

// Every message, whatever its source, also colours the service badge until the next health check.
export function setStatusText(text, ok) {
  const dot = $('health-dot');
  if (dot) dot.className = ok ? 'dot ok' : 'dot err';
  const label = $('health-text');
  if (label) label.textContent = ok ? '服务在线' : '服务不可达';
  const healthBadge = $('health-badge');
  if (healthBadge) {
    healthBadge.title = String(text);
    healthBadge.classList.toggle('offline', !ok);
  }
  const line = $('status-text');
  if (line) line.textContent = String(text);
}

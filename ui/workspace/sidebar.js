// The sidebar's two tabs (sessions, task tree) and its new-session button. No state.
import { $ } from './helpers.js';
import { newSession } from './sessions.js';

export function switchSidebarTab(name) {
  const sessionsOn = name === 'sessions';
  const treeOn = name === 'tree';
  $('stab-sessions')?.classList.toggle('active', sessionsOn);
  $('pane-sessions')?.classList.toggle('active', sessionsOn);
  $('stab-tree')?.classList.toggle('active', treeOn);
  $('pane-tree')?.classList.toggle('active', treeOn);
}

export function initSidebar() {
  $('stab-sessions')?.addEventListener('click', () => switchSidebarTab('sessions'));
  $('stab-tree')?.addEventListener('click', () => switchSidebarTab('tree'));
  $('new-session')?.addEventListener('click', () => newSession());
}

// The sidebar's two tabs (sessions, task tree) and its new-session button. No state.
import { $, hasOwn, isComposing } from './helpers.js';
import { newSession } from './sessions.js';

const SIDEBAR_TABS = [
  ['sessions', 'stab-sessions', 'pane-sessions'],
  ['tree', 'stab-tree', 'pane-tree'],
];

// The selected tab is the one the Tab key stops at; the arrows move between the tabs.
export function switchSidebarTab(name) {
  for (const [tabName, tabId, paneId] of SIDEBAR_TABS) {
    const on = tabName === name;
    const tab = $(tabId);
    if (tab) {
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
    }
    $(paneId)?.classList.toggle('active', on);
  }
}

// Left, Right, Home and End choose a tab and move the focus to it.
const TAB_KEYS = {
  ArrowLeft: (i) => i - 1,
  ArrowRight: (i) => i + 1,
  Home: () => 0,
  End: () => SIDEBAR_TABS.length - 1,
};

function onTabKey(e, index) {
  if (!hasOwn(TAB_KEYS, e.key) || isComposing(e)) return;
  e.preventDefault();
  const count = SIDEBAR_TABS.length;
  const [name, tabId] = SIDEBAR_TABS[(TAB_KEYS[e.key](index) + count) % count];
  switchSidebarTab(name);
  $(tabId)?.focus();
}

export function initSidebar() {
  SIDEBAR_TABS.forEach(([name, tabId], index) => {
    const tab = $(tabId);
    tab?.addEventListener('click', () => switchSidebarTab(name));
    tab?.addEventListener('keydown', (e) => onTabKey(e, index));
  });
  $('new-session')?.addEventListener('click', () => newSession());
}

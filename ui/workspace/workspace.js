// The workspace's front door: what code outside this folder may use. main.js starts the page with
// the init… steps below and re-exports the demo service's router and canned texts.
//
// The folder's layers, bottom to top (a module imports only from layers below its own):
//   leaves      helpers, bus (events), turn-state, demo-mode, tiers, demo-data
//   channels    status-line, term-status, composer, dialogs, frames, service-address, late-load,
//               long-text, drawing-budget, code-colours, formulas, code-block, markdown
//   views       flow (blocks), reply-view (streamed text), theme, persona, context-panel,
//               task-detail, service-status, run-modes
//   stores      sessions, task-tree, tier-select
//   features    send (with jobs), voice, attachments, settings, sidebar, task-tab, palette, keys
export { setStatusText } from './status-line.js';
export { applyEndpointOverrides, initPersonaSelector } from './persona.js';
export {
  loadSessions,
  restoreFromArchive,
  renderHistory,
  refreshSessionsFromServer,
  initSessionStore,
} from './sessions.js';
export { renderSessionList, initSessionList } from './session-list.js';
export { initDrafts } from './drafts.js';
export { initShortcuts } from './shortcuts.js';
export { initLinkDialog } from './link-dialog.js';
export { initAllSessions } from './all-sessions.js';
export { initBackup } from './backup.js';
export { initSearch } from './search.js';
export { initTheme } from './theme.js';
export { initSidebar, switchSidebarTab } from './sidebar.js';
export { initChat } from './send.js';
export { initVoice } from './voice.js';
export { initAttachImage, initGenImage } from './attachments.js';
export { initTasks } from './task-tab.js';
export { showTransport, initStatus, checkForUpdates } from './service-status.js';
export { initApproval } from './context-panel.js';
export { initPalette } from './palette.js';
export { initSettings } from './settings.js';
export { initDialogs } from './dialogs.js';
export { initKeys } from './keys.js';
// For the parts loaded after the first paint (ui/late/): the libraries they bring.
export { useHighlighter } from './code-colours.js';
export { useTexRenderer } from './formulas.js';
export {
  buildMockFetch,
  mockSSEResponse,
  withMockFetch,
  installDemoService,
  doStream,
  MOCK_ENABLED,
  MOCK_STEP_MS,
} from './demo-service.js';
export {
  MOCK_VOICE_TEXT,
  MOCK_IMAGE_TEXT,
  MOCK_IMAGE_PNG,
  MOCK_TREE,
  MOCK_PELLIX_EVENTS,
  MOCK_OPENAI_EVENTS,
  MOCK_TALENTS,
} from './demo-data.js';

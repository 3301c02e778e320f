// The page's entry module, loaded by index.html: it catches uncaught errors and starts every
// feature in a fixed order. The features are the modules of workspace/ (one per feature, behind
// workspace/workspace.js); the service client is api.js, with its modules in service/. The demo
// service's router and canned texts are exported from here.
import {
  setStatusText,
  showTransport,
  applyEndpointOverrides,
  loadSessions,
  restoreFromArchive,
  initTheme,
  initSidebar,
  switchSidebarTab,
  renderSessionList,
  renderHistory,
  initSessionStore,
  initSessionList,
  initDrafts,
  initShortcuts,
  initLinkDialog,
  initChat,
  initPersonaSelector,
  initVoice,
  initAttachImage,
  initGenImage,
  initTasks,
  initStatus,
  initApproval,
  initPalette,
  initSettings,
  initDialogs,
  initKeys,
  initAllSessions,
  initBackup,
  initSearch,
  refreshSessionsFromServer,
  checkForUpdates,
  installDemoService,
  MOCK_ENABLED,
} from './workspace/workspace.js';

export {
  buildMockFetch,
  mockSSEResponse,
  withMockFetch,
  doStream,
  MOCK_ENABLED,
  MOCK_STEP_MS,
  MOCK_VOICE_TEXT,
  MOCK_IMAGE_TEXT,
  MOCK_IMAGE_PNG,
  MOCK_TREE,
  MOCK_PELLIX_EVENTS,
  MOCK_OPENAI_EVENTS,
  MOCK_TALENTS,
} from './workspace/workspace.js';

// Registered when the module loads, before `init`, so errors during start-up are caught too.
if (typeof window !== 'undefined') {
  window.addEventListener('error', (e) => {
    const err = e?.error;
    const message = (err && typeof err === 'object' ? err.message : e?.message) || '未知错误';
    setStatusText(`界面异常: ${message}`, false);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e?.reason;
    setStatusText(
      `异步异常: ${reason && typeof reason === 'object' && 'message' in reason ? reason.message : String(reason)}`,
      false,
    );
  });
}

// The start-up steps in their fixed order. Asynchronous steps are started and not waited for; a
// step that throws ends the start-up there, and the error capture reports it. A new feature adds
// its module under workspace/, its init… to workspace.js's exports, and a row here.
const START_STEPS = [
  // Before any request: in demo mode the demo service answers every one of them.
  () => MOCK_ENABLED && installDemoService(),
  showTransport,
  applyEndpointOverrides,
  loadSessions,
  // Asynchronous: in the app, what page storage lost comes back from the archive.
  restoreFromArchive,
  initTheme,
  initSidebar,
  () => switchSidebarTab('tree'),
  initSessionStore,
  initSessionList,
  renderSessionList,
  // Before the history is drawn: the composer then shows the draft of the session on screen.
  initDrafts,
  renderHistory,
  initChat,
  initPersonaSelector,
  initVoice,
  initAttachImage,
  initGenImage,
  initTasks,
  initStatus,
  initApproval,
  initPalette,
  initSettings,
  initDialogs,
  initKeys,
  initAllSessions,
  initBackup,
  initSearch,
  initShortcuts,
  initLinkDialog,
  refreshSessionsFromServer,
  checkForUpdates,
];

function init() {
  for (const step of START_STEPS) step();
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') init();

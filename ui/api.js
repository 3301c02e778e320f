// Service client of the workbench: addresses the Pellix agent service, picks the transport
// (the shell's http_json command or the page's own fetch), streams chat turns and reads every
// answer leniently. Loads unchanged in the browser, in the shell's web view and in Node.

// Value terms: present = neither undefined nor null; set = present and not false, 0, NaN or ''.

// This file is the client's public surface: the page, the tests and the benchmarks import from
// here, and its modules in service/ sit behind it.

// Service address, redirectable endpoints and the transport of one JSON request.
export {
  SERVICE_BASE,
  SERVICE_BASE_KEY,
  ENDPOINTS,
  setServiceBase,
  setEndpoints,
  shellReaches,
} from './service/address.js';
export {
  setTransport,
  inDesktopShell,
  hasPassthrough,
  serviceFetch,
  httpJson,
  shellCommand,
} from './service/transport.js';

// Error wording, and the helpers the workspace shares with the service client.
export { ERROR_HINTS, humanError, errDetail, errText, makeAbortError } from './service/errors.js';
export { isPresent, isSet, deepFreeze } from './service/values.js';

// Health check and version.
export { fetchHealth, fetchVersion, fetchVersionRecord } from './service/health.js';

// Chat turns: streamed or in one full request, the event framer and the reply's meta line.
export { DEFAULT_MODEL, PERSONA_FIELDS, mergePersona, chat, streamChat } from './service/chat.js';
export { createEventFramer } from './service/framer.js';
export { extractReply, buildMeta, collectStreamMeta, tokenCount } from './service/reply.js';

// Structured events of a chat stream, step plans and approval answers.
export {
  normalizeToolCall,
  normalizeToolResult,
  normalizePlan,
  normalizeContext,
  extractPlan,
  submitApproval,
} from './service/events.js';

// Personas and the department tree.
export {
  FALLBACK_PERSONAS,
  FALLBACK_DEPT_TREE,
  normalizePersonas,
  normalizeDeptTree,
  fetchPersonas,
  fetchDeptTree,
} from './service/personas.js';

// Agent and cluster runs, the run mode list and the talent pool.
export { runAgentMode, runAgentCluster, fetchAgentModes, fetchTalents } from './service/agents.js';

// Media and speech.
export {
  voiceSupported,
  absoluteMediaUrl,
  playableMediaUrl,
  transcribeAudio,
  ttsAudio,
  analyzeImage,
  pickImages,
  generateImage,
  generateVideo,
  cancelVideoTask,
} from './service/media.js';

// The service's session store.
export { postSession, fetchSessionList, fetchSession } from './service/sessions.js';

// Task tree.
export { fetchTree, buildTaskTree, runTask, fetchTask } from './service/tasks.js';

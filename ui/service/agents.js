// The agent endpoints: agent and cluster runs, the mode list and the talent pool. Runs are always
// sent by the page itself (serviceFetch), with the caller's signal, because the shell's command
// cannot carry an abort.

import { isObj, isSet, firstSet, toText, parseJson, optionsOf } from './values.js';
import { DEFAULT_SERVICE_BASE, SERVICE_BASE } from './address.js';
import { serviceFetch } from './transport.js';

// Model tiers used when the caller names none: an agent run, a cluster's coordinator and its
// workers each have their own.
const DEFAULT_AGENT_MODEL = 'PX-4';
const DEFAULT_CLUSTER_MODEL = 'PX-5';
const DEFAULT_WORKER_MODEL = 'PX-3';

const trimSlashes = (base) => toText(base).replace(/\/+$/, '');

async function readJsonObject(resp) {
  const data = parseJson(await resp.text());
  return isObj(data) ? data : {};
}

const isOkStatus = (status) => status >= 200 && status <= 299;

async function postRun(base, path, body, persona, apiKey, signal) {
  if (isSet(persona) && isObj(persona)) Object.assign(body, persona);
  const headers = { 'Content-Type': 'application/json' };
  if (isSet(apiKey)) headers.Authorization = 'Bearer ' + apiKey;
  const resp = await serviceFetch(trimSlashes(base) + path, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal,
  });
  const data = parseJson(await resp.text());
  if (!isOkStatus(resp.status)) {
    const msg = isObj(data) ? firstSet(data, ['message', 'error']) : undefined;
    throw new Error(msg !== undefined ? toText(msg) : 'HTTP ' + resp.status);
  }
  // A 2xx page that is not a result (a gateway's HTML page) is no successful run.
  if (!isObj(data)) throw new Error(`服务应答不是 JSON(HTTP ${resp.status})`);
  return data;
}

// Only absent options take their defaults here: an explicit 0 or null is sent as it is.
export async function runAgentMode(opts) {
  const {
    endpoint = DEFAULT_SERVICE_BASE,
    model = DEFAULT_AGENT_MODEL,
    messages = [],
    apiKey = '',
    persona = null,
    maxTurns = 8,
    signal,
  } = optionsOf(opts);
  return postRun(
    endpoint,
    '/api/agent/run',
    { model, messages, maxTurns },
    persona,
    apiKey,
    signal,
  );
}

export async function runAgentCluster(opts) {
  const {
    endpoint = DEFAULT_SERVICE_BASE,
    model = DEFAULT_CLUSTER_MODEL,
    messages = [],
    apiKey = '',
    persona = null,
    maxWorkers = 3,
    workerMaxTurns = 4,
    workerModel = DEFAULT_WORKER_MODEL,
    signal,
  } = optionsOf(opts);
  const body = { model, messages, maxWorkers, workerMaxTurns, workerModel };
  return postRun(endpoint, '/api/agent/cluster/run', body, persona, apiKey, signal);
}

export async function fetchAgentModes(opts) {
  const { endpoint = DEFAULT_SERVICE_BASE, signal } = optionsOf(opts);
  const resp = await serviceFetch(trimSlashes(endpoint) + '/api/agent/modes', {
    method: 'GET',
    signal,
  });
  const data = await readJsonObject(resp);
  if (!isOkStatus(resp.status)) {
    throw new Error(isSet(data.error) ? toText(data.error) : 'HTTP ' + resp.status);
  }
  return data;
}

// The service's talent pool, straight from the page like the runs above, with the caller's
// abort signal and no time limit; the answer is read as JSON whatever its status.
export async function fetchTalents(opts) {
  const { signal } = optionsOf(opts);
  const resp = await serviceFetch(SERVICE_BASE + '/api/agent/talents', {
    method: 'GET',
    signal,
  });
  return resp.json();
}

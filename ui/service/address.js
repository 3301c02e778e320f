// The service's address, read from page storage once when the page loads, the addresses the
// desktop shell reaches, and the endpoints a caller may redirect (changed only through
// setEndpoints).

import { isObj, toText } from './values.js';

function pageStorage() {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

export const SERVICE_BASE_KEY = 'pellix_service_base';
export const DEFAULT_SERVICE_BASE = 'http://127.0.0.1:3866';

function readServiceBase() {
  const storage = pageStorage();
  if (!storage) return DEFAULT_SERVICE_BASE;
  try {
    const stored = storage.getItem(SERVICE_BASE_KEY);
    return stored ? stored : DEFAULT_SERVICE_BASE;
  } catch {
    return DEFAULT_SERVICE_BASE;
  }
}

export const SERVICE_BASE = readServiceBase();

export const ENDPOINTS = {
  personas: '/api/personas',
  deptTree: '/api/dept-tree',
  voiceTranscribe: '/api/voice/transcribe',
};

// The desktop shell sends requests only as plain http to this computer or a local-network block,
// and refuses everything else. Hosts are compared as the URL parser writes them, so "127.1" and
// "0x7f.0.0.1" count as 127.0.0.1, as they do for the shell. An address it read is written as four
// decimal parts; digits and dots in any other shape ("127..") are a name it could not read as one.
const SHELL_HOSTS = [
  /^localhost$/,
  /^127(\.\d+){3}$/,
  /^10(\.\d+){3}$/,
  /^172(\.\d+){3}$/,
  /^192\.168(\.\d+){2}$/,
];

export function shellReaches(address) {
  let url;
  try {
    url = new URL(toText(address));
  } catch {
    return false;
  }
  return url.protocol === 'http:' && SHELL_HOSTS.some((host) => host.test(url.hostname));
}

export function setServiceBase(url) {
  const storage = pageStorage();
  if (!storage) return;
  let value = toText(url);
  if (value.endsWith('/')) value = value.slice(0, -1);
  storage.setItem(SERVICE_BASE_KEY, value);
}

export function setEndpoints(overrides) {
  if (!isObj(overrides)) return;
  for (const key of Object.keys(ENDPOINTS)) {
    const v = overrides[key];
    if (typeof v === 'string' && v.trim() !== '') ENDPOINTS[key] = v.trim();
  }
}

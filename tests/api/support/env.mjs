// Test environment for the service client: page storage and the shell's bridge object, both
// absent in Node, are stood in for only where a test needs them.
import { startStandin } from '../../standin/server.mjs';

export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

// The service base is read once when the module loads, so the stand-in service starts first and
// its address goes into page storage before the import.
export async function startWithApi(routes = {}) {
  const standin = await startStandin({ routes });
  const storage = memoryStorage({ pellix_service_base: standin.base });
  globalThis.localStorage = storage;
  const api = await import('../../../ui/api.js');
  return { standin, api, storage };
}

// Installs a stand-in for the shell's bridge object on a fresh window for the duration of fn.
// invoke(cmd, args) behaves like the shell: resolves with an HttpResult or rejects with a text.
// `passthrough`, when given, is the bridge's passthrough offer (service address → page address).
export async function withBridge(invoke, fn, { passthrough } = {}) {
  const calls = [];
  const had = Object.hasOwn(globalThis, 'window');
  const saved = globalThis.window;
  const bridge = {
    core: {
      invoke: async (cmd, args) => {
        calls.push({ cmd, args: structuredClone(args) });
        return invoke(cmd, args);
      },
    },
  };
  if (passthrough) bridge.passthrough = passthrough;
  globalThis.window = { __PELLIX__: bridge };
  try {
    return await fn(calls);
  } finally {
    if (had) globalThis.window = saved;
    else delete globalThis.window;
  }
}

export const shellResult = (status, body, raw = body === null ? '' : JSON.stringify(body)) => ({
  status,
  ok: status >= 200 && status <= 299,
  body,
  raw,
});

// Resolves with the error a promise rejects with; fails when it resolves.
export async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  throw new Error('expected a rejection');
}

// Each answer closes its connection. A kept-alive connection that the server drops after its idle
// time while the client reuses it fails the next request with ECONNRESET; on a loaded machine,
// with tests lasting seconds, that race would make the tests flaky.
export function closing(handler) {
  return (req, res, ...rest) => {
    res.shouldKeepAlive = false;
    return handler(req, res, ...rest);
  };
}

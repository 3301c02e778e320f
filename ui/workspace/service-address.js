// The rules for a service address the user types (the first-run prompt, the settings dialog):
// what is stored for an answer, and the refusal when nothing is. No state.
import { inDesktopShell, shellReaches } from '../api.js';

const HAS_SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const HOST_AND_PORT = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:\d+)?$/;

// The address to store for a typed answer, or null; the one trailing "/" goes when it is stored.
// Without a scheme the answer means http when it is a host with an optional port. Only an http(s)
// address with a host is stored, and in the app only one the shell reaches: anything else would
// become the base of every request and, once stored, the prompt would never come back to correct
// it. In the app it is stored as the URL parser writes it: the host was judged in that form, and
// the shell reads the address with another parser, which refuses what this one forgives
// ("http:localhost", a tab, a trailing dot, full-width digits).
export function serviceAddress(answer) {
  const text = answer.trim();
  const asTyped = HAS_SCHEME.test(text) || !HOST_AND_PORT.test(text.replace(/\/$/, ''));
  const candidate = asTyped ? text : `http://${text}`;
  try {
    const url = new URL(candidate);
    const usable =
      (url.protocol === 'http:' || url.protocol === 'https:') &&
      url.hostname !== '' &&
      (!inDesktopShell() || shellReaches(candidate));
    if (!usable) return null;
    return inDesktopShell() ? url.href : candidate;
  } catch {
    return null;
  }
}

export const refusedAddressText = (answer) =>
  inDesktopShell()
    ? `服务地址「${answer.trim()}」未保存: 仅允许访问本机或局域网Pellix服务(http 地址, 如 192.168.1.8:3866)`
    : `服务地址「${answer.trim()}」无效, 未保存: 需要 http(s) 地址或 主机[:端口], 如 192.168.1.8:3866`;

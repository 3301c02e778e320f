// Service status: the transport label, the repeating health check (the one source of the service
// badge) with its first-run address prompt, and the update check. Owns the download address of a
// newer version (updateUrl).
import {
  SERVICE_BASE,
  SERVICE_BASE_KEY,
  setServiceBase,
  inDesktopShell,
  hasPassthrough,
  fetchHealth,
  fetchVersionRecord,
  errText,
} from '../api.js';
import { $, hasValue, isComposing } from './helpers.js';
import { setStatusText, setRoutineStatus, setServiceState } from './status-line.js';
import { setTermItem } from './term-status.js';
import { serviceAddress, refusedAddressText } from './service-address.js';
import { MOCK_ENABLED } from './demo-mode.js';

const DESKTOP_VERSION = '0.4.0';
const HEALTH_INTERVAL_MS = 30000;
const EXAMPLE_SERVICE_BASE = 'http://192.168.1.8:3866';
// Digits and dots, and at most a short suffix (0.5.0, 1.2, 0.5.0-beta.2, 2.0.1+build7).
const VERSION_PATTERN = /^v?\d{1,6}(\.\d{1,6}){0,3}([-+][0-9A-Za-z.]{1,16})?$/;

// What the page does with its requests, first matching row wins.
const TRANSPORTS = [
  [() => MOCK_ENABLED, '演示模式 · 内置模拟服务应答(不连接Pellix服务)'],
  [hasPassthrough, '桌面壳 WebView 内运行 · 请求经壳内直通转发(流式回复, 可随时停止)'],
  [inDesktopShell, '桌面壳 WebView 内运行 · HTTP 经壳内原生代理(回复整段到达, 无法中途停止)'],
  [() => true, '浏览器预览模式 · 原生 fetch(跨域受 CORS 限制)'],
];

export function showTransport() {
  const label = $('transport-label');
  if (!label) return;
  label.textContent = TRANSPORTS.find(([applies]) => applies())[1];
}

// The download address of a newer version, once the update check has found one.
let updateUrl = '';

async function refreshHealth() {
  const retry = $('health-retry');
  if (retry) retry.disabled = true;
  try {
    const health = await fetchHealth();
    const extras = [];
    if (hasValue(health.engine)) extras.push(`引擎 ${health.engine}`);
    if (hasValue(health.provider)) extras.push(String(health.provider));
    if (health.configured && health.configured !== false) extras.push('已配置');
    const engine =
      (hasValue(health.engine) ? String(health.engine) : '') +
      (hasValue(health.provider) ? ` · ${health.provider}` : '');
    setTermItem('engine', engine ? `⚙ ${engine}` : '—');
    const service = hasValue(health.service) ? health.service : 'pellix';
    const version = hasValue(health.version) ? health.version : '?';
    const extraText = extras.length ? ` · ${extras.join(' · ')}` : '';
    const text = `Pellix服务在线 · ${service} v${version}${extraText} · 检查于 ${new Date().toLocaleTimeString()}`;
    setServiceState(true, text);
    setRoutineStatus(text, true);
  } catch (err) {
    const text = `Pellix服务不可达(${SERVICE_BASE}): ${errText(err)} — 请确认服务已启动; 手机同 Wi-Fi 时在命令面板(⌘K / Ctrl+K)的「服务设置」中填写服务地址`;
    setServiceState(false, text);
    setStatusText(text, false);
    askServiceBase();
  } finally {
    if (retry) retry.disabled = false;
  }
}

// First run without a reachable service: the page may be open on a phone, so ask for the address
// of the computer that runs the service. The new address takes effect by reloading.
function askServiceBase() {
  try {
    if (!window.localStorage || window.localStorage.getItem(SERVICE_BASE_KEY)) return;
  } catch {
    return;
  }
  if (typeof window.prompt !== 'function') return;
  const answer = window.prompt(
    `请填写Pellix服务地址(手机与电脑同一 Wi-Fi, 如 ${EXAMPLE_SERVICE_BASE}):`,
    EXAMPLE_SERVICE_BASE,
  );
  if (typeof answer !== 'string' || answer.trim() === '') return;
  const base = serviceAddress(answer);
  if (!base) {
    setStatusText(refusedAddressText(answer), false);
    return;
  }
  setServiceBase(base);
  window.location.reload();
}

export function initStatus() {
  $('health-retry')?.addEventListener('click', refreshHealth);
  refreshHealth();
  setInterval(refreshHealth, HEALTH_INTERVAL_MS);
}

// From now on the status line is also the download link, for the keyboard too (Enter). It stays
// a live region, so later messages are still said.
function makeDownloadLink(line) {
  line.setAttribute('role', 'link');
  line.setAttribute('aria-live', 'polite');
  line.setAttribute('aria-atomic', 'true');
  line.tabIndex = 0;
  line.addEventListener('click', () => window.open(updateUrl, '_blank'));
  line.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || isComposing(e)) return;
    e.preventDefault();
    window.open(updateUrl, '_blank');
  });
}

export async function checkForUpdates() {
  let answer;
  try {
    answer = await fetchVersionRecord();
  } catch {
    return;
  }
  if (!answer) return;
  const version = answer.version;
  // Only a version number reaches the app's own notice: any other text (a sentence the service
  // wrote) is an answer that cannot be read, and shows nothing.
  if (typeof version === 'string' && version !== '' && !VERSION_PATTERN.test(version)) return;
  if (typeof version === 'string' && version !== '' && version !== DESKTOP_VERSION) {
    const path = answer.download?.mac?.url;
    const url =
      SERVICE_BASE + (typeof path === 'string' && path.startsWith('/') ? path : '/download.html');
    setStatusText(`发现新版本 ${version}(当前 ${DESKTOP_VERSION}), 点此下载`, true);
    const line = $('status-text');
    if (line) {
      line.style.cursor = 'pointer';
      line.title = url;
      if (!updateUrl) makeDownloadLink(line);
    }
    updateUrl = url;
  } else {
    setRoutineStatus(`已是最新版 v${DESKTOP_VERSION}`, true);
  }
}

// Links in what the service or a model wrote open only through the user: a click (or Enter) on one
// shows "打开外部链接?" with where it really goes: its scheme, its host as the address carries it
// (a look-alike name in its punycode form), its path; a warning when that host is this computer or
// the local network. 打开 hands the address to the shell, which opens it with the desktop's own
// program (in a browser: a new tab); 取消, the default, opens nothing. A mail link keeps only its
// address, subject and body. Owns the address on offer (offered).
import { shellCommand, inDesktopShell, errText } from '../api.js';
import { $, el } from './helpers.js';
import { setStatusText } from './status-line.js';
import { openDialog, closeDialog } from './dialogs.js';

const MAIL_PARAMETERS = Object.freeze(['subject', 'body']);

// Hosts that are this computer or the local network: loopback, private and link-local blocks, a
// name without a dot (an intranet name) and the names that only a local network answers.
const LOCAL_HOSTS = Object.freeze([
  /^localhost$/,
  /\.localhost$/,
  /\.local$/,
  /\.lan$/,
  /\.home\.arpa$/,
  /^[^.:[\]]+$/,
  /^127\.\d+\.\d+\.\d+$/,
  /^10\.\d+\.\d+\.\d+$/,
  /^172\.(1[6-9]|2\d|3[01])\.\d+\.\d+$/,
  /^192\.168\.\d+\.\d+$/,
  /^169\.254\.\d+\.\d+$/,
  /^0\.0\.0\.0$/,
  /^\[(::1?|f[cd][0-9a-f]*:.*|fe[89ab][0-9a-f]*:.*|::ffff:.*)\]$/i,
]);

let offered = null;

// The address as it is opened: http and https as the URL parser writes them, a mail link with
// only its address, subject and body; null for anything else.
function openableAddress(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') return url;
  if (url.protocol !== 'mailto:') return null;
  const kept = new URLSearchParams();
  for (const name of MAIL_PARAMETERS) {
    const value = url.searchParams.get(name);
    if (value !== null) kept.set(name, value);
  }
  const query = kept.toString();
  return new URL(`mailto:${url.pathname}${query ? `?${query}` : ''}`);
}

const isLocalHost = (hostname) => LOCAL_HOSTS.some((host) => host.test(hostname));

// The destination's parts as the dialog shows them.
function destinationRows(url) {
  if (url.protocol === 'mailto:') {
    const rows = [
      ['协议', 'mailto (邮件)'],
      ['收件人', decodeURIComponent(url.pathname)],
    ];
    for (const name of MAIL_PARAMETERS) {
      const value = url.searchParams.get(name);
      if (value !== null) rows.push([name === 'subject' ? '主题' : '正文', value]);
    }
    return rows;
  }
  return [
    ['协议', url.protocol.slice(0, -1)],
    ['主机', url.port ? `${url.hostname}:${url.port}` : url.hostname],
    ['路径', `${url.pathname}${url.search}${url.hash}`],
  ];
}

function openLinkDialog(address) {
  const url = openableAddress(address);
  if (!url) return;
  offered = url.href;
  const list = $('link-destination');
  list.textContent = '';
  for (const [name, value] of destinationRows(url))
    list.append(el('dt', '', name), el('dd', '', value));
  $('link-warning').hidden = url.protocol === 'mailto:' || !isLocalHost(url.hostname);
  openDialog($('link-overlay'), { focus: $('link-cancel'), close: closeLinkDialog });
}

function closeLinkDialog() {
  offered = null;
  closeDialog($('link-overlay'));
}

async function openOffered() {
  const address = offered;
  closeLinkDialog();
  if (!address) return;
  if (!inDesktopShell()) {
    window.open(address, '_blank', 'noopener,noreferrer');
    return;
  }
  try {
    await shellCommand('open_external', { url: address });
  } catch (err) {
    setStatusText(`无法打开链接: ${errText(err)}`, false);
  }
}

// A link drawn by the page (class md-link) asks before it opens, from the pointer or the keyboard.
function onLinkEvent(e) {
  const link = e.target instanceof Element ? e.target.closest('a.md-link') : null;
  if (!link || (e.type === 'keydown' && e.key !== 'Enter')) return;
  e.preventDefault();
  openLinkDialog(link.getAttribute('data-href'));
}

export function initLinkDialog() {
  document.addEventListener('click', onLinkEvent);
  document.addEventListener('keydown', onLinkEvent);
  $('link-cancel')?.addEventListener('click', closeLinkDialog);
  $('link-open')?.addEventListener('click', openOffered);
  const overlay = $('link-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeLinkDialog();
  });
}

// "搜索会话": the messages and titles of every conversation that match what the user types, grouped
// by conversation, newest first, each hit with a snippet that marks it; choosing one opens its
// conversation at that message. In the app the archive's full-text index answers; in a browser the
// page scans the sessions here and those the service keeps, fetched once when the dialog first
// opens. Owns that fetched copy (fetchedCopies, serviceLoad), the options on display (options,
// active), the answer's part not drawn yet (waiting, nearEnd) and the number of the newest query
// (queryRun), so a stale answer never replaces a newer one.
import { shellCommand, errText } from '../api.js';
import { $, el, hasOwn, relTime, isComposing } from './helpers.js';
import { setStatusText } from './status-line.js';
import { openDialog, closeDialog } from './dialogs.js';
import { archiveAvailable } from './archive.js';
import { DEFAULT_TITLE, MSG_MAX } from './session-storage.js';
import { mergeMessages } from './session-merge.js';
import { serviceCopies } from './service-copies.js';
import { currentSession, openListedSession, workingSessions, jumpToMessage } from './sessions.js';

const RESULT_SESSIONS = 50;
const HITS_PER_SESSION = 20;
const SNIPPET_SIDE = 30;
// Messages shown before a hit that lies beyond a conversation's last 200.
const CONTEXT_BEFORE = 10;

let fetchedCopies = null;
let serviceLoad = null;
let options = [];
let active = -1;
let waiting = null; // the answer's groups not drawn yet: { groups, next }
let nearEnd = null; // watches the end of the options drawn
let queryRun = 0;

// The parts of `text` around its first match of `query` (±30 characters), each match its own
// marked part; matching ignores case.
function snippetOf(text, query) {
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  const first = lower.indexOf(needle);
  if (first < 0) return [{ text: text.slice(0, SNIPPET_SIDE * 2), hit: false }];
  const from = Math.max(0, first - SNIPPET_SIDE);
  const to = Math.min(text.length, first + needle.length + SNIPPET_SIDE);
  const parts = [];
  let at = from;
  for (let i = first; i >= 0 && i + needle.length <= to; i = lower.indexOf(needle, at)) {
    if (i > at) parts.push({ text: text.slice(at, i), hit: false });
    parts.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < to) parts.push({ text: text.slice(at, to), hit: false });
  if (from > 0) parts.unshift({ text: '…', hit: false });
  if (to < text.length) parts.push({ text: '…', hit: false });
  return parts;
}

const textOfMessage = (m) => (m && typeof m.content === 'string' ? m.content : '');

// The conversations a browser searches: the working set as it is now, each joined with the
// service's copy (a listed session may not have been opened yet), and the service's others.
function browserCorpus() {
  const remote = new Map((fetchedCopies ?? []).map((s) => [s.id, s]));
  const here = workingSessions().map((s) => {
    const copy = remote.get(s.id);
    remote.delete(s.id);
    return copy ? { ...s, messages: mergeMessages(s.messages, copy.messages).messages } : s;
  });
  return [...here, ...remote.values()];
}

function scan(corpus, query) {
  const needle = query.toLowerCase();
  const groups = [];
  for (const s of [...corpus].sort((a, b) => String(b.updatedAt).localeCompare(a.updatedAt))) {
    const title = s.title || DEFAULT_TITLE;
    const titleHit = title.toLowerCase().includes(needle) ? snippetOf(title, query) : null;
    const hits = [];
    let more = 0;
    s.messages.forEach((m, position) => {
      const content = textOfMessage(m);
      if (!content.toLowerCase().includes(needle)) return;
      if (hits.length < HITS_PER_SESSION)
        hits.push({ position, role: m.role, snippet: snippetOf(content, query) });
      else more++;
    });
    if (titleHit || hits.length) {
      const record = { id: s.id, title, updatedAt: s.updatedAt, total: s.messages.length };
      groups.push({ ...record, titleHit, hits, more, copy: s });
    }
    if (groups.length >= RESULT_SESSIONS) break;
  }
  return { groups, searched: corpus.length };
}

async function search(query) {
  if (archiveAvailable()) {
    const { sessions, searched } = await shellCommand('archive_search', {
      query,
      limit: RESULT_SESSIONS,
    });
    return { groups: Array.isArray(sessions) ? sessions : [], searched };
  }
  serviceLoad ??= serviceCopies();
  fetchedCopies = await serviceLoad;
  return scan(browserCorpus(), query);
}

function snippetNodes(parent, parts) {
  for (const part of Array.isArray(parts) ? parts : []) {
    const text = typeof part?.text === 'string' ? part.text : '';
    parent.appendChild(part?.hit ? el('mark', '', text) : document.createTextNode(text));
  }
}

const ROLE_NAMES = Object.freeze({ user: '用户', assistant: 'Pellix' });

function optionNode(id, label, parts, choose) {
  const option = el('div', 'search-option');
  option.id = `search-option-${id}`;
  option.setAttribute('role', 'option');
  option.setAttribute('aria-selected', 'false');
  option.appendChild(el('span', 'search-role', label));
  const snippet = el('span', 'search-snippet');
  snippetNodes(snippet, parts);
  option.appendChild(snippet);
  option.addEventListener('click', choose);
  option.addEventListener('mousemove', () => markOption(options.indexOf(choose)));
  return option;
}

// Results drawn with the answer (about what the dialog shows), and more each time the end of the
// list comes near the view or the arrows go past the last one drawn: a common word can find a
// thousand messages, and drawing them all held the next key's answer back behind their paint.
const OPTIONS_AT_ONCE = 12;
const OPTIONS_MORE = 24;

function drawGroup(box, group) {
  const title = group.title || DEFAULT_TITLE;
  const section = el('div', 'search-group');
  section.setAttribute('role', 'group');
  section.setAttribute('aria-label', title);
  const head = el('div', 'search-group-head');
  head.setAttribute('aria-hidden', 'true');
  head.append(el('span', 'search-group-title', title), el('span', '', relTime(group.updatedAt)));
  section.appendChild(head);
  const add = (label, parts, position) => {
    const choose = () => openHit(group, position);
    options.push(choose);
    section.appendChild(optionNode(options.length - 1, label, parts, choose));
  };
  if (group.titleHit) add('标题', group.titleHit, null);
  for (const hit of group.hits ?? [])
    add(ROLE_NAMES[hit.role] ?? '消息', hit.snippet, hit.position);
  if (group.more > 0) section.appendChild(el('div', 'search-more', `另有 ${group.more} 条匹配`));
  box.appendChild(section);
}

// Draws the waiting groups until `count` more options are drawn (all of them when no count is
// given), and keeps the end marker after them while some still wait.
function drawMore(count = Infinity) {
  if (!waiting) return;
  const box = $('search-results');
  const until = options.length + count;
  while (waiting.next < waiting.groups.length && options.length < until)
    drawGroup(box, waiting.groups[waiting.next++]);
  if (waiting.next >= waiting.groups.length) waiting = null;
  const end = $('search-end') ?? el('div', 'search-end');
  end.id = 'search-end';
  end.setAttribute('aria-hidden', 'true');
  // Observed afresh where it now is: an end still near the view is told so again.
  nearEnd?.unobserve(end);
  if (!waiting) return end.remove();
  box.appendChild(end);
  nearEnd?.observe(end);
}

function draw({ groups, searched }, query) {
  $('search-results').textContent = '';
  options = [];
  active = -1;
  waiting = { groups, next: 0 };
  drawMore(OPTIONS_AT_ONCE);
  const hitCount = groups.reduce((n, g) => n + (g.hits?.length ?? 0) + (g.titleHit ? 1 : 0), 0);
  $('search-note').textContent = groups.length
    ? `在 ${searched} 个会话中找到 ${groups.length} 个会话的 ${hitCount} 处匹配`
    : `在 ${searched} 个会话中没有找到「${query}」`;
  markOption(options.length ? 0 : -1);
}

function markOption(index) {
  const input = $('search-input');
  const nodes = $('search-results')?.querySelectorAll('.search-option') ?? [];
  active = index;
  nodes.forEach((node, i) => {
    node.classList.toggle('on', i === index);
    node.setAttribute('aria-selected', String(i === index));
  });
  if (index < 0 || !nodes[index]) {
    input?.removeAttribute('aria-activedescendant');
    return;
  }
  nodes[index].scrollIntoView({ block: 'nearest' });
  input?.setAttribute('aria-activedescendant', nodes[index].id);
}

async function runQuery() {
  const run = ++queryRun;
  const query = ($('search-input')?.value ?? '').trim();
  if (!query) {
    $('search-results').textContent = '';
    $('search-note').textContent = '';
    options = [];
    waiting = null;
    markOption(-1);
    return;
  }
  let found;
  try {
    found = await search(query);
  } catch (err) {
    if (run === queryRun) $('search-note').textContent = `搜索失败: ${errText(err)}`;
    return;
  }
  if (run === queryRun) draw(found, query);
}

// Opens the hit's conversation at its message (a title hit: at its end). A message beyond the
// last 200 comes with the conversation from ten messages before it to its end.
async function openHit(group, position) {
  closeSearch();
  const total = group.total ?? 0;
  const from = position === null ? total : Math.max(0, position - CONTEXT_BEFORE);
  const last = Math.max(MSG_MAX, total - from);
  const record = group.copy ? { ...group.copy, messages: group.copy.messages.slice(-last) } : null;
  let session = null;
  try {
    session = await openListedSession(group.id, { last, record });
  } catch {}
  if (!session || session !== currentSession()) {
    if (!session) setStatusText(`会话「${group.title || DEFAULT_TITLE}」无法打开`, false);
    return;
  }
  if (position === null) return;
  // Where the message is in the copy shown: the copy holds the conversation's last messages.
  const index = position - (total - session.messages.length);
  if (index >= 0) jumpToMessage(index);
}

export function openSearch() {
  openDialog($('search-overlay'), { focus: $('search-input'), close: closeSearch });
  $('search-input')?.select();
  runQuery();
}

function closeSearch() {
  queryRun++;
  closeDialog($('search-overlay'));
}

// Past the last option drawn, the arrows draw the next ones first; up from the first, all of them.
const SEARCH_INPUT_KEYS = Object.freeze({
  ArrowDown: () => {
    if (active === options.length - 1) drawMore(OPTIONS_MORE);
    if (options.length) markOption((active + 1) % options.length);
  },
  ArrowUp: () => {
    if (active === 0) drawMore();
    if (options.length) markOption((active + options.length - 1) % options.length);
  },
  Enter: () => active >= 0 && options[active]?.(),
});

export function initSearch() {
  const input = $('search-input');
  input?.addEventListener('input', runQuery);
  input?.addEventListener('keydown', (e) => {
    if (isComposing(e) || !hasOwn(SEARCH_INPUT_KEYS, e.key)) return;
    e.preventDefault();
    SEARCH_INPUT_KEYS[e.key]();
  });
  $('search-close')?.addEventListener('click', closeSearch);
  // The end marker near the view (within half the list's height): the next options are drawn.
  nearEnd = new IntersectionObserver(
    (entries) => entries.some((e) => e.isIntersecting) && drawMore(OPTIONS_MORE),
    { root: $('search-results'), rootMargin: '0px 0px 50% 0px' },
  );
  const overlay = $('search-overlay');
  overlay?.addEventListener('click', (e) => {
    if (e.target === overlay) closeSearch();
  });
}

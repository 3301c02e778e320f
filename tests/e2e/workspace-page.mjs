// Opening the workbench page against the stand-in service and reading what it shows; shared by
// the workspace browser tests.
import { until } from '../support/wait.mjs';
import { sseHandler } from '../standin/server.mjs';

// A fresh browser context on the page, served by the stand-in, which is also its service.
// `storage` is put into page storage before the first load only (a reload keeps what the page
// wrote); `base: null` leaves the service address unset, as on a first run.
export async function openWorkspace(
  browser,
  standin,
  { storage = {}, base = standin.base, init, viewport, beforeLoad, query = '' } = {},
) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1120, height: 760 } });
  await context.addInitScript(
    ({ base, storage }) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
      if (base !== null) localStorage.setItem('pellix_service_base', base);
    },
    { base, storage },
  );
  // A document that has started to leave (the first-run prompt's answer reloads the page) says so.
  await context.addInitScript(() =>
    window.navigation?.addEventListener('navigate', () => (window.leaving = true)),
  );
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (beforeLoad) await beforeLoad(page, context);
  await page.goto(`${standin.base}/index.html${query}`);
  await settled(page);
  return { page, context, errors };
}

// The load that stays is drawn: the model list is filled, the fonts have loaded (sizes measured by
// the tests depend on them), and the document is not on its way out. One wait in the page, which
// Playwright carries into the next document when a reload replaces this one meanwhile.
const settled = (page) =>
  page.waitForFunction(
    () =>
      document.getElementById('model-select')?.options.length === 5 &&
      document.fonts.status === 'loaded' &&
      !window.leaving,
  );

export const ready = (page) =>
  page.waitForFunction(() => document.getElementById('model-select')?.options.length === 5);

// Types a message and presses Enter.
export async function send(page, text) {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
}

// The turn has fully ended: the button is the send button again and the composer is unlocked.
export const idle = (page) =>
  page.waitForFunction(
    () =>
      document.getElementById('send-btn').textContent === '发送' &&
      !document.getElementById('message-input').disabled,
  );

export const storedSessions = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('pellix.sessions.v1')));

// The flow as a list of rows: each direct child of the chat box with its class and text, and for
// a reply wrap the classes of its own children in order.
export function flow(page) {
  return page.evaluate(() =>
    [...document.getElementById('chat-box').children].map((node) => {
      // A message's controls (copy, edit, its time) are not what it says.
      const said = node.cloneNode(true);
      said.querySelector(':scope > .msg-actions')?.remove();
      return {
        cls: node.className,
        text: said.textContent,
        parts: node.classList.contains('assistant-wrap')
          ? [...said.children].map((c) => c.className)
          : undefined,
      };
    }),
  );
}

// The rows of the session list.
export function sessionRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#session-list .session-item')].map((row) => ({
      title: row.querySelector('.session-title').textContent,
      meta: row.querySelector('.session-meta').textContent,
      active: row.classList.contains('active'),
    })),
  );
}

// An init script: counts, by path, the service answers whose body the page has read. Once the
// count has moved, the page's own handling of that answer has run too (it follows the read in the
// same turn of the event loop), so a test can check that a late answer changed nothing.
export function countReadAnswers() {
  window.answersRead = {};
  const pageFetch = window.fetch;
  window.fetch = (...args) =>
    pageFetch(...args).then((resp) => {
      const path = new URL(resp.url).pathname;
      const read = resp.text;
      resp.text = () =>
        read.call(resp).finally(() => {
          window.answersRead[path] = (window.answersRead[path] || 0) + 1;
        });
      return resp;
    });
}

export const answersRead = (page, path, count) =>
  until(
    page,
    ({ path, count }) => (window.answersRead[path] || 0) >= count,
    { path, count },
    `${count} answers read from ${path}`,
  );

export const text = (page, selector) =>
  page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);

// Code colours and formulas drawn after their library came in or after a frame or two are drawn:
// nothing in the flow is marked as waiting for them.
export const drawnInFull = (page) =>
  page.waitForFunction(() => !document.querySelector('#chat-box [data-waiting]'));

// What the newest reply bubble draws, and what the page's Markdown renderer draws for `raw` as a
// whole: equal when the bubble shows exactly that text.
export const replyDrawing = async (page) => {
  await drawnInFull(page);
  return page.evaluate(() => {
    const bubble = document.querySelector('#chat-box > .assistant-wrap:last-child .bubble');
    return (bubble.querySelector('.stream-text') ?? bubble).innerHTML;
  });
};

export const markdownDrawing = (page, raw) =>
  page.evaluate(async (text) => {
    const { renderMarkdown } = await import('/workspace/markdown.js');
    const box = document.createElement('div');
    box.appendChild(renderMarkdown(text));
    return box.innerHTML;
  }, raw);

// Draws `text` whole into a box in the flow (as a stored reply is drawn) with the id "probe" and
// waits until its code colours and formulas are drawn.
export async function drawWhole(page, text) {
  await page.evaluate(async (text) => {
    const { renderMarkdown } = await import('/workspace/markdown.js');
    document.getElementById('probe')?.remove();
    const box = document.createElement('div');
    box.id = 'probe';
    box.className = 'bubble assistant';
    box.appendChild(renderMarkdown(text));
    document.getElementById('chat-box').appendChild(box);
  }, text);
  await drawnInFull(page);
}

// An init script: when the first paint came (window.firstPaint); when the first code block or
// formula of a reply was drawn (window.drawn); and when each script or style sheet was added once
// the document had been parsed (window.partsAdded; the page's own are in it from the start). The
// times go with the count of animation frames so far: a part added in a later frame than the
// reply was drawn in was added after a paint that showed it.
export function watchLateParts() {
  window.partsAdded = [];
  window.drawn = null;
  let frames = 0;
  const tick = () => {
    frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      if (entry.name === 'first-paint') window.firstPaint = entry.startTime;
  }).observe({ type: 'paint', buffered: true });
  new MutationObserver((records) => {
    if (document.readyState === 'loading') return;
    for (const r of records)
      for (const node of r.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        const when = { at: performance.now(), frame: frames };
        if (node.nodeName === 'SCRIPT' || node.nodeName === 'LINK')
          window.partsAdded.push({
            src: node.getAttribute('src') || node.getAttribute('href'),
            ...when,
          });
        else if (!window.drawn && node.querySelector('.md-code, .md-math')) window.drawn = when;
      }
  }).observe(document, { childList: true, subtree: true });
}

// One chat turn whose reply the stand-in streams as `text` in pieces of `size` characters;
// resolves once the reply is drawn in full.
export async function streamedTurn(page, standin, text, size = 7) {
  standin.routes['POST /api/chat'] = sseHandler(() => {
    const steps = [];
    for (let i = 0; i < text.length; i += size)
      steps.push({ frame: { delta: text.slice(i, i + size) } });
    steps.push({ frame: { delta: '', done: true, model: 'PX-1' } });
    return steps;
  });
  await send(page, '回复');
  await idle(page);
  await drawnInFull(page);
}

// The late parts a fresh page adds for one streamed reply of `text`, a frame and a moment after it
// is drawn.
export async function latePartsFor(browser, standin, text) {
  const { page, context } = await openWorkspace(browser, standin, { init: watchLateParts });
  try {
    await page.click('#stab-sessions');
    await streamedTurn(page, standin, text);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    return await page.evaluate(() => window.partsAdded);
  } finally {
    await context.close();
  }
}

// What watchLateParts saw: the late parts added (their addresses, sorted), and those of them
// added before the first paint or in the frame the stored reply was drawn in.
export async function latePartsSeen(page) {
  const { firstPaint, drawn, partsAdded } = await page.evaluate(() => ({
    firstPaint: window.firstPaint,
    drawn: window.drawn,
    partsAdded: window.partsAdded,
  }));
  return {
    added: partsAdded.map((p) => p.src).sort(),
    painted: firstPaint > 0,
    early: partsAdded
      .filter((p) => !(p.at > firstPaint) || !(p.frame > drawn.frame))
      .map(
        (p) =>
          `${p.src} at ${p.at} ms in frame ${p.frame} (first paint ${firstPaint} ms, reply in frame ${drawn.frame})`,
      ),
  };
}

// Message entries and a session record as page storage holds them, for building test sessions;
// the record was last updated `minutesAgo` minutes ago.
export const u = (content) => ({ role: 'user', content });
export const a = (content) => ({ role: 'assistant', content });
export function record(id, messages, minutesAgo = 60, title = id) {
  const at = new Date(Date.now() - minutesAgo * 60000).toISOString();
  return { id, title, createdAt: at, updatedAt: at, messages };
}

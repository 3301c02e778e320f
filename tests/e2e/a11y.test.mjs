// The page through axe-core in Chromium: every screen state in both themes, drawn by the page's
// own code against the stand-in service (or its demo service), fails on any serious or critical
// finding. Each state's count is written as a diagnostic line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, sseHandler, gate, standinPng } from '../standin/server.mjs';
import { closedLoopbackBase } from '../support/wait.mjs';
import { openWorkspace, send, idle } from './workspace-page.mjs';
import { MARKDOWN_REPLY } from '../support/markdown-reply.mjs';
import { treeWithDetail } from '../support/page-states.mjs';

useBrowserAndStandin({ resetEach: true });

const AXE_PATH = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const BLOCKING = ['serious', 'critical'];

// Code in several languages (most of the highlighter's token kinds), a block long enough to be
// folded, formulas inline and as a block, and one the renderer refuses.
const CODE_AND_MATH_REPLY = [
  '面积是 $\\pi r^2$,而 \\(e^{i\\pi} + 1 = 0\\)。坏的: $\\frac{1$',
  '',
  '$$',
  '\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}',
  '$$',
  '',
  '```js',
  'import { x } from "./y.js"; // 注释',
  'class A extends B { static n = 42; get v() { return /re+/g.test(`t${this.n}`) && true; } }',
  '```',
  '',
  '```python',
  ...Array.from({ length: 34 }, (_, i) => `def f${i}(x: int = ${i}) -> str:  # 第 ${i} 行`),
  '    return f"{x!r}" if x else None',
  '```',
  '',
  '```bash',
  'export PATH="$HOME/bin:$PATH" && echo \'done\' | grep -c d',
  '```',
  '',
  '```json',
  '{ "name": "pellix", "ok": true, "n": 3, "none": null }',
  '```',
  '',
  '```diff',
  '- old line',
  '+ new line',
  '```',
  '',
  '```html',
  '<a href="https://example.com" class="x">链接 &amp; 文本</a><!-- 注释 -->',
  '```',
  '',
  '```css',
  '@media (min-width: 10px) { .a > b:hover { color: #fff !important; width: 10px; } }',
  '```',
  '',
  '```sql',
  "SELECT id, COUNT(*) FROM t WHERE name = 'a' GROUP BY id;",
  '```',
].join('\n');

async function chatTurn(page) {
  await page.click('#stab-sessions');
  await send(page, '帮我看看发布计划');
  await idle(page);
  await page.waitForSelector('#chat-box .done-row');
}

// A finished turn with every block: tool card with its result opened, thinking, plan, done row.
async function finishedChat(page) {
  await chatTurn(page);
  await page.click('#chat-box .tool-result-title');
}

async function paletteItem(page, label) {
  await page.click('#palette-btn');
  await page.click(`#palette-items .palette-item:has-text("${label}")`);
}

function jobRun(mode) {
  return async (page) => {
    await page.click(`.mode-btn[data-mode="${mode}"]`);
    await chatTurn(page);
    await page.click('#chat-box .tool-result-title');
  };
}

// Each state: how to reach it from a freshly loaded page. `routes(hold)` are the stand-in's
// answers for it (`hold` is a gate opened when the state is done with), `query` opens the demo
// service, `unreachable` points the page at a loopback port where nothing listens.
const STATES = [
  { name: 'start (task tree tab)', setup: (page) => page.waitForSelector('#tree-box .tree-root') },
  {
    name: 'sessions tab',
    storage: {
      'pellix.sessions.v1': JSON.stringify([
        { id: 's-1', title: '修复停止按钮', messages: [{ role: 'user', content: '你好' }] },
        { id: 's-2', title: '整理周报', messages: [] },
      ]),
    },
    setup: (page) => page.click('#stab-sessions'),
  },
  { name: 'finished chat', setup: finishedChat },
  {
    name: 'error row',
    routes: () => ({ 'POST /api/chat': jsonHandler(500, { ok: false, error: '上游不可用' }) }),
    setup: async (page) => {
      await page.click('#stab-sessions');
      await send(page, '你好');
      await page.waitForSelector('#chat-box .bubble.error');
    },
  },
  {
    name: 'stopped reply',
    routes: (hold) => ({
      'POST /api/chat': sseHandler([{ frame: { delta: '正在回答' } }, { until: hold.promise }]),
    }),
    setup: async (page) => {
      await page.click('#stab-sessions');
      await send(page, '你好');
      await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
      await page.click('#send-btn');
      await idle(page);
    },
  },
  {
    name: 'reply streaming with a tool running',
    routes: (hold) => ({
      'POST /api/chat': sseHandler([
        { frame: { thinking: '先想一想' } },
        { frame: { tool_call: { id: 'c1', name: 'kb.search', input: { q: '发布' } } } },
        { frame: { delta: '正在回答' } },
        { until: hold.promise },
      ]),
    }),
    setup: async (page) => {
      await page.click('#stab-sessions');
      await page.click('#voice-mode-btn');
      await send(page, '你好');
      await page.waitForSelector('#chat-box .spinner');
      await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
    },
  },
  {
    name: 'Markdown reply',
    routes: () => ({
      'POST /api/chat': sseHandler([
        { frame: { delta: MARKDOWN_REPLY } },
        { frame: { delta: '', done: true, model: 'PX-1' } },
      ]),
    }),
    setup: async (page) => {
      await page.click('#stab-sessions');
      await send(page, '发布前还要做什么?');
      await idle(page);
      await page.waitForSelector('#chat-box .md-code');
    },
  },
  {
    name: 'coloured code, a folded block and formulas',
    routes: () => ({
      'POST /api/chat': sseHandler([
        { frame: { delta: CODE_AND_MATH_REPLY } },
        { frame: { delta: '', done: true, model: 'PX-1' } },
      ]),
    }),
    setup: async (page) => {
      await page.click('#stab-sessions');
      await send(page, '代码和公式');
      await idle(page);
      await page.waitForSelector('#chat-box .hl-keyword');
      await page.waitForSelector('#chat-box .md-math math');
      await page.waitForFunction(() => !document.querySelector('#chat-box [data-waiting]'));
      // The folded block wraps its lines.
      await page.evaluate(() =>
        document
          .querySelector('#chat-box .md-fold')
          .parentElement.querySelector('.md-wrap-toggle')
          .click(),
      );
    },
  },
  { name: 'agent run', setup: jobRun('agent') },
  { name: 'cluster run', setup: jobRun('cluster') },
  {
    name: 'image cards',
    setup: async (page) => {
      await page.click('#stab-sessions');
      await page.setInputFiles('#attach-image-input', {
        name: 'a.png',
        mimeType: 'image/png',
        buffer: standinPng(),
      });
      await page.waitForSelector('.vision-card.done');
      await page.fill('#message-input', '海边灯塔');
      await page.click('#gen-image-btn');
      await page.waitForSelector('.gen-card.done');
    },
  },
  {
    name: 'hidden soft-deleted nodes',
    setup: async (page) => {
      await page.waitForSelector('#tree-box .tree-root');
      await page.check('#hide-deleted');
    },
  },
  { name: 'task detail', setup: treeWithDetail },
  { name: 'palette', setup: (page) => page.click('#palette-btn') },
  {
    name: 'palette without a match',
    setup: async (page) => {
      await page.click('#palette-btn');
      await page.fill('#palette-input', 'PX-3');
    },
  },
  {
    name: 'palette model submenu',
    setup: (page) => paletteItem(page, '切换模型'),
  },
  { name: 'settings', setup: (page) => paletteItem(page, '服务设置') },
  {
    name: 'talent pool',
    setup: async (page) => {
      await paletteItem(page, '人才库');
      await page.waitForSelector('#talent-overlay');
    },
  },
  {
    name: 'demo turn with the approval open',
    query: '?mock=1',
    setup: async (page) => {
      await page.fill('#message-input', '介绍一下Pellix本地服务');
      await page.press('#message-input', 'Enter');
      await page.waitForSelector('#chat-box .done-row', { timeout: 20000 });
      await page.waitForFunction(
        () => !document.getElementById('approval-overlay').classList.contains('hidden'),
      );
    },
  },
  {
    name: 'a row renamed in place, another deleted with its undo bar',
    storage: {
      'pellix.sessions.v1': JSON.stringify([
        { id: 's-1', title: '修复停止按钮', messages: [{ role: 'user', content: '你好' }] },
        { id: 's-2', title: '整理周报', messages: [] },
        { id: 's-3', title: '旧计划', messages: [] },
      ]),
      'pellix.sessions.meta.v1': JSON.stringify({ 's-2': { pinnedAt: '2026-12-01T00:00:00Z' } }),
    },
    setup: async (page) => {
      await page.click('#stab-sessions');
      await page.focus('#session-list .session-item:has-text("旧计划")');
      await page.keyboard.press('Delete');
      await page.focus('#session-list .session-item:has-text("修复停止按钮")');
      await page.keyboard.press('F2');
      await page.waitForSelector('.session-rename');
    },
  },
  {
    name: 'a regenerated reply with its pager, a message being edited',
    setup: async (page) => {
      await chatTurn(page);
      await page.click('#chat-box .msg-regenerate');
      await idle(page);
      await page.waitForSelector('#chat-box .msg-pager');
      await page.click('#chat-box .msg-user .msg-edit-btn');
    },
  },
  {
    name: 'search with marked hits',
    storage: {
      'pellix.sessions.v1': JSON.stringify([
        {
          id: 's-1',
          title: '发布计划',
          messages: [
            { role: 'user', content: '发布计划什么时候定' },
            { role: 'assistant', content: '发布计划下周一定' },
          ],
        },
      ]),
    },
    setup: async (page) => {
      await page.keyboard.press('Control+Shift+F');
      await page.fill('#search-input', '发布');
      await page.waitForSelector('#search-results mark');
    },
  },
  { name: 'all conversations', setup: (page) => paletteItem(page, '全部会话') },
  { name: 'shortcuts', setup: (page) => paletteItem(page, '快捷键') },
  {
    name: 'service unreachable',
    unreachable: true,
    init: () => (window.prompt = () => null),
    setup: (page) => page.waitForSelector('#health-badge.offline'),
  },
  {
    name: 'new version line',
    routes: () => ({ 'GET /api/version': jsonHandler(200, { version: '0.5.0' }) }),
    setup: async (page) => {
      await page.waitForFunction(() =>
        document.getElementById('status-text').textContent.startsWith('发现新版本'),
      );
    },
  },
];

async function axeFindings(page) {
  await page.addScriptTag({ path: AXE_PATH });
  const violations = await page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    return violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n')[1] ?? ''}`),
    }));
  });
  return violations.filter((v) => BLOCKING.includes(v.impact));
}

for (const theme of ['light', 'dark']) {
  test(`axe finds nothing serious or critical, ${theme} theme`, async (t) => {
    for (const state of STATES) {
      await t.test(state.name, async (st) => {
        const hold = gate();
        st.after(() => hold.open());
        Object.assign(standin.routes, state.routes?.(hold));
        const base = state.unreachable ? await closedLoopbackBase() : standin.base;
        const { page, context, errors } = await openWorkspace(browser, standin, {
          base,
          query: state.query ?? '',
          storage: { 'pellix-theme': theme, ...state.storage },
          init: state.init,
        });
        st.after(() => context.close());
        await state.setup(page);
        await page.evaluate(() => document.fonts.ready);
        const found = await axeFindings(page);
        const count = found.reduce((n, v) => n + v.nodes.length, 0);
        st.diagnostic(`${theme} · ${state.name}: ${count} serious/critical`);
        assert.deepEqual(found, [], `${state.name}: ${JSON.stringify(found, null, 1)}`);
        assert.deepEqual(errors, []);
      });
    }
  });
}

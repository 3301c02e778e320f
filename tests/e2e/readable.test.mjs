// What screen readers and keyboard users meet beyond axe's rules: roles and states that follow the
// page's state, what is announced (and what is not, while a reply streams), the focus ring of every
// kind of control in both themes, and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { sseHandler, jsonHandler, gate } from '../standin/server.mjs';
import { openWorkspace, send, idle } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

async function open(t, options) {
  const opened = await openWorkspace(browser, standin, options);
  t.after(() => opened.context.close());
  return opened.page;
}

const attr = (page, selector, name) =>
  page.evaluate(
    ([sel, n]) => document.querySelector(sel)?.getAttribute(n) ?? null,
    [selector, name],
  );

const announced = (page) => page.evaluate(() => document.getElementById('announcer').textContent);

test('the page names its parts: one h1, named landmarks, a labelled model select', async (t) => {
  const page = await open(t);
  const facts = await page.evaluate(() => ({
    h1: [...document.querySelectorAll('h1')].map((h) => h.textContent),
    asides: [...document.querySelectorAll('aside')].map((a) => a.getAttribute('aria-label')),
    modelLabel: document.getElementById('model-select').labels[0]?.textContent,
    dialogs: [...document.querySelectorAll('[role="dialog"]')].map((d) => [
      d.getAttribute('aria-modal'),
      d.getAttribute('aria-label') ??
        document.getElementById(d.getAttribute('aria-labelledby')).textContent,
    ]),
    live: ['status-text', 'health-text'].map((id) =>
      document.getElementById(id).getAttribute('role'),
    ),
    announcer: document.getElementById('announcer').getAttribute('aria-live'),
  }));
  assert.deepEqual(facts, {
    h1: ['Pellix Agent 工具'],
    asides: ['会话与任务树', '上下文'],
    modelLabel: '模型档位',
    dialogs: [
      ['true', '命令面板'],
      ['true', '需要确认'],
      ['true', '服务设置'],
      ['true', '全部会话'],
      ['true', '搜索会话'],
      ['true', '快捷键'],
      ['true', '打开外部链接?'],
      ['true', '任务详情'],
    ],
    live: ['status', 'status'],
    announcer: 'polite',
  });
});

test('states follow the page: tabs, run modes, spoken replies, the palette row', async (t) => {
  const page = await open(t);
  assert.equal(
    await attr(page, '#stab-tree', 'aria-selected'),
    'true',
    'the page opens on the tree',
  );
  assert.equal(await attr(page, '#stab-sessions', 'aria-selected'), 'false');
  await page.click('#stab-sessions');
  assert.equal(await attr(page, '#stab-sessions', 'aria-selected'), 'true');
  const pressed = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.mode-btn')].map((b) => b.getAttribute('aria-pressed')),
    );
  assert.deepEqual(await pressed(), ['true', 'false', 'false']);
  await page.click('.mode-btn[data-mode="agent"]');
  assert.deepEqual(await pressed(), ['false', 'true', 'false']);
  assert.equal(await attr(page, '#voice-mode-btn', 'aria-pressed'), 'false');
  await page.click('#voice-mode-btn');
  assert.equal(await attr(page, '#voice-mode-btn', 'aria-pressed'), 'true');

  await page.keyboard.press('Control+K');
  const marked = () =>
    page.evaluate(() => {
      const input = document.getElementById('palette-input');
      const active = document.getElementById(input.getAttribute('aria-activedescendant'));
      return [
        active?.getAttribute('role'),
        active?.getAttribute('aria-selected'),
        active?.querySelector('.p-label').textContent,
        document.querySelectorAll('#palette-items [aria-selected="true"]').length,
      ];
    });
  assert.deepEqual(await marked(), ['option', 'true', '新会话', 1]);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await marked(), ['option', 'true', '切换模型', 1]);
  await page.keyboard.type('没有这个命令');
  assert.equal(await attr(page, '#palette-input', 'aria-activedescendant'), null);
});

test('thinking heads and result toggles open and close from the keyboard', async (t) => {
  const page = await open(t);
  await page.click('#stab-sessions');
  await send(page, '看看发布计划');
  await idle(page);
  const states = () =>
    page.evaluate(() => {
      const head = document.querySelector('.think-head');
      const title = document.querySelector('.tool-result-title');
      return [
        head.getAttribute('role'),
        head.getAttribute('aria-expanded'),
        !document.querySelector('.think-body').hidden,
        title.getAttribute('role'),
        title.getAttribute('aria-expanded'),
        !document.querySelector('.tool-result-body').hidden,
      ];
    });
  assert.deepEqual(await states(), ['button', 'true', true, 'button', 'false', false]);
  await page.focus('.think-head');
  await page.keyboard.press('Enter');
  await page.focus('.tool-result-title');
  await page.keyboard.press(' ');
  assert.deepEqual(await states(), ['button', 'false', false, 'button', 'true', true]);
});

test('announcements: a finished reply once, not its pieces; a stop; a job; errors as alerts', async (t) => {
  await t.test('a streamed reply is announced by its first line when it has come', async (t) => {
    const hold = gate();
    t.after(() => hold.open());
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { delta: '第一行回答\n' } },
      { until: hold.promise },
      { frame: { delta: '第二行' } },
      { frame: { delta: '', done: true } },
    ]);
    const page = await open(t);
    await page.click('#stab-sessions');
    await send(page, '你好');
    await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
    assert.equal(await announced(page), '', 'nothing is said while the reply streams');
    const live = await page.evaluate(
      () =>
        !!document
          .querySelector('.stream-text')
          .closest('[aria-live], [role]:not([role="region"])'),
    );
    assert.equal(live, false, 'the reply is not inside a live region');
    hold.open();
    await idle(page);
    assert.equal(await announced(page), 'Pellix 已回复: 第一行回答');
  });
  await t.test(
    'a Markdown reply is announced by its first line of prose, without marks',
    async (t) => {
      const cases = [
        [
          '```json\n{"steps":[]}\n```\n\n## **总结**: 见 [文档](https://example.com)\n',
          '总结: 见 文档',
        ],
        ['| 列一 | 列二 |\n|---|---|\n| 1 | 2 |\n', '列一 列二'],
        ['```python\nprint(1)\n```\n', 'print(1)'],
        ['> - [x] 已完成的一项\n', '已完成的一项'],
      ];
      const page = await open(t);
      await page.click('#stab-sessions');
      for (const [reply, said] of cases) {
        standin.routes['POST /api/chat'] = sseHandler([
          { frame: { delta: reply } },
          { frame: { delta: '', done: true } },
        ]);
        await send(page, '你好');
        await idle(page);
        assert.equal(await announced(page), `Pellix 已回复: ${said}`);
      }
    },
  );
  await t.test('a stop says its note', async (t) => {
    const hold = gate();
    t.after(() => hold.open());
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { delta: '正在' } },
      { until: hold.promise },
    ]);
    const page = await open(t);
    await page.click('#stab-sessions');
    await send(page, '你好');
    await page.waitForFunction(() => document.querySelector('.stream-text')?.textContent);
    await page.click('#send-btn');
    await idle(page);
    assert.equal(await announced(page), '⏹ 已手动停止(保留已生成部分)');
  });
  await t.test('an image job says its end', async (t) => {
    const page = await open(t);
    await page.click('#stab-sessions');
    await page.fill('#message-input', '海边灯塔');
    await page.click('#gen-image-btn');
    await page.waitForSelector('.gen-card.done');
    assert.equal(await announced(page), '图片生成 · 海边灯塔: 完成');
  });
  await t.test('a failed turn is an alert', async (t) => {
    standin.routes['POST /api/chat'] = jsonHandler(500, { ok: false, error: '上游不可用' });
    const page = await open(t);
    await page.click('#stab-sessions');
    await send(page, '你好');
    await page.waitForSelector('#chat-box .bubble.error');
    assert.equal(await attr(page, '#chat-box .bubble.error', 'role'), 'alert');
  });
  await t.test('behind an open dialog a failed turn is said by the announcer', async (t) => {
    const answer = gate();
    t.after(() => answer.open());
    standin.routes['POST /api/chat'] = jsonHandler(
      500,
      { ok: false, error: '上游不可用' },
      { until: answer.promise },
    );
    const page = await open(t);
    await page.click('#stab-sessions');
    await send(page, '你好');
    await standin.nextRequest('POST /api/chat');
    await page.keyboard.press('Control+K');
    await page.keyboard.type('服务设置');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[inert]'));
    answer.open();
    await page.waitForSelector('#chat-box .bubble.error');
    const error = await page.textContent('#chat-box .bubble.error');
    assert.equal(await announced(page), error);
  });
});

test('a routine health check does not speak again; a changed state does', async (t) => {
  const page = await open(t);
  await standin.nextRequest('GET /api/version');
  const check = async () => {
    await page.click('#health-retry');
    await page.waitForFunction(
      () =>
        !document.getElementById('health-retry').disabled &&
        document.getElementById('status-text').textContent.startsWith('Pellix服务在线'),
    );
  };
  await check();
  // The spoken part is the status line's first text node; the check time stands apart, hidden.
  const mark = () =>
    page.evaluate(() => {
      const line = document.getElementById('status-text');
      window.spoken ??= line.firstChild;
      return [line.firstChild === window.spoken, line.lastChild.getAttribute('aria-hidden')];
    });
  assert.deepEqual(await mark(), [true, 'true']);
  await page.evaluate(() => (window.word = document.getElementById('health-text').firstChild));
  await check();
  assert.deepEqual(await mark(), [true, 'true'], 'the same state keeps its spoken text');
  const sameWord = await page.evaluate(
    () => document.getElementById('health-text').firstChild === window.word,
  );
  assert.equal(sameWord, true, 'the badge word is not written again');
  standin.routes['GET /api/health'] = jsonHandler(503, { ok: false });
  await page.evaluate(() => (window.prompt = () => null));
  await page.click('#health-retry');
  await page.waitForSelector('#health-badge.offline');
  assert.deepEqual(await mark(), [false, 'true'], 'a new state is new text');
});

// The focus ring of `selector` once the keyboard moved the focus there: its outline, or the ring
// its box draws, and the contrast of that ring with the colour around it.
function focusRing(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    node.focus();
    const luminance = (rgb) => {
      const [r, g, b] = rgb
        .match(/[\d.]+/g)
        .slice(0, 3)
        .map((v) => {
          const c = Number(v) / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const background = (el) => {
      for (let n = el; n; n = n.parentElement) {
        const bg = getComputedStyle(n).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(bg) && bg !== 'transparent') return bg;
      }
      return 'rgb(255, 255, 255)';
    };
    const style = getComputedStyle(node);
    // The message input draws no ring of its own: the composer box around it does.
    const ringHost = node.id === 'message-input' ? node.closest('.composer-main') : node;
    const ring = getComputedStyle(ringHost);
    const outline = ring.outlineStyle !== 'none' && parseFloat(ring.outlineWidth) >= 2;
    const color = outline ? ring.outlineColor : ring.borderColor;
    const width = outline
      ? parseFloat(ring.outlineWidth)
      : parseFloat(ring.borderWidth) + (ring.boxShadow.match(/0px 0px 0px (\d+)px/)?.[1] ?? 0) * 1;
    // An inset ring sits on the control itself, an outside one on what is around it.
    const inset = outline && parseFloat(ring.outlineOffset) < 0;
    const around = inset ? background(ringHost) : background(ringHost.parentElement);
    return {
      focused: document.activeElement === node,
      width,
      contrast: Math.round(ratio(color, around) * 100) / 100,
      clipped: (() => {
        for (let n = ringHost.parentElement; n; n = n.parentElement) {
          if (n.classList.contains('mode-group')) return getComputedStyle(n).overflow !== 'visible';
        }
        return false;
      })(),
      style: style.outlineStyle,
    };
  }, selector);
}

const RING_TARGETS = [
  '.mode-btn[data-mode="agent"]',
  '.mode-btn.on',
  '#hide-deleted',
  '#model-select',
  '#new-task-text',
  '#message-input',
  '#send-btn',
  '#stab-tree',
  '#tree-box .trow',
  '#chat-box',
  '#health-retry',
];

for (const theme of ['light', 'dark']) {
  test(`every kind of control shows a focus ring of 3:1, ${theme} theme`, async (t) => {
    const page = await open(t, { storage: { 'pellix-theme': theme } });
    await page.waitForSelector('#tree-box .trow');
    for (const selector of RING_TARGETS) {
      // A key press first, so the browser shows the ring as it does for keyboard users.
      await page.keyboard.press('Shift');
      const ring = await focusRing(page, selector);
      assert.ok(ring.focused, `${selector} takes the focus`);
      assert.ok(ring.width >= 2, `${selector} ring ${ring.width}px`);
      assert.ok(ring.contrast >= 3, `${selector} ring contrast ${ring.contrast}`);
      assert.equal(ring.clipped, false, `${selector} ring not clipped`);
    }
  });
}

test('reduced motion: the cursor stands still and the spinner is a still ring', async (t) => {
  const hold = gate();
  t.after(() => hold.open());
  standin.routes['POST /api/chat'] = sseHandler([
    { frame: { tool_call: { id: 'c1', name: 'kb.search', input: {} } } },
    { frame: { delta: '正在' } },
    { until: hold.promise },
  ]);
  const motion = async (reducedMotion) => {
    const page = await open(t, {
      beforeLoad: (p) => p.emulateMedia({ reducedMotion }),
    });
    await page.click('#stab-sessions');
    await send(page, '你好');
    await page.waitForSelector('#chat-box .spinner');
    // Each: the animation, the opacity, and whether the ring is one colour all round (no arc).
    return page.evaluate(() =>
      ['.stream-cursor', '.spinner'].map((sel) => {
        const style = getComputedStyle(document.querySelector(sel));
        return [style.animationName, style.opacity, style.borderTopColor === style.borderLeftColor];
      }),
    );
  };
  const moving = await motion('no-preference');
  assert.deepEqual(
    moving.map(([name]) => name),
    ['cursor-blink', 'spin'],
  );
  assert.deepEqual(await motion('reduce'), [
    ['none', '1', true],
    ['none', '1', true],
  ]);
});

// The command palette and the talent pool against the stand-in service: the filter through labels
// and hints, the model submenu, every root command reaching its owner, the keys (Control/Command+K,
// arrows, Enter, Escape over every dialog) and the talent pool's answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { jsonHandler, rawHandler, sseHandler } from '../standin/server.mjs';
import { openWorkspace, send, idle, text } from './workspace-page.mjs';

useBrowserAndStandin({ resetEach: true });

async function open(t, options) {
  const opened = await openWorkspace(browser, standin, options);
  t.after(() => opened.context.close());
  return opened;
}

const paletteView = (page) =>
  page.evaluate(() => ({
    open: !document.getElementById('palette-overlay').classList.contains('hidden'),
    filter: document.getElementById('palette-input').value,
    labels: [...document.querySelectorAll('#palette-items .p-label')].map((n) => n.textContent),
    empty: document.querySelector('#palette-items .p-empty')?.textContent ?? null,
    marked: document.querySelector('#palette-items .palette-item.on .p-label')?.textContent ?? null,
    focus: document.activeElement?.id ?? null,
  }));

const ROOT = [
  '新会话',
  '切换模型',
  '任务树',
  '人才库',
  '语音对话模式',
  '导出会话',
  '导出全部会话',
  '导入会话',
  '搜索会话',
  '快捷键',
  '全部会话',
  '切换主题',
  '服务设置',
];
const TIERS = [
  'PX-1 · Alba · 免费 · 32k',
  'PX-2 · Brio · 轻量 · 32k',
  'PX-3 · Cirro · 中端 · 64k',
  'PX-4 · Dorsa · 旗舰 · 128k',
  'PX-5 · Evra · 超旗舰推理 · 256k',
];

test('the filter: labels and hints, case and blanks, the submenu filtered by the same text', async (t) => {
  const { page, errors } = await open(t);
  const cases = [
    { name: 'no text shows the root list', typed: '', labels: ROOT },
    { name: '"api" finds settings through its hint', typed: 'api', labels: ['服务设置'] },
    { name: 'case and blanks are ignored', typed: '  API kEY  ', labels: ['服务设置'] },
    { name: '"PX-3" matches no root hint', typed: 'PX-3', labels: [], empty: '无匹配命令' },
    { name: '"切换" finds two labels', typed: '切换', labels: ['切换模型', '切换主题'] },
    { name: '"markdown" finds export', typed: 'markdown', labels: ['导出会话'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.keyboard.press('Control+K');
      await page.keyboard.type(c.typed);
      const view = await paletteView(page);
      assert.deepEqual(view.labels, c.labels);
      assert.equal(view.empty, c.empty ?? null);
      assert.equal(view.focus, 'palette-input');
    });
  }
  await t.test('the submenu opened after "切换" is filtered by it until cleared', async () => {
    await page.keyboard.press('Control+K');
    await page.keyboard.type('切换');
    await page.click('#palette-items .palette-item:has-text("切换模型")');
    let view = await paletteView(page);
    assert.deepEqual([view.open, view.labels, view.empty], [true, [], '无匹配命令']);
    assert.equal(view.focus, 'palette-input');
    await page.fill('#palette-input', '');
    assert.deepEqual((await paletteView(page)).labels, TIERS);
    await page.keyboard.type(' px-3 ');
    view = await paletteView(page);
    assert.deepEqual([view.labels, view.empty], [['PX-3 · Cirro · 中端 · 64k'], null]);
  });
  await t.test('Command+K in the submenu returns to the root list with no filter', async () => {
    await page.keyboard.press('Meta+K');
    const view = await paletteView(page);
    assert.deepEqual([view.open, view.filter, view.labels], [true, '', ROOT]);
  });
  assert.deepEqual(errors, []);
});

const modelView = (page) =>
  page.evaluate(() => ({
    tier: document.getElementById('model-select').value,
    hint: document.getElementById('model-hint').textContent,
    status: document.getElementById('status-text').textContent,
    open: !document.getElementById('palette-overlay').classList.contains('hidden'),
  }));

test('choosing a tier sets the model, its hint and the status line, and closes', async (t) => {
  const cases = [
    {
      name: 'by click',
      choose: async (page) => {
        await page.click('#palette-btn');
        await page.click('#palette-items .palette-item:has-text("切换模型")');
        await page.click('#palette-items .palette-item:has-text("PX-3")');
      },
    },
    {
      name: 'by arrows and Enter, the focus kept in the filter',
      choose: async (page) => {
        await page.keyboard.press('Control+K');
        assert.equal((await paletteView(page)).marked, '新会话');
        await page.keyboard.press('ArrowUp');
        assert.equal((await paletteView(page)).marked, '服务设置');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        const view = await paletteView(page);
        assert.deepEqual(
          [view.labels, view.marked, view.focus],
          [TIERS, TIERS[0], 'palette-input'],
        );
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await open(t);
      await c.choose(page);
      assert.deepEqual(await modelView(page), {
        tier: 'PX-3',
        hint: 'Pellix·Cirro · 中端 · 64k 上下文',
        status: '模型档位: PX-3 · Cirro · 中端 · 64k',
        open: false,
      });
      await page.keyboard.press('Control+K');
      assert.deepEqual((await paletteView(page)).labels, ROOT);
    });
  }
});

// Each root command, chosen from the palette, reaches its owner and closes the palette.
test('every root command reaches its owner', async (t) => {
  const cases = [
    {
      label: '新会话',
      check: async (page) => {
        await page.waitForFunction(() =>
          document.getElementById('status-text').textContent.startsWith('已新建会话'),
        );
        return page.evaluate(() => document.querySelectorAll('.session-item').length === 2);
      },
    },
    {
      label: '任务树',
      before: (page) => page.click('#stab-sessions'),
      // A new tree request after the choice, and the tree tab in front.
      check: async (page, mark) => {
        await standin.nextRequest('GET /api/tree', () => true, { after: mark });
        return page.evaluate(() =>
          document.getElementById('pane-tree').classList.contains('active'),
        );
      },
    },
    {
      label: '语音对话模式',
      before: (page) =>
        page.evaluate(() =>
          document
            .getElementById('voice-mode-btn')
            .addEventListener('click', () => (window.voiceClicks = (window.voiceClicks || 0) + 1)),
        ),
      check: (page) => page.evaluate(() => window.voiceClicks === 1),
    },
    {
      label: '切换主题',
      check: (page) =>
        page.evaluate(
          () => localStorage.getItem('pellix-theme') === document.documentElement.dataset.theme,
        ),
    },
    {
      label: '服务设置',
      check: (page) =>
        page.evaluate(
          () => !document.getElementById('settings-overlay').classList.contains('hidden'),
        ),
    },
    {
      label: '人才库',
      check: async (page) => {
        await page.waitForSelector('#talent-overlay');
        return true;
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async (t) => {
      const { page } = await open(t);
      await c.before?.(page);
      const mark = standin.requests.length;
      await page.keyboard.press('Control+K');
      await page.click(`#palette-items .palette-item:has-text("${c.label}")`);
      assert.equal((await paletteView(page)).open, false);
      assert.equal(await c.check(page, mark), true);
    });
  }
});

const openDialogs = (page) =>
  page.evaluate(() =>
    ['palette-overlay', 'approval-overlay', 'settings-overlay', 'detail-overlay']
      .filter((id) => !document.getElementById(id).classList.contains('hidden'))
      .concat(document.getElementById('talent-overlay') ? ['talent-overlay'] : []),
  );

test('Escape closes every dialog and is harmless with none open', async (t) => {
  await t.test('none open', async (t) => {
    const { page, errors } = await open(t);
    await page.focus('#message-input');
    await page.keyboard.press('Escape');
    assert.deepEqual(await openDialogs(page), []);
    assert.deepEqual(errors, []);
  });
  await t.test('an approval closes without an answer to the service', async (t) => {
    standin.routes['POST /api/chat'] = sseHandler([
      { frame: { confirm: { id: 'ap-1', title: '执行检索', message: '是否允许?' } } },
      { frame: { delta: '好的', done: true } },
    ]);
    const { page } = await open(t);
    await send(page, '查一下');
    await idle(page);
    assert.deepEqual(await openDialogs(page), ['approval-overlay']);
    assert.equal(await text(page, '#approval-title'), '执行检索');
    await page.keyboard.press('Escape');
    assert.deepEqual(await openDialogs(page), []);
    // A later health check proves the page went on; no decision went out before it.
    await page.click('#health-retry');
    await standin.nextRequest('GET /api/health', () => true, { after: standin.requests.length });
    assert.deepEqual(standin.requestsTo('/api/approve'), []);
  });
  const dialogs = [
    ['the palette', (page) => page.keyboard.press('Control+K'), 'palette-overlay'],
    [
      'the settings',
      (page) => page.click('#palette-btn').then(() => page.click('text=服务设置')),
      'settings-overlay',
    ],
    [
      'the talent pool',
      (page) => page.click('#palette-btn').then(() => page.click('text=人才库')),
      'talent-overlay',
    ],
    [
      'the task detail',
      async (page) => {
        await page.waitForSelector('#tree-box .trow:has-text("修复测试")');
        await page.click('#tree-box .trow:has-text("修复测试")');
      },
      'detail-overlay',
    ],
  ];
  for (const [name, show, id] of dialogs) {
    await t.test(name, async (t) => {
      const { page } = await open(t);
      await show(page);
      await page.waitForFunction(
        (id) =>
          document.getElementById(id) && !document.getElementById(id).classList.contains('hidden'),
        id,
      );
      assert.deepEqual(await openDialogs(page), [id]);
      await page.keyboard.press('Escape');
      assert.deepEqual(await openDialogs(page), []);
    });
  }
});

const talentView = (page) =>
  page.evaluate(() => {
    const overlay = document.getElementById('talent-overlay');
    if (!overlay) return null;
    return {
      heading: overlay.querySelector('h3').textContent,
      cells: [...overlay.querySelectorAll('.talent-cell')].map((c) =>
        [...c.children].map((line) => line.textContent),
      ),
      bold: [...overlay.querySelectorAll('.talent-cell b')].map((b) => b.textContent),
      note: overlay.querySelector('.form-note').textContent,
      last: document.body.lastElementChild === overlay,
    };
  });

test('the talent pool lists the answer with its own count', async (t) => {
  await t.test('five talents, markup as text, default icon, no skills', async (t) => {
    const { page } = await open(t);
    await page.keyboard.press('Control+K');
    await page.keyboard.type('人才');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#talent-overlay');
    assert.deepEqual(await talentView(page), {
      heading: '👥 人才库 · 5 个职业 agent',
      cells: [
        ['🩺 全科医生', '基层首诊, 梳理病史', '专长: 问诊、分诊'],
        ['💻 软件工程师', '编写与审查代码', '专长: 编码、代码审查、调试'],
        ['👤 <b>研究员</b>', '检索文献并归纳要点', '专长: 文献检索'],
        ['⚖️ 法务顾问', '合同与合规初审', '专长: '],
        ['📊 数据分析师', '整理数据并给出结论', '专长: SQL、统计'],
      ],
      bold: ['全科医生', '软件工程师', '<b>研究员</b>', '法务顾问', '数据分析师'],
      note: '集群模式拆解任务时自动按职业匹配这些人才。',
      last: true,
    });
    assert.equal(standin.requestsTo('/api/agent/talents', 'GET').length, 1);
    await page.click('#talent-overlay .btn:has-text("关闭")');
    assert.equal(await talentView(page), null);
    // A click on the scrim closes a new one too.
    await page.click('#palette-btn');
    await page.click('text=人才库');
    await page.waitForSelector('#talent-overlay');
    await page.mouse.click(5, 5);
    assert.equal(await talentView(page), null);
  });
  const answers = [
    {
      name: 'an answer without a list shows 0',
      route: jsonHandler(200, { ok: true }),
      heading: '👥 人才库 · 0 个职业 agent',
    },
    {
      name: 'an error status is not looked at',
      route: jsonHandler(500, { talents: [{ role: 'x' }] }),
      heading: '👥 人才库 · 1 个职业 agent',
    },
    {
      name: 'a body that is not JSON shows nothing',
      route: rawHandler(200, '<html>', 'text/html'),
      failed: true,
    },
  ];
  for (const a of answers) {
    await t.test(a.name, async (t) => {
      standin.routes['GET /api/agent/talents'] = a.route;
      const { page } = await open(t);
      await page.evaluate(() => (document.getElementById('status-text').textContent = ''));
      await page.click('#palette-btn');
      await page.click('text=人才库');
      if (a.failed) {
        await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
        assert.match(await text(page, '#status-text'), /^人才库加载失败: .+/);
        // A failure of the page's own is said in the line's error tone; the badge keeps showing
        // the service's state.
        assert.equal(
          await page.evaluate(() => document.getElementById('status-text').className),
          'err',
        );
        assert.equal(await text(page, '#health-text'), '服务在线');
        assert.equal(await talentView(page), null);
      } else {
        await page.waitForSelector('#talent-overlay');
        assert.equal((await talentView(page)).heading, a.heading);
      }
    });
  }
});

test('the demo router answers the talent pool with fifteen professions', async (t) => {
  const { page } = await open(t);
  const body = await page.evaluate(async () => {
    const { buildMockFetch } = await import('/main.js');
    const resp = await buildMockFetch()('http://127.0.0.1:3866/api/agent/talents');
    return { status: resp.status, body: await resp.json() };
  });
  assert.equal(body.status, 200);
  assert.equal(body.body.ok, true);
  assert.equal(body.body.talents.length, 15);
  for (const talent of body.body.talents) {
    assert.deepEqual(Object.keys(talent), ['icon', 'role', 'persona', 'skills']);
    assert.ok(talent.skills.length > 0 && talent.role && talent.persona, talent.role);
  }
});

// Renders the page in chromium into PNG files: `node scripts/screenshots.mjs <folder>`.
// Each entry of SHOTS is one picture; add entries to cover new screens. `beforeLoad(page, standin)`
// runs before the page is opened; `setup(page, standin)` runs after the page has loaded and may
// click, type or add blocks before the picture is taken.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, CHROMIUM_ARGS } from '../tests/support/browser.mjs';
import { startStandin, jsonHandler, sseHandler, standinPng } from '../tests/standin/server.mjs';
import { MARKDOWN_REPLY } from '../tests/support/markdown-reply.mjs';
import { treeWithDetail } from '../tests/support/page-states.mjs';

const WINDOW = { width: 1120, height: 760 };

function showOverlay(id) {
  return (page) =>
    page.evaluate((overlayId) => document.getElementById(overlayId).classList.remove('hidden'), id);
}

// Sample run-time blocks with the class names the behaviour code builds, so the component
// styles can be reviewed without a live service.
async function sampleBlocks(page) {
  await page.evaluate(() => {
    const make = (tag, cls, text) => {
      const node = document.createElement(tag);
      if (cls) node.className = cls;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    const add = (parent, ...children) => {
      for (const c of children) parent.append(c);
      return parent;
    };
    const box = document.getElementById('chat-box');
    box.append(
      add(
        make('div', 'msg-user'),
        make('div', 'bubble user', '帮我检查一下 build 目录里的测试结果,并给出修复计划。'),
      ),
    );

    const wrap = make('div', 'assistant-wrap');
    const tools = make('div', 'tool-cards');
    const card = (name, status, stText, input, withResult) => {
      const c = make('div', 'tool-card');
      const st = make('span', `tool-status ${status}`);
      st.append(
        status === 'running' ? make('span', 'spinner') : make('span', `st-dot ${status}`),
        make('span', 'st-text', stText),
      );
      add(
        c,
        add(
          make('div', 'tool-head'),
          make('span', 'tool-icon', '🔧'),
          make('span', 'tool-name', name),
          st,
        ),
        make('div', 'tool-input', input),
      );
      if (withResult) {
        const res = make('div', 'tool-result');
        add(
          res,
          add(
            make('div', 'tool-result-title'),
            make('span', 'tr-caret', '▾'),
            make('span', 'tr-label', '结果(点击展开)'),
          ),
          make(
            'pre',
            'tool-result-body',
            'tests: 42 passed, 1 failed\nfailed: tests/e2e/chat.test.mjs › stop keeps partial text',
          ),
        );
        c.append(res);
      }
      return c;
    };
    add(
      tools,
      card('fs.read_file', 'ok', '完成', '参数: {\n  "path": "build/test-results.json"\n}', true),
      card('shell.run', 'running', '运行中', '参数: npm test -- --grep stop', false),
      card('web.fetch', 'err', '失败', '参数: http://127.0.0.1:3866/api/tree', false),
    );
    const think = make('div', 'think-panel open');
    add(
      think,
      add(
        make('div', 'think-head'),
        make('span', 'think-caret', '▾'),
        make('span', 'think-title', '思考过程'),
        make('span', 'think-count', '· 58 字'),
      ),
      make(
        'div',
        'think-body',
        '先读取测试结果,找出失败的用例;\n再对照停止按钮的处理流程,确认部分文本是否被保留。',
      ),
    );
    const reply = make('div', 'bubble assistant');
    add(
      reply,
      make(
        'span',
        'stream-text',
        '测试共 43 项,其中 1 项失败:停止后部分回复没有保留提示。下面是修复计划。',
      ),
      make('span', 'stream-cursor', '▍'),
    );
    const plan = make('div', 'plan-card');
    const steps = make('div', 'plan-steps');
    ['定位停止处理代码', '保留部分文本并追加提示', '补充端到端测试'].forEach((t, i) => {
      const s = make('label', i === 0 ? 'plan-step done' : 'plan-step');
      const cb = make('input');
      cb.type = 'checkbox';
      cb.checked = i === 0;
      add(
        steps,
        add(
          s,
          cb,
          make('span', 'plan-idx', String(i + 1).padStart(2, '0')),
          make('span', 'plan-step-title', t),
        ),
      );
    });
    add(
      plan,
      add(
        make('div', 'plan-head'),
        make('span', 'plan-icon', '📋'),
        make('span', 'plan-title', '计划 · 3 步'),
      ),
      steps,
    );
    const done = make('div', 'chat-meta done-row');
    add(
      done,
      make('span', 'badge bd-kind', '档位 Cirro · 中端'),
      make('span', 'badge bd-muted', '证据 B'),
      make('span', 'done-extra', '模型 PX-3 · pellix-fusion · 1.8k tokens'),
    );
    add(wrap, tools, think, reply, plan, done);
    box.append(wrap);
    box.append(
      add(
        make('div', 'msg-user'),
        make('div', 'bubble error', '请求失败 HTTP 502 — 服务暂时不可用'),
      ),
    );

    const list = document.getElementById('session-list');
    [
      ['修复停止按钮', '3 分钟前 · 6 条', true],
      ['整理周报', '2 小时前 · 12 条', false],
      ['心内科随访问答', '3 天前 · 4 条', false],
    ].forEach(([t, m, active]) => {
      list.append(
        add(
          make('div', active ? 'session-item active' : 'session-item'),
          make('div', 'session-title', t),
          make('div', 'session-meta', m),
        ),
      );
    });

    const usage = document.getElementById('ctx-usage');
    const bar = make('div', 'usage-bar');
    const fill = make('div', 'usage-fill');
    fill.style.width = '38%';
    bar.append(fill);
    usage.replaceChildren(
      add(make('div', 'usage-block'), bar, make('div', 'usage-text', '24.3k / 64k tokens · 38%')),
    );
    document
      .getElementById('ctx-memory')
      .replaceChildren(
        add(
          make('div', 'ctx-list'),
          make('div', 'ctx-item', '用户偏好:回答简洁,给出命令'),
          make('div', 'ctx-item', '项目:Pellix 桌面客户端'),
        ),
      );
    const tlog = document.getElementById('ctx-tools');
    tlog.replaceChildren(
      ...[
        ['fs.read_file', '10:42:07'],
        ['shell.run', '10:42:09'],
        ['web.fetch', '10:42:12'],
      ].map(([n, t]) =>
        add(make('div', 'tlog-row'), make('span', 'tlog-name', n), make('span', 'tlog-time', t)),
      ),
    );

    document.getElementById('health-dot').className = 'dot ok';
    document.getElementById('health-text').textContent = '服务在线';
    box.scrollTop = box.scrollHeight;
  });
}

async function sampleTree(page) {
  await page.evaluate(() => {
    const make = (tag, cls, text) => {
      const node = document.createElement(tag);
      if (cls) node.className = cls;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    document.getElementById('stab-sessions').classList.remove('active');
    document.getElementById('pane-sessions').classList.remove('active');
    document.getElementById('stab-tree').classList.add('active');
    document.getElementById('pane-tree').classList.add('active');
    document.getElementById('tree-stats').textContent = 'rev 17 · 6 节点 · 2 运行中';
    const node = (name, status, stCls, kind, goal, meta, children, extra = '') => {
      const n = make('div', `tnode ${extra}`.trim());
      const row = make('div', 'trow');
      row.append(
        make('span', children ? 'caret' : 'caret none', '▾'),
        make('span', 'tnode-name', name),
        make('span', 'badge bd-kind', kind),
        make('span', `badge bd-status ${stCls}`, status),
      );
      n.append(row, make('div', 'tnode-goal', goal), make('div', 'tnode-meta', meta));
      if (children) {
        const ch = make('div', 'tchildren');
        ch.append(...children);
        n.append(ch);
      }
      return n;
    };
    const tree = node(
      '发布 0.4.0',
      'active',
      'st-active',
      'goal',
      '完成桌面客户端 0.4.0 发布',
      'g-01 · 2 小时前',
      [
        node(
          '测试修复',
          'complete',
          'st-complete',
          'task',
          '修复停止按钮的测试',
          't-11 · 1.2k',
          null,
        ),
        node('文档', 'waiting', 'st-waiting', 'task', '更新设计说明', 't-12', null),
        node('旧方案', 'failed', 'st-failed', 'task', '已放弃', 't-09', null, 'deleted'),
      ],
    );
    document.getElementById('tree-box').append(tree);
    const result = make('div', 'result-card');
    result.append(
      make('div', 'result-title', '✅ 任务已提交'),
      make('div', 'result-line', 'id: t-13'),
      make('div', 'result-line poll-line', '轮询 2/10 · running'),
    );
    document.getElementById('new-task-result').append(result);
  });
}

// The real palette, opened with its key; `submenu` goes on into the model tiers with the arrows.
function openPaletteShot(submenu) {
  return async (page) => {
    await page.keyboard.press('Control+K');
    if (submenu) {
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
    }
  };
}

async function openSettingsShot(page) {
  await page.click('#palette-btn');
  await page.click('#palette-items .palette-item:has-text("服务设置")');
  await page.evaluate(() => document.activeElement?.blur());
}

async function openTalentsShot(page) {
  await page.click('#palette-btn');
  await page.click('#palette-items .palette-item:has-text("人才库")');
  await page.waitForSelector('#talent-overlay');
}

async function sampleApproval(page) {
  await showOverlay('approval-overlay')(page);
  await page.evaluate(() => {
    document.getElementById('approval-message').textContent =
      '工具 shell.run 请求执行: rm -rf build/cache\n是否允许?';
  });
}

async function sampleComposerStates(page) {
  await page.evaluate(() => {
    document.getElementById('cluster-options').hidden = false;
    document.querySelector('.mode-btn[data-mode="chat"]').classList.remove('on');
    document.querySelector('.mode-btn[data-mode="cluster"]').classList.add('on');
    document.getElementById('mode-hint').textContent = '集群模式: 已自动升到 PX-4';
    document.getElementById('gen-prompt-row').hidden = false;
    const status = document.getElementById('voice-status');
    status.hidden = false;
    status.textContent = '录音中… 点击 ⏹ 结束并转写';
    document.getElementById('voice-btn').disabled = false;
    document.getElementById('voice-btn').classList.add('recording');
    document.getElementById('voice-btn').textContent = '⏹';
    document.getElementById('voice-mode-btn').classList.add('on');
    const send = document.getElementById('send-btn');
    send.classList.add('stop');
    send.textContent = '停止';
  });
}

// The keyboard's focus on the tree's current row and, in the same picture, no other ring: Tab
// from the page's start to the tree, then down to a task.
async function keyboardFocusShot(page) {
  await page.waitForSelector('#tree-box .trow');
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement.classList.contains('trow'))) break;
  }
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
}

// The active run mode's focus ring, which the mode group once clipped.
async function modeFocusShot(page) {
  await page.keyboard.press('Shift');
  await page.focus('.mode-btn.on');
}

// One whole turn of the demo service (?mock=1), played to its end and scrolled to its done row.
// `answer` is the button that closes the approval dialog afterwards (none leaves it open);
// `persona` lists role, department and sub-specialty to choose before sending.
function demoTurn(answer, persona = []) {
  return async (page) => {
    const [role, dept, sub] = persona;
    await page.waitForFunction(() => document.getElementById('persona-select').options.length > 0);
    if (role) {
      await page.selectOption('#persona-select', role);
      await page.waitForFunction(() => !document.getElementById('dept-field').hidden);
    }
    if (dept) await page.selectOption('#dept-select', dept);
    if (sub) await page.selectOption('#sub-select', sub);
    await page.fill('#message-input', '介绍一下Pellix本地服务');
    await page.press('#message-input', 'Enter');
    await page.waitForSelector('#chat-box .done-row', { timeout: 15000 });
    if (answer) {
      await page.click(`#${answer}`);
      await page.waitForFunction(() =>
        document.getElementById('approval-overlay').classList.contains('hidden'),
      );
    }
    await page.evaluate(() => {
      const box = document.getElementById('chat-box');
      box.scrollTop = box.scrollHeight;
    });
  };
}

async function sampleDetail(page) {
  await showOverlay('detail-overlay')(page);
  await page.evaluate(() => {
    const make = (tag, cls, text) => {
      const node = document.createElement(tag);
      if (cls) node.className = cls;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    const box = document.getElementById('detail-box');
    box.replaceChildren();
    for (const [name, id, status, cls] of [
      ['发布 0.4.0', 'g-01', 'active', 'st-active'],
      ['测试修复', 't-11', 'complete', 'st-complete'],
      ['旧方案', 't-09', 'failed', 'st-failed'],
    ]) {
      const node = make('div', 'dnode');
      const row = make('div', 'drow');
      row.append(
        make('span', 'dname', name),
        make('span', `badge bd-status ${cls}`, status),
        make('span', 'did', id),
      );
      node.append(row);
      box.append(node);
    }
    box.append(
      make('div', 'panel-loading', '加载中…'),
      make('div', 'panel-error', '任务详情加载失败 HTTP 500'),
    );
  });
}

// A real turn against the stand-in service (no demo mode): the sessions tab, a new session, one
// message and the stand-in's full reply, scrolled to its end as a reader would; then a health
// check so the status bar shows the service.
async function standinTurn(page) {
  await page.click('#stab-sessions');
  await page.click('#new-session');
  await page.fill('#message-input', '帮我看看 Pellix 桌面客户端的发布计划');
  await page.press('#message-input', 'Enter');
  await page.waitForFunction(
    () =>
      document.querySelector('#chat-box .done-row') &&
      document.getElementById('send-btn').textContent === '发送',
  );
  await page.evaluate(
    () =>
      (document.getElementById('chat-box').scrollTop =
        document.getElementById('chat-box').scrollHeight),
  );
  await page.click('#health-retry');
  await page.waitForFunction(
    () =>
      document.getElementById('status-text').textContent.startsWith('Pellix服务在线') &&
      !document.getElementById('health-retry').disabled,
  );
  await page.evaluate(() => document.activeElement?.blur());
}

// A reply written in Markdown (every element the page draws), streamed by the stand-in in small
// pieces, with the flow scrolled so the reply starts at the top.
async function markdownTurn(page, standin) {
  const pieces = [];
  for (let i = 0; i < MARKDOWN_REPLY.length; i += 9)
    pieces.push({ frame: { delta: MARKDOWN_REPLY.slice(i, i + 9) } });
  standin.routes['POST /api/chat'] = sseHandler([
    ...pieces,
    { frame: { delta: '', done: true, model: 'PX-3', engine: 'pellix-fusion' } },
  ]);
  // Narrow windows have no sidebar.
  if (await page.isVisible('#stab-sessions')) await page.click('#stab-sessions');
  await page.fill('#message-input', '帮我列一下发布检查');
  await page.press('#message-input', 'Enter');
  await page.waitForFunction(
    () =>
      document.querySelector('#chat-box .md-code') &&
      document.getElementById('send-btn').textContent === '发送',
  );
  await page.evaluate(() => {
    const wrap = document.querySelector('#chat-box > .assistant-wrap:last-child');
    document.getElementById('chat-box').scrollTop = wrap.offsetTop - 60;
    document.activeElement?.blur();
  });
}

// An agent or cluster run against the stand-in, from the mode button to the drawn result, with
// the first tool result opened and the flow and the tree scrolled to their ends.
function jobRun(mode, message) {
  return async (page) => {
    await page.waitForSelector('#tree-box .tree-root');
    await page.click(`.mode-btn[data-mode="${mode}"]`);
    await page.fill('#message-input', message);
    await page.press('#message-input', 'Enter');
    await page.waitForFunction(
      () =>
        document.querySelector('#chat-box .done-row') &&
        document.getElementById('send-btn').textContent === '发送',
    );
    await page.click('#chat-box .tool-result-title');
    await page.evaluate(() => {
      const box = document.getElementById('chat-box');
      box.scrollTop = box.scrollHeight;
      // A cluster's local group stands at the end of the tree.
      const tree = document.getElementById('tree-box');
      tree.scrollTop = tree.scrollHeight;
      document.activeElement?.blur();
    });
  };
}

// A real 🎤 recording from Chromium's fake microphone, caught while it records.
async function recordingShot(page) {
  await page.fill('#message-input', '帮我把这段话整理成周报:');
  await page.click('#voice-btn');
  await page.waitForFunction(
    () =>
      document.getElementById('voice-btn').classList.contains('recording') &&
      !document.getElementById('voice-status').hidden,
  );
}

const SHOT_IMAGE_TEXT =
  '一张暖色渐变的示意图:左上角为橙黄色,向右下角逐渐过渡为紫色,没有文字或人物。';

// An image analysis and an image generation, each through the real page code against the
// stand-in; the picked file is the stand-in's own gradient PNG.
async function imageCardsShot(page, standin) {
  standin.routes['POST /api/vision/analyze'] = jsonHandler(200, {
    ok: true,
    text: SHOT_IMAGE_TEXT,
  });
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'gradient.png', { type: 'image/png' }));
    const input = document.getElementById('attach-image-input');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change'));
  }, standinPng().toString('base64'));
  await page.waitForSelector('.vision-card.done');
  await page.fill('#message-input', '黄昏时分的海边灯塔,暖色调,插画风格');
  await page.click('#gen-image-btn');
  await page.waitForSelector('.gen-card.done');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('img')].every((img) => img.complete && img.naturalWidth > 0),
  );
  await settleFlow(page);
}

// A second of a moving gradient recorded by Chromium itself as WebM: the finished video the
// stand-in hands out, so the card shows a real first frame.
async function recordClip(browser) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const b64 = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 180;
      const g = canvas.getContext('2d');
      const stream = canvas.captureStream(25);
      const recorder = new MediaRecorder(stream, { mimeType: 'video/webm' });
      const pieces = [];
      recorder.ondataavailable = (e) => pieces.push(e.data);
      const stopped = new Promise((done) => (recorder.onstop = done));
      recorder.start();
      for (let frame = 0; frame < 25; frame++) {
        const sky = g.createLinearGradient(0, 0, 320, 180);
        sky.addColorStop(0, `hsl(${28 + frame}, 80%, 62%)`);
        sky.addColorStop(1, `hsl(${260 + frame}, 45%, 38%)`);
        g.fillStyle = sky;
        g.fillRect(0, 0, 320, 180);
        g.fillStyle = 'rgba(255, 240, 200, 0.9)';
        g.beginPath();
        g.arc(160, 120 - frame * 1.5, 26, 0, 2 * Math.PI);
        g.fill();
        await new Promise((done) => setTimeout(done, 40));
      }
      recorder.stop();
      await stopped;
      const reader = new FileReader();
      const read = new Promise((done) => (reader.onload = done));
      reader.readAsDataURL(new Blob(pieces, { type: 'video/webm' }));
      await read;
      return reader.result.split(',')[1];
    });
    return Buffer.from(b64, 'base64');
  } finally {
    await context.close();
  }
}

// Two video jobs on the paused page clock: the first polled to its finished video, the second
// left running at the stand-in's 42 %.
async function videoCardsShot(page, standin) {
  const clip = await recordClip(page.context().browser());
  standin.routes['GET /files/out/clip.mp4'] = (req, res) => {
    res.writeHead(200, { 'Content-Type': 'video/webm', 'Cache-Control': 'no-store' });
    res.end(clip);
  };
  // Each step of the clock lets the poll that is due run; the next one is due only once its
  // answer has come back.
  const runClockUntil = async (check) => {
    for (let i = 0; i < 20 && !(await page.evaluate(check)); i++) await page.clock.runFor(15000);
  };
  const startVideo = async (prompt) => {
    const after = standin.requests.length;
    await page.fill('#message-input', prompt);
    await page.click('#gen-video-btn');
    await standin.nextRequest('POST /api/video/generate', () => true, { after });
  };
  await startVideo('清晨的山谷,云海翻涌,镜头缓慢推进');
  await runClockUntil(() => !!document.querySelector('.gen-card.done'));
  await page.waitForFunction(() => document.querySelector('video.gen-preview').readyState >= 2);
  await startVideo('城市夜景延时摄影,车流形成光带');
  await runClockUntil(() => document.querySelectorAll('.gen-body')[1].textContent.includes('42%'));
  await settleFlow(page);
}

// The sessions tab, where the jobs' session stands, and the flow scrolled to its end.
async function settleFlow(page) {
  await page.click('#stab-sessions');
  await page.evaluate(() => {
    const box = document.getElementById('chat-box');
    box.scrollTop = box.scrollHeight;
    document.activeElement?.blur();
  });
}

// A fresh stand-in for each media shot, so one shot's answers and sessions never reach the next.
const freshStandin = (page, standin) => standin.reset();

// The video shots run on the page clock, which only the shot moves.
async function freshStandinPausedClock(page, standin) {
  standin.reset();
  await page.clock.install({ time: new Date('2026-08-16T09:00:00Z') });
  await page.clock.pauseAt(new Date('2026-08-16T09:00:10Z'));
}

export const SHOTS = [
  { name: 'skeleton-light-1120', width: 1120, theme: 'light' },
  { name: 'skeleton-dark-1120', width: 1120, theme: 'dark' },
  { name: 'skeleton-light-900', width: 900, theme: 'light' },
  { name: 'skeleton-light-800', width: 800, theme: 'light' },
  { name: 'skeleton-light-600', width: 600, theme: 'light' },
  { name: 'skeleton-dark-900', width: 900, theme: 'dark' },
  { name: 'skeleton-dark-800', width: 800, theme: 'dark' },
  { name: 'skeleton-dark-600', width: 600, theme: 'dark' },
  { name: 'components-light-1120', width: 1120, theme: 'light', setup: sampleBlocks },
  { name: 'components-dark-1120', width: 1120, theme: 'dark', setup: sampleBlocks },
  { name: 'components-light-600', width: 600, theme: 'light', setup: sampleBlocks },
  { name: 'tree-light-1120', width: 1120, theme: 'light', setup: sampleTree },
  { name: 'tree-dark-1120', width: 1120, theme: 'dark', setup: sampleTree },
  { name: 'composer-states-light-1120', width: 1120, theme: 'light', setup: sampleComposerStates },
  { name: 'composer-states-dark-800', width: 800, theme: 'dark', setup: sampleComposerStates },
  { name: 'tree-focus-light-1120', width: 1120, theme: 'light', setup: keyboardFocusShot },
  { name: 'tree-focus-dark-1120', width: 1120, theme: 'dark', setup: keyboardFocusShot },
  { name: 'mode-focus-light-1120', width: 1120, theme: 'light', setup: modeFocusShot },
  { name: 'mode-focus-dark-1120', width: 1120, theme: 'dark', setup: modeFocusShot },
  { name: 'palette-light-1120', width: 1120, theme: 'light', setup: openPaletteShot(false) },
  { name: 'palette-dark-1120', width: 1120, theme: 'dark', setup: openPaletteShot(false) },
  { name: 'palette-models-light-1120', width: 1120, theme: 'light', setup: openPaletteShot(true) },
  { name: 'palette-models-dark-1120', width: 1120, theme: 'dark', setup: openPaletteShot(true) },
  { name: 'talents-light-1120', width: 1120, theme: 'light', setup: openTalentsShot },
  { name: 'talents-dark-1120', width: 1120, theme: 'dark', setup: openTalentsShot },
  { name: 'approval-dark-1120', width: 1120, theme: 'dark', setup: sampleApproval },
  { name: 'settings-light-1120', width: 1120, theme: 'light', setup: openSettingsShot },
  { name: 'settings-dark-1120', width: 1120, theme: 'dark', setup: openSettingsShot },
  { name: 'detail-dark-1120', width: 1120, theme: 'dark', setup: sampleDetail },
  { name: 'detail-light-600', width: 600, theme: 'light', setup: sampleDetail },
  {
    name: 'demo-turn-light-1120',
    width: 1120,
    theme: 'light',
    path: '/index.html?mock=1',
    setup: demoTurn('approval-allow', ['doctor', 'internal', 'resp']),
  },
  {
    name: 'demo-turn-dark-1120',
    width: 1120,
    theme: 'dark',
    path: '/index.html?mock=1',
    setup: demoTurn('approval-deny'),
  },
  {
    name: 'demo-approval-light-800',
    width: 800,
    theme: 'light',
    path: '/index.html?mock=1',
    setup: demoTurn(null),
  },
  ...['light', 'dark'].map((theme) => ({
    name: `markdown-reply-${theme}-1120`,
    width: 1120,
    height: 1000,
    theme,
    beforeLoad: freshStandin,
    setup: markdownTurn,
  })),
  {
    name: 'markdown-reply-dark-600',
    width: 600,
    height: 1000,
    theme: 'dark',
    beforeLoad: freshStandin,
    setup: markdownTurn,
  },
  ...['light', 'dark'].map((theme) => ({
    name: `standin-turn-${theme}-1120`,
    width: 1120,
    theme,
    beforeLoad: freshStandin,
    setup: standinTurn,
  })),
  { name: 'agent-light-1120', width: 1120, theme: 'light', setup: jobRun('agent', '检查发布计划') },
  { name: 'agent-dark-1120', width: 1120, theme: 'dark', setup: jobRun('agent', '检查发布计划') },
  {
    name: 'cluster-light-1120',
    width: 1120,
    theme: 'light',
    setup: jobRun('cluster', '分工准备发布'),
  },
  {
    name: 'cluster-dark-1120',
    width: 1120,
    theme: 'dark',
    setup: jobRun('cluster', '分工准备发布'),
  },
  { name: 'tree-detail-light-1120', width: 1120, theme: 'light', setup: treeWithDetail },
  { name: 'tree-detail-dark-1120', width: 1120, theme: 'dark', setup: treeWithDetail },
  ...['light', 'dark'].flatMap((theme) => [
    {
      name: `voice-recording-${theme}-1120`,
      width: 1120,
      theme,
      beforeLoad: freshStandin,
      setup: recordingShot,
    },
    {
      name: `image-cards-${theme}-1120`,
      width: 1120,
      height: 900,
      theme,
      beforeLoad: freshStandin,
      setup: imageCardsShot,
    },
    {
      name: `video-cards-${theme}-1120`,
      width: 1120,
      height: 900,
      theme,
      beforeLoad: freshStandinPausedClock,
      setup: videoCardsShot,
    },
  ]),
];

export async function renderShots(outDir, shots = SHOTS) {
  await mkdir(outDir, { recursive: true });
  const standin = await startStandin();
  // The fake microphone serves the recording shots; nothing else asks for it.
  const browser = await launchBrowser({
    args: [
      ...CHROMIUM_ARGS,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
    ],
  });
  const written = [];
  try {
    for (const shot of shots) {
      const context = await browser.newContext({
        viewport: { width: shot.width, height: shot.height ?? WINDOW.height },
        colorScheme: shot.theme,
      });
      await context.addInitScript(
        ({ theme, base }) => {
          localStorage.setItem('pellix-theme', theme);
          localStorage.setItem('pellix_service_base', base);
        },
        { theme: shot.theme, base: standin.base },
      );
      const page = await context.newPage();
      if (shot.beforeLoad) await shot.beforeLoad(page, standin);
      await page.goto(`${standin.base}${shot.path ?? '/index.html'}`);
      await page.waitForLoadState('networkidle');
      if (shot.setup) await shot.setup(page, standin);
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(outDir, `${shot.name}.png`);
      await page.screenshot({ path: file });
      written.push(file);
      await context.close();
    }
  } finally {
    await browser.close();
    await standin.close();
  }
  return written;
}

// `node scripts/screenshots.mjs <folder> [name-part …]`: only the shots whose names contain one
// of the parts, when any are given.
if (import.meta.url === `file://${process.argv[1]}`) {
  const outDir = process.argv[2] || 'build/screenshots';
  const parts = process.argv.slice(3);
  const chosen = parts.length ? SHOTS.filter((s) => parts.some((p) => s.name.includes(p))) : SHOTS;
  const files = await renderShots(outDir, chosen);
  for (const f of files) console.log(f);
}

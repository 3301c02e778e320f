// The page skeleton: every element id with its type, initial content and attributes, the regions,
// the drag-region marks, the theme choice and its persistence, the design tokens in both themes,
// the narrow-window thresholds, the hidden-attribute overrides and the model tier table.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';

useBrowserAndStandin();

// Opens the page in a fresh context. `stored` is the theme value in page storage (undefined: none),
// `scheme` the system colour-scheme preference, `init` extra script run before the page's own.
async function openPage({ stored, scheme = 'light', width = 1120, height = 760, init } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
  await context.addInitScript(
    ({ stored, base }) => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.clear();
        if (stored !== null) localStorage.setItem('pellix-theme', stored);
      }
      localStorage.setItem('pellix_service_base', base);
    },
    { stored: stored === undefined ? null : stored, base: standin.base },
  );
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${standin.base}/index.html`);
  await page.waitForFunction(() => document.documentElement.hasAttribute('data-theme'));
  return { page, context, errors };
}

// Every id of the skeleton in document order: element (tag, with the input type after a colon),
// classes, exact initial text (null: not checked, the element holds structure), attributes.
const SKELETON = [
  // The parts loaded after the first paint, inert until asked for (their content is no text).
  ['late-code-colours', 'template', '', ''],
  ['late-formulas', 'template', '', ''],
  ['transport-label', 'span', 'brand-sub', '…'],
  ['palette-btn', 'button', 'palette-btn', '命令⌘K', { title: '命令面板 (Ctrl+K)' }],
  ['health-badge', 'button', 'health-badge', '连接中…', { title: 'Pellix服务状态' }],
  ['health-dot', 'span', 'dot', ''],
  ['health-text', 'span', '', '连接中…'],
  ['theme-toggle', 'button', 'icon-btn', '🌙', { title: '切换主题' }],
  ['stab-sessions', 'button', 's-tab active', '会话'],
  ['stab-tree', 'button', 's-tab', '任务树'],
  ['pane-sessions', 'div', 's-pane active', '＋ 新会话全部会话撤销✕'],
  ['new-session', 'button', 'btn ghost sm', '＋ 新会话'],
  ['all-sessions-btn', 'button', 'btn ghost sm', '全部会话'],
  ['session-list', 'div', 'session-list', ''],
  ['undo-bar', 'div', 'undo-bar', '撤销✕', { hidden: true }],
  ['undo-text', 'span', 'undo-text', ''],
  ['undo-action', 'button', 'btn sm', '撤销'],
  ['undo-close', 'button', 'icon-btn', '✕', { title: '关闭' }],
  ['pane-tree', 'div', 's-pane', null],
  ['refresh-tree', 'button', 'btn ghost sm', '↻ 刷新'],
  ['hide-deleted', 'input:checkbox', '', '', { checked: false }],
  ['tree-stats', 'div', 'tree-stats', '任务树加载中…'],
  ['tree-box', 'div', 'tree-box', ''],
  [
    'new-task-text',
    'textarea',
    '',
    '',
    { rows: '2', placeholder: '新建任务目标…(⌘/Ctrl+Enter 提交)' },
  ],
  ['run-task', 'button', 'btn sm', '提交任务'],
  ['new-task-result', 'div', '', ''],
  [
    'chat-box',
    'div',
    'chat-box',
    '你好,我是Pellix 👋 在下方输入消息,我会通过本机服务(127.0.0.1:3866)回复你。按 ⌘K / Ctrl+K 打开命令面板。',
  ],
  [
    'model-select',
    'select',
    '',
    '',
    {
      title: '模型档位: Alba(免费) → Brio(轻量) → Cirro(中端) → Dorsa(旗舰) → Evra(超旗舰推理)',
      options: [],
    },
  ],
  ['model-hint', 'span', 'model-hint', ''],
  ['mode-hint', 'span', 'model-hint', ''],
  ['cluster-options', 'span', 'cluster-options', null, { hidden: true }],
  [
    'cluster-worker-model',
    'select',
    '',
    null,
    {
      title: '集群 worker 模型档位',
      options: [
        ['PX-3', 'PX-3 Cirro(省)'],
        ['PX-4', 'PX-4 Dorsa(均衡)'],
        ['PX-5', 'PX-5 Evra(最强)'],
      ],
      value: 'PX-4',
    },
  ],
  [
    'cluster-workers',
    'select',
    '',
    null,
    {
      title: '并行 worker 数量',
      options: ['2', '3', '4', '5', '6'].map((v) => [v, v]),
      value: '3',
    },
  ],
  [
    'cluster-turns',
    'select',
    '',
    null,
    {
      title: '每个 worker 最大推理轮次',
      options: ['2', '3', '4', '6', '8'].map((v) => [v, v]),
      value: '4',
    },
  ],
  ['persona-select', 'select', '', '', { title: '选择对话角色' }],
  ['dept-field', 'label', 'sel-field', '科室', { hidden: true }],
  ['dept-select', 'select', '', '', { title: '选择科室' }],
  ['sub-field', 'label', 'sel-field', '亚专科', { hidden: true }],
  ['sub-select', 'select', '', '', { title: '选择亚专科(可选)' }],
  ['selector-hint', 'span', 'selector-hint', '', { hidden: true }],
  [
    'attach-image',
    'button',
    'attach-btn',
    '📎',
    { title: '📎 上传图片分析 → /api/vision/analyze' },
  ],
  ['attach-image-input', 'input:file', '', '', { accept: 'image/*', hidden: true }],
  [
    'voice-btn',
    'button',
    'attach-btn',
    '🎤',
    { title: '🎤 语音输入(按住说话, 松开转写)', disabled: true },
  ],
  [
    'voice-mode-btn',
    'button',
    'attach-btn',
    '🔊',
    { title: '语音对话模式: Pellix回复自动朗读(点此开启)' },
  ],
  ['gen-image-btn', 'button', 'attach-btn', '🎨', { title: '🎨 生成图片 → /api/images/generate' }],
  [
    'gen-video-btn',
    'button',
    'attach-btn',
    '🎬',
    { title: '🎬 生成视频 → 本地开源 Wan2.1-T2V-1.3B(纯本机算力, 约 10-40 分钟/条)' },
  ],
  [
    'message-input',
    'textarea',
    '',
    '',
    {
      rows: '1',
      autocomplete: 'off',
      placeholder: '给Pellix发消息…(Enter 发送, Shift+Enter 换行)',
    },
  ],
  ['send-btn', 'button', 'btn send', '发送'],
  ['gen-prompt-row', 'div', 'gen-prompt-row', '生成取消', { hidden: true }],
  [
    'gen-prompt-input',
    'input:text',
    '',
    '',
    { autocomplete: 'off', placeholder: '输入生图提示词…' },
  ],
  ['gen-confirm', 'button', 'btn sm', '生成'],
  ['gen-cancel', 'button', 'btn ghost sm', '取消'],
  ['voice-status', 'div', 'voice-status', '', { hidden: true }],
  ['term-status', 'div', 'term-status', '💬 对话———🌲 任务树: —'],
  ['ts-mode', 'span', 'ts-item', '💬 对话'],
  ['ts-model', 'span', 'ts-item', '—'],
  ['ts-engine', 'span', 'ts-item', '—'],
  ['ts-tokens', 'span', 'ts-item', '—'],
  ['ts-tree', 'span', 'ts-item', '🌲 任务树: —'],
  ['ctx-usage', 'div', 'ctx-body', '—'],
  ['ctx-memory', 'div', 'ctx-body', '—'],
  ['ctx-tools', 'div', 'ctx-body', '暂无工具调用记录'],
  ['palette-overlay', 'div', 'overlay hidden', '⌘K'],
  [
    'palette-input',
    'input:text',
    '',
    '',
    { autocomplete: 'off', placeholder: '输入命令或直接选择…' },
  ],
  ['palette-items', 'div', 'palette-items', ''],
  ['approval-overlay', 'div', 'overlay hidden', '⚠️需要确认拒绝允许'],
  ['approval-title', 'h3', '', '需要确认'],
  ['approval-message', 'p', '', ''],
  ['approval-deny', 'button', 'btn deny', '拒绝'],
  ['approval-allow', 'button', 'btn allow', '允许'],
  [
    'settings-overlay',
    'div',
    'overlay hidden',
    '服务设置API Key密钥由服务端统一管理(DeepSeek), 本机客户端无需填写 🔒服务地址取消保存',
  ],
  [
    'api-key-input',
    'input:password',
    '',
    '',
    { autocomplete: 'off', placeholder: 'API Key(可选)', hidden: true },
  ],
  ['chat-mode-label', 'div', 'mode-label', ''],
  ['settings-base', 'input:text', '', '', { placeholder: 'http://127.0.0.1:3866' }],
  ['settings-cancel', 'button', 'btn ghost', '取消'],
  ['settings-save', 'button', 'btn', '保存'],
  ['all-sessions-overlay', 'div', 'overlay hidden', '全部会话✕'],
  ['all-sessions-heading', 'h3', '', '全部会话'],
  ['all-sessions-close', 'button', 'icon-btn', '✕', { title: '关闭' }],
  ['all-sessions-note', 'div', 'form-note', ''],
  ['all-sessions-list', 'ul', 'all-sessions-list', ''],
  ['all-sessions-end', 'div', 'all-sessions-end', ''],
  ['import-file-input', 'input:file', '', '', { accept: '.json,application/json', hidden: true }],
  ['search-overlay', 'div', 'overlay hidden', '✕'],
  ['search-input', 'input:search', '', '', { placeholder: '搜索会话…(中文、英文, 标题与消息)' }],
  ['search-close', 'button', 'icon-btn', '✕', { title: '关闭' }],
  ['search-note', 'div', 'search-note', ''],
  ['search-results', 'div', 'search-results', ''],
  [
    'shortcuts-overlay',
    'div',
    'overlay hidden',
    '快捷键✕会话列表中: F2 重命名 · Alt+P 置顶 · Delete 删除',
  ],
  ['shortcuts-heading', 'h3', '', '快捷键'],
  ['shortcuts-close', 'button', 'icon-btn', '✕', { title: '关闭' }],
  ['shortcuts-list', 'dl', 'shortcuts-list', ''],
  ['link-overlay', 'div', 'overlay hidden', '打开外部链接?⚠ 此链接指向本机或局域网地址取消打开'],
  ['link-heading', 'h3', '', '打开外部链接?'],
  ['link-destination', 'dl', 'link-destination', ''],
  ['link-warning', 'div', 'link-warning', '⚠ 此链接指向本机或局域网地址', { hidden: true }],
  ['link-cancel', 'button', 'btn ghost', '取消'],
  ['link-open', 'button', 'btn', '打开'],
  ['detail-overlay', 'div', 'overlay hidden', '任务详情✕'],
  ['detail-close', 'button', 'icon-btn', '✕', { title: '关闭' }],
  ['detail-box', 'div', 'detail-box', ''],
  ['status-text', 'span', '', '正在连接Pellix服务…'],
  ['health-retry', 'button', 'mini-btn', '重试'],
  ['announcer', 'div', 'visually-hidden', ''],
];

// The served document parsed without running its script: what the page shows before any behaviour.
async function staticDocument(page, fn, arg) {
  return page.evaluate(
    async ({ src, arg }) => {
      const html = await (await fetch('/index.html')).text();
      const doc = new DOMParser().parseFromString(html, 'text/html');
      return new Function('doc', 'arg', `return (${src})(doc, arg);`)(doc, arg);
    },
    { src: fn.toString(), arg },
  );
}

// Text content with the source formatting (whitespace between tags) collapsed away.
function describeElement(doc, id) {
  const node = doc.getElementById(id);
  if (!node) return null;
  const squash = (s) => s.replace(/\s*\n\s*/g, '');
  const kind =
    node.tagName.toLowerCase() + (node.tagName === 'INPUT' ? `:${node.getAttribute('type')}` : '');
  return {
    kind,
    classes: node.getAttribute('class') || '',
    text: squash(node.textContent),
    title: node.getAttribute('title'),
    placeholder: node.getAttribute('placeholder'),
    rows: node.getAttribute('rows'),
    autocomplete: node.getAttribute('autocomplete'),
    accept: node.getAttribute('accept'),
    hidden: node.hasAttribute('hidden'),
    disabled: node.hasAttribute('disabled'),
    checked: node.hasAttribute('checked'),
    options:
      node.tagName === 'SELECT' ? [...node.options].map((o) => [o.value, o.textContent]) : null,
    value: node.tagName === 'SELECT' ? node.value : null,
  };
}

describe('skeleton', () => {
  test('every id has its element, classes, initial text and attributes, in document order', async () => {
    const { page, context } = await openPage();
    const described = await staticDocument(
      page,
      (doc, { ids, describeSrc }) => {
        const describe = new Function(`return (${describeSrc})`)();
        return {
          order: [...doc.querySelectorAll('[id]')].map((n) => n.id),
          found: ids.map((id) => describe(doc, id)),
        };
      },
      { ids: SKELETON.map((row) => row[0]), describeSrc: describeElement.toString() },
    );
    assert.deepEqual(
      described.order,
      SKELETON.map((row) => row[0]),
      'ids in document order, none extra',
    );
    SKELETON.forEach(([id, kind, classes, text, attrs = {}], i) => {
      const got = described.found[i];
      assert.ok(got, `#${id} exists`);
      assert.equal(got.kind, kind, `#${id} element`);
      assert.equal(got.classes, classes, `#${id} classes`);
      if (text !== null) assert.equal(got.text, text, `#${id} initial text`);
      for (const key of [
        'title',
        'placeholder',
        'rows',
        'autocomplete',
        'accept',
        'options',
        'value',
      ]) {
        if (key in attrs) assert.deepEqual(got[key], attrs[key], `#${id} ${key}`);
      }
      for (const flag of ['hidden', 'disabled', 'checked']) {
        assert.equal(got[flag], attrs[flag] ?? false, `#${id} ${flag}`);
      }
    });
    await context.close();
  });

  test('regions, wrappers and the pieces without ids are where the layout puts them', async () => {
    const { page, context } = await openPage();
    const facts = await staticDocument(page, (doc) => {
      const sig = (n) =>
        `${n.tagName.toLowerCase()}.${[...n.classList].join('.')}${n.id ? '#' + n.id : ''}`;
      const q = (sel) => doc.querySelector(sel);
      const label = (sel) => q(sel)?.closest('label');
      return {
        lang: doc.documentElement.lang,
        charset: doc.characterSet,
        title: doc.title,
        viewport: q('meta[name="viewport"]')?.content,
        styleBlocks: doc.querySelectorAll('style').length,
        externalSheets: doc.querySelectorAll('link[rel="stylesheet"]').length,
        scripts: [...doc.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src')]),
        body: [...doc.body.children].map(sig),
        appBody: [...q('.app-body').children].map(sig),
        chatCol: [...q('.chat-col').children].map(sig),
        composer: [...q('.composer').children].map(sig),
        controls: [...q('.composer-controls').children].map(sig),
        main: [...q('.composer-main').children].map(sig),
        attachBar: [...q('.attach-bar').children].map((n) => n.id),
        termStatus: [...q('#term-status').children].map(sig),
        logo: q('.logo').textContent,
        brandTitle: [q('.brand-title').tagName, q('.brand-title').textContent],
        modes: [...doc.querySelectorAll('.mode-group > .mode-btn')].map((b) => [
          b.dataset.mode,
          b.className,
          b.textContent,
          b.title,
        ]),
        clusterCaptions: [...q('#cluster-options').childNodes]
          .map((n) =>
            n.nodeType === 1
              ? n.tagName === 'SELECT'
                ? `<${n.id}>`
                : n.textContent.trim()
              : n.textContent.trim(),
          )
          .filter(Boolean),
        fields: [
          [label('#persona-select')?.className, label('#persona-select')?.textContent.trim()],
          [label('#hide-deleted')?.className, label('#hide-deleted')?.textContent.trim()],
        ],
        newTaskBox: q('#new-task-text').parentElement.className,
        sections: [...doc.querySelectorAll('.ctx-panel > .ctx-section')].map((s) => [
          s.className,
          s.querySelector('h4').textContent,
          s.querySelector('.ctx-body').id,
          s.querySelector('.ctx-body > .ctx-empty')?.textContent,
        ]),
        greeting: [...q('#chat-box').children].map((n) => [
          n.className,
          [...n.children].map((c) => c.className),
        ]),
        overlays: [...doc.querySelectorAll('body > .overlay')].map((o) => [
          o.id,
          o.firstElementChild.className,
        ]),
        paletteKbd: q('.palette-search > .p-kbd')?.textContent,
        approvalHead: [
          q('.approval-head > .approval-icon')?.textContent,
          q('.approval-head > h3')?.id,
        ],
        settingsFields: [...doc.querySelectorAll('.settings-dialog .set-field')].map(
          (f) => f.firstElementChild.textContent,
        ),
        settingsHeading: q('.settings-dialog > h3')?.textContent,
        keyNote: q('.key-managed-note')?.closest('.set-field')?.contains(q('#api-key-input')),
        detailHeading: q('.detail-dialog h3')?.textContent,
      };
    });
    assert.equal(facts.lang, 'zh-CN');
    assert.equal(facts.charset, 'UTF-8');
    assert.equal(facts.title, 'Pellix Agent 工具');
    assert.match(facts.viewport, /width=device-width/);
    assert.equal(facts.styleBlocks, 1);
    assert.equal(facts.externalSheets, 0);
    assert.deepEqual(facts.scripts, [['module', './main.js']]);
    assert.deepEqual(facts.body, [
      'header.titlebar',
      'div.app-body',
      'div.overlay.hidden#palette-overlay',
      'div.overlay.hidden#approval-overlay',
      'div.overlay.hidden#settings-overlay',
      'div.overlay.hidden#all-sessions-overlay',
      'input.#import-file-input',
      'div.overlay.hidden#search-overlay',
      'div.overlay.hidden#shortcuts-overlay',
      'div.overlay.hidden#link-overlay',
      'div.overlay.hidden#detail-overlay',
      'footer.statusbar',
      'div.visually-hidden#announcer',
      'script.',
    ]);
    assert.deepEqual(facts.appBody, ['aside.sidebar', 'main.chat-col', 'aside.ctx-panel']);
    assert.deepEqual(facts.chatCol, [
      'div.chat-box#chat-box',
      'footer.composer',
      'div.term-status#term-status',
    ]);
    assert.deepEqual(facts.composer, [
      'div.composer-controls',
      'div.composer-main',
      'div.gen-prompt-row#gen-prompt-row',
      'div.voice-status#voice-status',
    ]);
    assert.deepEqual(facts.controls, [
      'label.visually-hidden',
      'select.#model-select',
      'span.model-hint#model-hint',
      'span.mode-group',
      'span.model-hint#mode-hint',
      'span.cluster-options#cluster-options',
      'label.sel-field',
      'label.sel-field#dept-field',
      'label.sel-field#sub-field',
      'span.selector-hint#selector-hint',
    ]);
    assert.deepEqual(facts.main, [
      'div.attach-bar',
      'textarea.#message-input',
      'button.btn.send#send-btn',
    ]);
    assert.deepEqual(facts.attachBar, [
      'attach-image',
      'attach-image-input',
      'voice-btn',
      'voice-mode-btn',
      'gen-image-btn',
      'gen-video-btn',
    ]);
    assert.deepEqual(facts.termStatus, [
      'span.ts-item#ts-mode',
      'span.ts-item#ts-model',
      'span.ts-item#ts-engine',
      'span.ts-item#ts-tokens',
      'span.ts-spacer',
      'span.ts-item#ts-tree',
    ]);
    assert.equal([...facts.logo].length, 1, 'the logo is one glyph');
    assert.deepEqual(facts.brandTitle, ['SPAN', 'Pellix Agent']);
    assert.deepEqual(facts.modes, [
      ['chat', 'mode-btn on', '💬 对话', '普通对话: 按 token 计费, PX-1 Alba免费'],
      ['agent', 'mode-btn', '🤖 Agent', 'Agent 模式(单智能体): 需 PX-3 Cirro起, 按轮计费'],
      [
        'cluster',
        'mode-btn',
        '🌐 集群',
        'Agent 集群(多智能体): 需 PX-4 Dorsa起, 任务费 + worker 轮次费',
      ],
    ]);
    assert.deepEqual(facts.clusterCaptions, [
      'worker 档位',
      '<cluster-worker-model>',
      'worker 数',
      '<cluster-workers>',
      '每 worker 轮次',
      '<cluster-turns>',
    ]);
    assert.deepEqual(facts.fields, [
      ['sel-field', '角色'],
      ['chk', '隐藏软删'],
    ]);
    assert.equal(facts.newTaskBox, 'new-task-box');
    assert.deepEqual(facts.sections, [
      ['ctx-section', '上下文占用', 'ctx-usage', '—'],
      ['ctx-section', '记忆', 'ctx-memory', '—'],
      ['ctx-section grow', '工具调用记录', 'ctx-tools', '暂无工具调用记录'],
    ]);
    assert.deepEqual(facts.greeting, [['assistant-wrap', ['bubble assistant']]]);
    assert.deepEqual(facts.overlays, [
      ['palette-overlay', 'palette'],
      ['approval-overlay', 'approval-dialog'],
      ['settings-overlay', 'settings-dialog'],
      ['all-sessions-overlay', 'settings-dialog all-sessions-dialog'],
      ['search-overlay', 'palette search-dialog'],
      ['shortcuts-overlay', 'settings-dialog shortcuts-dialog'],
      ['link-overlay', 'approval-dialog link-dialog'],
      ['detail-overlay', 'detail-dialog'],
    ]);
    assert.equal(facts.paletteKbd, '⌘K');
    assert.deepEqual(facts.approvalHead, ['⚠️', 'approval-title']);
    assert.equal(facts.settingsHeading, '服务设置');
    assert.deepEqual(facts.settingsFields, ['API Key', '服务地址']);
    assert.equal(facts.keyNote, true, 'the key note and the key input share the API Key field');
    assert.equal(facts.detailHeading, '任务详情');
    await context.close();
  });

  test('the live page keeps every id and carries the drag region on exactly the four brand elements', async () => {
    const { page, context, errors } = await openPage();
    const live = await page.evaluate(
      (ids) => ({
        missing: ids.filter((id) => !document.getElementById(id)),
        drag: [...document.querySelectorAll('[data-pellix-drag-region]')].map((n) => n.className),
        overlaysShown: [...document.querySelectorAll('.overlay')]
          .filter((o) => getComputedStyle(o).display !== 'none')
          .map((o) => o.id),
        bodyScrolls:
          document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight,
      }),
      SKELETON.map((row) => row[0]),
    );
    assert.deepEqual(live.missing, []);
    assert.deepEqual(live.drag, ['titlebar', 'brand', 'logo', 'brand-text']);
    assert.deepEqual(live.overlaysShown, []);
    assert.equal(live.bodyScrolls, false, 'the page never scrolls as a whole');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// Theme state after start: the root attribute, the toggle's face and tooltip, what is stored.
function themeState(page) {
  return page.evaluate(() => {
    const btn = document.getElementById('theme-toggle');
    return {
      theme: document.documentElement.getAttribute('data-theme'),
      face: btn.textContent,
      title: btn.title,
      stored: (() => {
        try {
          return localStorage.getItem('pellix-theme');
        } catch {
          return 'unreadable';
        }
      })(),
    };
  });
}

const DARK_FACE = { face: '☀️', title: '切换到亮色主题' };
const LIGHT_FACE = { face: '🌙', title: '切换到暗色主题' };

describe('theme', () => {
  const cases = [
    {
      name: 'stored "dark" wins over a light system preference',
      stored: 'dark',
      scheme: 'light',
      theme: 'dark',
    },
    {
      name: 'stored "light" wins over a dark system preference',
      stored: 'light',
      scheme: 'dark',
      theme: 'light',
    },
    {
      name: '"Dark" is ignored: a light system decides',
      stored: 'Dark',
      scheme: 'light',
      theme: 'light',
    },
    {
      name: '"Dark" is ignored: a dark system decides',
      stored: 'Dark',
      scheme: 'dark',
      theme: 'dark',
    },
    { name: 'an empty value is ignored', stored: '', scheme: 'dark', theme: 'dark' },
    { name: 'no stored choice follows a dark system', scheme: 'dark', theme: 'dark' },
    { name: 'no stored choice follows a light system', scheme: 'light', theme: 'light' },
    {
      name: 'without the media-query facility and no choice the theme is light',
      scheme: 'dark',
      theme: 'light',
      init: () =>
        Object.defineProperty(window, 'matchMedia', { value: undefined, configurable: true }),
    },
    {
      name: 'unreadable page storage falls back to the system preference',
      stored: 'light',
      scheme: 'dark',
      theme: 'dark',
      init: () => {
        Storage.prototype.getItem = () => {
          throw new Error('storage unavailable');
        };
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const { page, context } = await openPage({
        stored: c.stored,
        scheme: c.scheme,
        init: c.init,
      });
      t.after(() => context.close());
      const state = await themeState(page);
      assert.equal(state.theme, c.theme);
      const face = c.theme === 'dark' ? DARK_FACE : LIGHT_FACE;
      assert.deepEqual({ face: state.face, title: state.title }, face);
    });
  }

  test('starting stores nothing; the first toggle from no attribute selects dark and stores it', async () => {
    const { page, context } = await openPage({ scheme: 'light' });
    assert.equal((await themeState(page)).stored, null);
    const afterToggle = await page.evaluate(async () => {
      const { toggleTheme } = await import('/workspace/theme.js');
      document.documentElement.removeAttribute('data-theme');
      toggleTheme();
      return {
        theme: document.documentElement.getAttribute('data-theme'),
        stored: localStorage.getItem('pellix-theme'),
      };
    });
    assert.deepEqual(afterToggle, { theme: 'dark', stored: 'dark' });
    await context.close();
  });

  test('the toggle button switches both ways, stores each choice, and the choice survives a reload', async () => {
    const { page, context } = await openPage({ scheme: 'dark' });
    assert.equal((await themeState(page)).theme, 'dark');
    await page.click('#theme-toggle');
    assert.deepEqual(await themeState(page), { theme: 'light', stored: 'light', ...LIGHT_FACE });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-theme'));
    assert.equal(
      (await themeState(page)).theme,
      'light',
      'the stored choice beats the dark system',
    );
    await page.click('#theme-toggle');
    assert.deepEqual(await themeState(page), { theme: 'dark', stored: 'dark', ...DARK_FACE });
    await context.close();
  });

  test('applyTheme sets the attribute and face without storing; a failed write still switches', async () => {
    const { page, context } = await openPage({
      scheme: 'light',
      init: () => {
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function (key, value) {
          if (key === 'pellix-theme') throw new Error('quota');
          return setItem.call(this, key, value);
        };
      },
    });
    const result = await page.evaluate(async () => {
      const { applyTheme, toggleTheme, THEME_KEY } = await import('/workspace/theme.js');
      applyTheme('dark');
      const applied = [document.documentElement.dataset.theme, localStorage.getItem(THEME_KEY)];
      toggleTheme();
      return { key: THEME_KEY, applied, toggled: document.documentElement.dataset.theme };
    });
    assert.deepEqual(result, { key: 'pellix-theme', applied: ['dark', null], toggled: 'light' });
    await context.close();
  });

  test('before the theme code runs the light values are in force and the toggle shows its static face', async () => {
    const { page, context } = await openPage({ scheme: 'dark' });
    const before = await page.evaluate(async () => {
      const html = await (await fetch('/index.html')).text();
      const frame = document.createElement('iframe');
      frame.style.cssText = 'width:400px;height:300px';
      // Every module script out, the late parts' templates' as well as main.js.
      frame.srcdoc = html.replace(/<script[^>]*><\/script>/g, '');
      document.body.append(frame);
      await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      const doc = frame.contentDocument;
      return {
        attr: doc.documentElement.getAttribute('data-theme'),
        bg: frame.contentWindow.getComputedStyle(doc.body).backgroundColor,
        face: doc.getElementById('theme-toggle').textContent,
        title: doc.getElementById('theme-toggle').title,
      };
    });
    assert.deepEqual(before, {
      attr: null,
      bg: 'rgb(247, 245, 240)',
      face: '🌙',
      title: '切换主题',
    });
    await context.close();
  });
});

describe('design tokens in both themes', () => {
  // [what, how to find or make the element, css property, light value, dark value]
  const probes = [
    ['page background', 'body', 'background-color', 'rgb(247, 245, 240)', 'rgb(22, 20, 14)'],
    ['body text', 'body', 'color', 'rgb(41, 37, 30)', 'rgb(233, 227, 212)'],
    ['title bar', '.titlebar', 'background-color', 'rgb(255, 255, 255)', 'rgb(30, 27, 19)'],
    ['sidebar', '.sidebar', 'background-color', 'rgb(250, 248, 242)', 'rgb(36, 33, 23)'],
    [
      'user bubble',
      'make:div.bubble.user',
      'background-color',
      'rgb(138, 109, 59)',
      'rgb(138, 109, 59)',
    ],
    [
      'user bubble text',
      'make:div.bubble.user',
      'color',
      'rgb(255, 255, 255)',
      'rgb(255, 255, 255)',
    ],
    [
      'assistant bubble',
      'make:div.bubble.assistant',
      'background-color',
      'rgb(255, 255, 255)',
      'rgb(33, 29, 20)',
    ],
    ['status bar', '.statusbar', 'background-color', 'rgb(43, 38, 32)', 'rgb(15, 13, 8)'],
    ['status bar text', '.statusbar', 'color', 'rgb(214, 207, 192)', 'rgb(184, 174, 153)'],
    ['send button', '#send-btn', 'background-color', 'rgb(138, 109, 59)', 'rgb(201, 168, 106)'],
    ['active mode text', '.mode-btn.on', 'color', 'rgb(255, 255, 255)', 'rgb(26, 18, 6)'],
    [
      'logo',
      '.logo',
      'background-image',
      'linear-gradient(135deg, rgb(201, 168, 106), rgb(138, 109, 59))',
      'linear-gradient(135deg, rgb(201, 168, 106), rgb(138, 109, 59))',
    ],
    [
      'monospace face',
      'make:div.think-panel',
      'font-family',
      'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
      'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
    ],
    [
      'terminal bar face',
      '#term-status',
      'font-family',
      'ui-monospace, Menlo, monospace',
      'ui-monospace, Menlo, monospace',
    ],
    [
      'ok dot ring (20% mix)',
      'make:span.dot.ok',
      'box-shadow',
      'color(srgb 0.164706 0.407843 0.258824 / 0.2) 0px 0px 0px 3px',
      'color(srgb 0.345098 0.72549 0.486275 / 0.2) 0px 0px 0px 3px',
    ],
    [
      'waiting badge (18% mix)',
      'make:span.badge.bd-status.st-waiting',
      'background-color',
      'color(srgb 0.458824 0.333333 0.027451 / 0.18)',
      'color(srgb 0.85098 0.643137 0.254902 / 0.18)',
    ],
  ];

  for (const theme of ['light', 'dark']) {
    test(`${theme} theme`, async (t) => {
      const { page, context } = await openPage({ stored: theme });
      t.after(() => context.close());
      const got = await page.evaluate((probes) => {
        return probes.map(([, where, prop]) => {
          let node;
          if (where.startsWith('make:')) {
            const [tag, ...classes] = where.slice(5).split('.');
            node = document.createElement(tag);
            node.className = classes.join(' ');
            document.getElementById('chat-box').append(node);
          } else {
            node = document.querySelector(where);
          }
          return getComputedStyle(node).getPropertyValue(prop);
        });
      }, probes);
      probes.forEach(([what, , , light, dark], i) =>
        assert.equal(got[i], theme === 'light' ? light : dark, what),
      );
      const statusLuma = await page.evaluate(() => {
        const [r, g, b] = getComputedStyle(document.querySelector('.statusbar'))
          .backgroundColor.match(/\d+/g)
          .map(Number);
        return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      });
      assert.ok(statusLuma < 0.2, `the status bar stays dark (${statusLuma.toFixed(2)})`);
    });
  }
});

describe('narrow windows', () => {
  // Each threshold holds at its own width and lifts one pixel above it.
  const rules = [
    { at: 1000, probe: ['.ctx-panel', 'display'], on: 'none', off: 'flex' },
    { at: 820, probe: ['.sidebar', 'width'], on: '210px', off: '262px' },
    { at: 820, probe: ['.brand-sub', 'display'], on: 'none', off: 'block' },
    { at: 820, probe: ['make:.selector-hint', 'display'], on: 'none', off: 'block' },
    { at: 820, probe: ['make:.bubble.user', 'max-width'], on: '92%', off: '78%' },
    { at: 820, probe: ['make:.assistant-wrap', 'max-width'], on: '96%', off: '86%' },
    { at: 640, probe: ['.sidebar', 'display'], on: 'none', off: 'flex' },
    { at: 640, probe: ['.composer-main', 'flex-direction'], on: 'column', off: 'row' },
    { at: 640, probe: ['.composer-main', 'align-items'], on: 'stretch', off: 'flex-end' },
    { at: 640, probe: ['.attach-bar', 'flex-direction'], on: 'row', off: 'row' },
    { at: 640, probe: ['#send-btn', 'align-self'], on: 'flex-end', off: 'auto' },
  ];

  test('the thresholds at 1000, 820 and 640 px include their own width', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => {
      const box = document.getElementById('chat-box');
      const user = document.createElement('div');
      user.className = 'bubble user';
      const hint = document.createElement('span');
      hint.className = 'selector-hint';
      const wrap = document.createElement('div');
      wrap.className = 'assistant-wrap';
      box.append(user, hint, wrap);
    });
    for (const width of [...new Set(rules.flatMap((r) => [r.at, r.at + 1]))]) {
      await page.setViewportSize({ width, height: 760 });
      const values = await page.evaluate(
        (probes) =>
          probes.map(([where, prop]) => {
            const sel = where.startsWith('make:') ? '#chat-box > ' + where.slice(5) : where;
            return getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
          }),
        rules.map((r) => r.probe),
      );
      rules.forEach((r, i) => {
        if (width === r.at) assert.equal(values[i], r.on, `${r.probe.join(' ')} at ${width}px`);
        if (width === r.at + 1)
          assert.equal(values[i], r.off, `${r.probe.join(' ')} at ${width}px`);
      });
    }
    await context.close();
  });

  test('at 600 px the chat column takes the whole width and the page still does not scroll', async () => {
    const { page, context } = await openPage({ width: 600 });
    const layout = await page.evaluate(() => ({
      chat: document.querySelector('.chat-col').getBoundingClientRect().width,
      scrolls: document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth,
    }));
    assert.equal(layout.chat, 600);
    assert.equal(layout.scrolls, false);
    await context.close();
  });
});

describe('showing and hiding', () => {
  const classes = [
    'think-body',
    'tool-result-body',
    'cluster-options',
    'sel-field',
    'selector-hint',
    'gen-prompt-row',
    'voice-status',
  ];

  test('the hidden attribute wins over every class that sets its own display', async () => {
    const { page, context } = await openPage();
    const shown = await page.evaluate((classes) => {
      const box = document.getElementById('chat-box');
      return classes.map((cls) => {
        const node = document.createElement(cls === 'tool-result-body' ? 'pre' : 'div');
        node.className = cls;
        node.textContent = 'x';
        box.append(node);
        const visible = getComputedStyle(node).display;
        node.hidden = true;
        return [cls, visible !== 'none', getComputedStyle(node).display];
      });
    }, classes);
    for (const [cls, visibleWithout, displayWith] of shown) {
      assert.equal(visibleWithout, true, `.${cls} shows without the attribute`);
      assert.equal(displayWith, 'none', `.${cls} stays hidden with the attribute`);
    }
    await context.close();
  });

  test('the page voice-status with the hidden attribute stays hidden, and shows when it is removed', async () => {
    const { page, context } = await openPage();
    const states = await page.evaluate(() => {
      const status = document.getElementById('voice-status');
      const before = getComputedStyle(status).display;
      status.textContent = '录音中…';
      status.hidden = false;
      const after = getComputedStyle(status).display;
      return { before, after, visible: status.getBoundingClientRect().height > 0 };
    });
    assert.deepEqual(states, { before: 'none', after: 'block', visible: true });
    await context.close();
  });

  test('overlays show without the class hidden; panes show only with the class active; empty hints take no room', async () => {
    const { page, context } = await openPage();
    const states = await page.evaluate(() => {
      const display = (id) => getComputedStyle(document.getElementById(id)).display;
      const overlay = document.getElementById('approval-overlay');
      const hiddenOverlay = display('approval-overlay');
      overlay.classList.remove('hidden');
      const rect = overlay.getBoundingClientRect();
      return {
        hiddenOverlay,
        shownOverlay: display('approval-overlay'),
        coversWindow:
          rect.width === innerWidth &&
          rect.height === innerHeight &&
          getComputedStyle(overlay).zIndex === '100',
        panes: ['pane-sessions', 'pane-tree'].map((id) => [
          document.getElementById(id).classList.contains('active'),
          display(id),
        ]),
        emptyHint: (() => {
          const hint = document.createElement('span');
          hint.className = 'model-hint';
          document.querySelector('.composer-controls').append(hint);
          const empty = getComputedStyle(hint).display;
          hint.textContent = 'PX-3 · 均衡级';
          return [empty, getComputedStyle(hint).display];
        })(),
      };
    });
    const { panes, ...rest } = states;
    assert.deepEqual(rest, {
      hiddenOverlay: 'none',
      shownOverlay: 'flex',
      coversWindow: true,
      emptyHint: ['none', 'block'],
    });
    assert.equal(panes.filter(([active]) => active).length, 1, 'exactly one pane is active');
    for (const [active, display] of panes) assert.equal(display, active ? 'flex' : 'none');
    await context.close();
  });
});

describe('model tiers', () => {
  test('labels, records, ranks and mode minimums', async () => {
    const { page, context } = await openPage();
    const tiers = await page.evaluate(async () => {
      const m = await import('/workspace/tiers.js');
      return {
        ids: m.MODEL_TIERS,
        labels: m.MODEL_TIERS.map(m.modelOptionLabel),
        ranks: m.MODEL_TIERS.map((id) => m.TIER_RANK[id]),
        px3: m.modelInfo('PX-3'),
        unknown: m.modelInfo('PX-9'),
        unknownLabel: m.modelOptionLabel('PX-9'),
        inherited: m.modelInfo('toString'),
        minimums: m.MODE_MIN_TIER,
        names: m.MODEL_TIERS.map((id) => m.MODEL_TIER_INFO[id].name),
      };
    });
    assert.deepEqual(tiers.ids, ['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5']);
    assert.deepEqual(tiers.labels, [
      'PX-1 · Alba · 免费 · 32k',
      'PX-2 · Brio · 轻量 · 32k',
      'PX-3 · Cirro · 中端 · 64k',
      'PX-4 · Dorsa · 旗舰 · 128k',
      'PX-5 · Evra · 超旗舰推理 · 256k',
    ]);
    assert.deepEqual(tiers.ranks, [1, 2, 3, 4, 5]);
    assert.deepEqual(tiers.px3, {
      name: 'Cirro',
      tier: '中端',
      ctx: '64k',
      desc: '均衡级(Terra/Sonnet 级) · 长文/代码',
    });
    assert.deepEqual(tiers.unknown, { name: '', tier: '', ctx: '', desc: '' });
    assert.equal(tiers.unknownLabel, 'PX-9 ·  ·  · ');
    assert.deepEqual(
      tiers.inherited,
      { name: '', tier: '', ctx: '', desc: '' },
      'object prototype names are not tiers',
    );
    assert.deepEqual(tiers.minimums, { chat: 'PX-1', agent: 'PX-3', cluster: 'PX-4' });
    assert.deepEqual(tiers.names, ['Alba', 'Brio', 'Cirro', 'Dorsa', 'Evra']);
    await context.close();
  });
});

describe('message flow layout', () => {
  test('user bubbles sit at the right, reply bubbles fill their wrap, a text-only wrap looks like a reply', async () => {
    const { page, context } = await openPage({ width: 1120 });
    const layout = await page.evaluate(() => {
      const make = (cls, text) => {
        const node = document.createElement('div');
        node.className = cls;
        if (text) node.textContent = text;
        return node;
      };
      const box = document.getElementById('chat-box');
      box.replaceChildren();
      const userRow = make('msg-user');
      const user = make('bubble user', '短消息');
      userRow.append(user);
      const wrap = make('assistant-wrap');
      const think = make('think-panel', '思考文字 '.repeat(30));
      const reply = make('bubble assistant', '好');
      wrap.append(think, reply);
      const welcome = make('assistant-wrap welcome', '你好');
      const emptyWrap = make('assistant-wrap');
      box.append(userRow, wrap, welcome, emptyWrap);
      const boxRect = box.getBoundingClientRect();
      const pad = parseFloat(getComputedStyle(box).paddingRight);
      const r = (n) => n.getBoundingClientRect();
      return {
        userAtRight: Math.abs(r(user).right - (boxRect.right - pad)) < 1,
        replyFillsWrap: Math.abs(r(reply).width - r(wrap).width) < 1,
        wrapWithinLimit: r(wrap).width <= 0.86 * (boxRect.width - 2 * pad) + 1,
        welcomeBorder: getComputedStyle(welcome).borderTopWidth,
        emptyBorder: getComputedStyle(emptyWrap).borderTopWidth,
      };
    });
    assert.deepEqual(layout, {
      userAtRight: true,
      replyFillsWrap: true,
      wrapWithinLimit: true,
      welcomeBorder: '1px',
      emptyBorder: '0px',
    });
    await context.close();
  });
});

describe('button states', () => {
  test('hover, stop and disabled states of the send button and the run-mode buttons', async () => {
    const { page, context } = await openPage({ stored: 'light' });
    const bg = (sel) => page.$eval(sel, (n) => getComputedStyle(n).backgroundColor);
    await page.evaluate(() => document.getElementById('message-input').blur());
    const cases = [
      ['resting', () => {}, 'rgb(138, 109, 59)'],
      ['hovered', () => page.hover('#send-btn'), 'rgb(111, 85, 39)'],
      [
        'stop, hovered',
        () => page.$eval('#send-btn', (b) => b.classList.add('stop')),
        'rgb(194, 58, 58)',
      ],
      [
        'disabled, hovered',
        () =>
          page.$eval('#send-btn', (b) => {
            b.classList.remove('stop');
            b.disabled = true;
          }),
        'rgb(138, 109, 59)',
      ],
    ];
    for (const [what, act, expected] of cases) {
      await act();
      assert.equal(await bg('#send-btn'), expected, what);
    }
    const modes = await page.evaluate(() =>
      [...document.querySelectorAll('.mode-btn')].map((b) => {
        const s = getComputedStyle(b);
        return [b.classList.contains('on'), s.backgroundColor, s.fontWeight];
      }),
    );
    for (const [on, background, weight] of modes) {
      assert.equal(background, on ? 'rgb(138, 109, 59)' : 'rgb(255, 255, 255)');
      assert.equal(weight, on ? '600' : '400');
    }
    assert.equal(modes.filter(([on]) => on).length, 1, 'one run mode is on');
    await context.close();
  });
});

describe('style sheet discipline', () => {
  test('rules take colours from tokens, apart from the fixed colours and the colour-mix stand-ins', async () => {
    const { page, context } = await openPage();
    const found = await page.evaluate(() => {
      const literal = /#[0-9a-f]{3,8}\b|rgba?\([^)]*\)/gi;
      const uses = [];
      let mixed = new Set();
      const walk = (rules, where) => {
        for (const rule of rules) {
          if (rule instanceof CSSSupportsRule) {
            for (const inner of rule.cssRules) mixed.add(inner.selectorText ?? inner.name);
            walk(rule.cssRules, 'supports');
          } else if (rule instanceof CSSKeyframesRule) {
            for (const frame of rule.cssRules)
              for (const c of frame.style.cssText.match(literal) ?? [])
                uses.push([rule.name, c, where]);
          } else if (rule.cssRules) {
            walk(rule.cssRules, where);
          } else if (rule instanceof CSSStyleRule) {
            if (rule.selectorText.startsWith(':root')) continue;
            for (const c of rule.style.cssText.match(literal) ?? [])
              uses.push([rule.selectorText, c, where]);
          }
        }
      };
      walk(document.querySelector('style').sheet.cssRules, 'main');
      return { uses, mixed: [...mixed] };
    });
    const fixed = new Set([
      'rgb(201, 168, 106)',
      'rgb(138, 109, 59)',
      'rgb(255, 255, 255)',
      'rgb(26, 18, 6)',
    ]);
    const strays = found.uses.filter(([owner, colour, where]) => {
      if (fixed.has(colour)) return false;
      const standIn =
        where === 'main' &&
        /^rgba\(.*,\s*(0?\.\d+|0)\)$/.test(colour) &&
        found.mixed.includes(owner);
      return !standIn;
    });
    assert.deepEqual(strays, []);
    assert.ok(found.mixed.length >= 6, 'the tints and rings are mixed from tokens');
    await context.close();
  });
});

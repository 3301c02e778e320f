// The demo service's canned answers: texts, the task tree, the two scripted chat streams, the
// mode list, the agent and cluster results and the talent pool. Constants only.
import { deepFreeze } from '../api.js';

export const MOCK_VOICE_TEXT = '这是 mock 模式(?mock=1)注入的语音转写文本。';

export const MOCK_IMAGE_TEXT =
  '（mock）图片分析: 画面中有一位医生正对着显示器向患者解释检查报告, 光线明亮, 桌面整洁。';

export const MOCK_IMAGE_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export const MOCK_TREE = deepFreeze({
  revision: 3,
  rootId: 'root:all',
  stats: { total: 4, active: 2, complete: 1, blocked: 0, softDeleted: 1, pendingDelete: 0 },
  nodes: {
    'root:all': {
      id: 'root:all',
      kind: 'root',
      name: '全部任务',
      parentId: null,
      status: 'unknown',
      deletionState: 'none',
      createdAt: '2026-08-16T00:00:00.000Z',
      updatedAt: '2026-08-16T00:00:00.000Z',
    },
    'group:mock': {
      id: 'group:mock',
      kind: 'group',
      name: 'workspace',
      parentId: 'root:all',
      status: 'active',
      deletionState: 'none',
      createdAt: '2026-08-16T00:01:00.000Z',
      updatedAt: '2026-08-16T00:01:00.000Z',
    },
    'task-mock-1': {
      id: 'task-mock-1',
      kind: 'task',
      name: '整理会议纪要',
      parentId: 'group:mock',
      status: 'active',
      deletionState: 'none',
      taskSpec: { goal: '汇总本周会议并生成待办', concurrencyGroup: 'g1' },
      metrics: { turns: 3, bytes: 1200, artifacts: ['a.md'] },
      createdAt: '2026-08-16T00:02:00.000Z',
      updatedAt: '2026-08-16T00:02:00.000Z',
    },
    'task-mock-2': {
      id: 'task-mock-2',
      kind: 'task',
      name: '生成图标',
      parentId: 'group:mock',
      status: 'complete',
      deletionState: 'soft_deleted',
      taskSpec: { goal: '生成应用图标' },
      metrics: { turns: 2, bytes: 600, artifacts: ['icon.png'] },
      createdAt: '2026-08-16T00:03:00.000Z',
      updatedAt: '2026-08-16T00:03:00.000Z',
    },
  },
});

const dataLine = (frame) => 'data: ' + JSON.stringify(frame);

const MOCK_PLAN_JSON = JSON.stringify({
  steps: [{ title: '检索本地知识库' }, { title: '组织回答' }, { title: '输出最终回复' }],
});

export const MOCK_PELLIX_EVENTS = deepFreeze(
  [
    { thinking: '正在检索Pellix本地知识库…' },
    { thinking: '已找到 2 条相关片段, 正在组织回答框架。' },
    {
      context: {
        usage: { percent: 38, tokens: 48600, total: 128000 },
        memory: ['用户偏好中文、简洁的回复', '上次会话主题: 任务树', '当前角色: 医生 / 内科'],
        tools: [
          { name: 'kb_lookup', status: 'complete' },
          { name: 'web_search', status: 'complete' },
        ],
      },
    },
    {
      tool_call: {
        id: 'tc-mock-1',
        name: 'kb_lookup',
        arguments: { query: 'Pellix服务 3866 端口', top_k: 3 },
      },
    },
    { tool_result: { id: 'tc-mock-1', output: '找到 3 条相关片段, 均指向本地知识库。' } },
    {
      tool_call: {
        id: 'tc-mock-2',
        name: 'web_search',
        arguments: JSON.stringify({ query: 'pellix service' }),
      },
    },
    { delta: '你好, 我是Pellix 👋' },
    { delta: '\n\n这是 mock 模式(?mock=1)注入的假 SSE 流。' },
    { delta: '\n\n流式渲染自测: 逐块追加、思考面板、工具卡片、计划清单与停止按钮。' },
    { delta: '\n\n计划如下:\n```json\n' + MOCK_PLAN_JSON + '\n```' },
    { tool_result: { id: 'tc-mock-2', output: '未找到外部结果, 已回退本地知识。' } },
    {
      confirm: {
        id: 'ap-mock-1',
        title: '执行检索',
        message: '是否允许Pellix执行本地知识库检索与联网搜索?(mock)',
      },
    },
    {
      delta: '',
      done: true,
      model: 'PX-1',
      route: { name: 'Pellix·Alba', tier: '免费' },
      evidence_level: 'E4',
      engine: 'pellix-fusion',
      usage: { prompt_tokens: 12, completion_tokens: 64 },
    },
  ].map(dataLine),
);

export const MOCK_OPENAI_EVENTS = deepFreeze([
  ...[
    {
      choices: [
        {
          index: 0,
          delta: { role: 'assistant', reasoning_content: '思考: 正在组织回复…' },
          finish_reason: null,
        },
      ],
    },
    {
      choices: [
        {
          index: 0,
          delta: {
            tool_calls: [
              { index: 0, id: 'call_1', function: { name: 'search_kb', arguments: '{"q":' } },
            ],
          },
        },
      ],
    },
    {
      choices: [
        { index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '"Pellix"}' } }] } },
      ],
    },
    { choices: [{ index: 0, delta: { content: '你好, 这是 OpenAI 兼容' }, finish_reason: null }] },
    {
      choices: [
        {
          index: 0,
          delta: { content: '格式的 mock 流(?mock=1 + API Key)。' },
          finish_reason: null,
        },
      ],
    },
    {
      choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
      model: 'PX-2',
      route: { name: 'Pellix·Fynra', tier: '标准' },
      evidence_level: 'E3',
      engine: 'pellix-fusion',
      usage: { prompt_tokens: 8, completion_tokens: 30 },
    },
  ].map(dataLine),
  '[DONE]',
]);

export const MOCK_AGENT_MODES = deepFreeze({
  ok: true,
  tierNames: { 'PX-1': 'Alba', 'PX-2': 'Brio', 'PX-3': 'Cirro', 'PX-4': 'Dorsa', 'PX-5': 'Evra' },
  modes: [
    {
      id: 'chat',
      name: '普通对话',
      icon: '💬',
      desc: '单轮流式对话',
      minTier: 'PX-1',
      defaultTier: 'PX-4',
      tiers: ['PX-1', 'PX-2', 'PX-3', 'PX-4', 'PX-5'],
      free: 'PX-1 Alba免费, 其余按 token 计费',
      feePerTurn: null,
    },
    {
      id: 'agent',
      name: 'Agent 模式(单智能体)',
      icon: '🤖',
      desc: '自主规划 + 工具',
      minTier: 'PX-3',
      defaultTier: 'PX-4',
      tiers: ['PX-3', 'PX-4', 'PX-5'],
      free: null,
      feePerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
    {
      id: 'cluster',
      name: 'Agent 集群(多智能体)',
      icon: '🌐',
      desc: '协调器 + N worker',
      minTier: 'PX-4',
      defaultTier: 'PX-5',
      tiers: ['PX-4', 'PX-5'],
      free: null,
      feePerTask: { 'PX-4': 1, 'PX-5': 2.5 },
      feePerWorkerTurn: { 'PX-3': 0.05, 'PX-4': 0.15, 'PX-5': 0.4 },
    },
  ],
});

export const MOCK_AGENT_RESULT = deepFreeze({
  ok: true,
  content:
    '已完成 mock Agent 任务: 我拆解为 2 步, 先用 chat.text 查资料, 再用 memory.search 检索本地记忆, 最后自查输出。',
  mode: 'agent',
  tier: 'PX-4',
  turnCount: 2,
  error: null,
  events: [],
  tools: [
    {
      type: 'call',
      tool: 'chat.text',
      args: { prompt: '查一下 mock 资料' },
      result: 'mock 资料内容: Pellix是本地优先的多模态 Agent。',
    },
    {
      type: 'call',
      tool: 'memory.search',
      args: { query: 'Pellix 记忆' },
      result: '命中 2 条相关记忆。',
    },
  ],
  fee: { yuan: 0.3, note: 'PX-4 档 × 2 轮 × ¥0.15/轮' },
});

export const MOCK_CLUSTER_RESULT = deepFreeze({
  ok: true,
  content: 'mock 集群汇总: 两个 worker 分别完成了子任务, 已整合成最终回答。',
  mode: 'cluster',
  tier: 'PX-4',
  plan: { subtasks: ['mock 子任务一: 检索资料', 'mock 子任务二: 归纳要点'] },
  workers: [
    {
      id: 'worker-1',
      task: 'mock 子任务一: 检索资料',
      content: 'worker-1 输出: 找到 3 条相关资料。',
      turnCount: 2,
      ok: true,
      error: null,
      tools: [{ tool: 'memory.search', args: { query: '资料' }, result: '命中 3 条' }],
    },
    {
      id: 'worker-2',
      task: 'mock 子任务二: 归纳要点',
      content: 'worker-2 输出: 归纳出 2 个核心要点。',
      turnCount: 1,
      ok: true,
      error: null,
      tools: [],
    },
  ],
  turnCount: 3,
  fee: { yuan: 1.45, note: '任务费 ¥1(PX-4) + 2 worker × 3 轮 × ¥0.15/轮' },
});

// The professions the demo coordinator hands subtasks to.
export const MOCK_TALENTS = deepFreeze(
  [
    ['🩺', '全科医生', '基层首诊, 梳理病史与检查', ['问诊', '分诊', '慢病管理']],
    ['💊', '临床药师', '核对用药与相互作用', ['用药审核', '剂量计算']],
    ['🧪', '检验技师', '解读化验单与参考范围', ['检验解读', '质控']],
    ['⚖️', '法务顾问', '合同与合规风险初审', ['合同审阅', '合规检查']],
    ['📊', '数据分析师', '整理数据并给出结论', ['SQL', '统计', '可视化']],
    ['💻', '软件工程师', '编写与审查代码', ['编码', '代码审查', '调试']],
    ['🧭', '产品经理', '拆解需求与排定优先级', ['需求分析', '路线图']],
    ['✍️', '文案编辑', '润色文稿与统一口径', ['写作', '校对']],
    ['🌐', '翻译', '中英互译与术语统一', ['翻译', '术语表']],
    ['📚', '研究员', '检索文献并归纳要点', ['文献检索', '综述']],
    ['🎨', '设计师', '界面与视觉方案', ['界面设计', '配色']],
    ['🧾', '财务分析师', '预算、成本与报表', ['预算', '报表分析']],
    ['🎓', '教师', '讲解概念并出练习', ['讲解', '出题']],
    ['🛡️', '安全工程师', '排查漏洞与加固配置', ['威胁建模', '渗透测试']],
    ['🤝', '客服专员', '答复用户并跟进问题', ['答疑', '工单跟进']],
  ].map(([icon, role, persona, skills]) => ({ icon, role, persona, skills })),
);

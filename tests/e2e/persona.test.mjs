// The persona selector chain against the stand-in service: built-in fallbacks, the doctor's
// departments and sub-specialties, what each chat request carries, the endpoint overrides from
// the page address, the doctor's own specialties as departments, and late department trees.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { browser, standin, useBrowserAndStandin } from '../support/suite.mjs';
import { until, closedLoopbackBase } from '../support/wait.mjs';
import { sendJson, jsonHandler, gate } from '../standin/server.mjs';

useBrowserAndStandin();

const FALLBACK_ROLES = ['normal', 'doctor', 'nurse', 'pharmacist', 'family', 'student'];
const FALLBACK_DEPTS = [
  'internal',
  'surgery',
  'gyn',
  'ped',
  'ent',
  'oph',
  'derm',
  'psych',
  'rehab',
  'tcm',
];

let deadBase;

before(async () => {
  deadBase = await closedLoopbackBase();
});

// Opens the page against `base` (the stand-in unless told otherwise) with the stand-in's routes
// reset and `routes` laid over them; resolves once the role select has been filled.
async function openPage(t, { routes = {}, query = '', base = standin.base } = {}) {
  standin.reset();
  Object.assign(standin.routes, routes);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  t.after(() => context.close());
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  await page.addInitScript((b) => localStorage.setItem('pellix_service_base', b), base);
  await page.goto(`${standin.base}/index.html${query}`);
  await until(
    page,
    () => document.getElementById('persona-select').options.length > 0,
    null,
    'the role list',
  );
  return page;
}

function chainView() {
  const opts = (id) => [...document.getElementById(id).options].map((o) => o.value);
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    role: document.getElementById('persona-select').value,
    roles: opts('persona-select'),
    deptShown: shown('dept-field'),
    dept: document.getElementById('dept-select').value,
    depts: opts('dept-select'),
    subShown: shown('sub-field'),
    subs: opts('sub-select'),
    hint: shown('selector-hint') ? document.getElementById('selector-hint').textContent : null,
  };
}

const view = (page) => page.evaluate(chainView);

async function choose(page, id, value) {
  await page.selectOption(`#${id}`, value);
}

async function waitForDepts(page) {
  await until(
    page,
    () => !document.getElementById('dept-field').hidden,
    null,
    'the department field',
  );
}

// Sends one chat turn and resolves with the body of the chat request it made.
async function chatBody(page, text) {
  const seen = standin.requests.length;
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
  const req = await standin.nextRequest('POST /api/chat', () => true, { after: seen });
  await until(
    page,
    () => document.getElementById('send-btn').textContent === '发送',
    null,
    'the end of the turn',
  );
  return req.body;
}

const personaFields = (body) =>
  Object.fromEntries(
    ['personaId', 'specialtyId', 'deptId', 'subId']
      .filter((k) => k in body)
      .map((k) => [k, body[k]]),
  );

test('with the service unreachable the built-in roles and departments are offered', async (t) => {
  const page = await openPage(t, { base: deadBase });
  let v = await view(page);
  assert.deepEqual(v.roles, FALLBACK_ROLES);
  assert.equal(v.role, 'normal');
  assert.equal(v.hint, '当前: 普通人');
  assert.equal(v.deptShown, false);
  assert.equal(v.subShown, false);

  await choose(page, 'persona-select', 'doctor');
  await waitForDepts(page);
  v = await view(page);
  assert.deepEqual(v.depts, ['', ...FALLBACK_DEPTS]);
  assert.equal(v.dept, '');
  assert.equal(v.hint, '当前: 医生');
  assert.equal(
    await page.evaluate(() => document.getElementById('dept-select').options[0].textContent),
    '选择科室',
  );
});

test('every chat request carries the current selection', async (t) => {
  const page = await openPage(t);
  assert.deepEqual(
    standin.requestsTo('/api/dept-tree'),
    [],
    'the tree is not loaded for a non-doctor role',
  );

  await choose(page, 'persona-select', 'doctor');
  await waitForDepts(page);
  await choose(page, 'dept-select', 'internal');
  let v = await view(page);
  assert.equal(v.subShown, true);
  assert.deepEqual(v.subs, ['', 'resp', 'cardio', 'neuro', 'gi']);
  assert.equal(
    await page.evaluate(() => document.getElementById('sub-select').selectedOptions[0].textContent),
    '不指定亚专科',
  );
  await choose(page, 'sub-select', 'resp');
  assert.equal((await view(page)).hint, '当前: 医生 → 内科 → 呼吸内科');

  const cases = [
    // [what, change before the turn, persona fields of the request]
    [
      'doctor, department and sub-specialty',
      async () => {},
      { personaId: 'doctor', specialtyId: 'medicine', deptId: 'internal', subId: 'resp' },
    ],
    [
      '"不指定亚专科"',
      () => choose(page, 'sub-select', ''),
      { personaId: 'doctor', specialtyId: 'medicine', deptId: 'internal' },
    ],
    [
      '"选择科室"',
      () => choose(page, 'dept-select', ''),
      { personaId: 'doctor', specialtyId: 'medicine' },
    ],
    [
      'a department without sub-specialties',
      () => choose(page, 'dept-select', 'ent'),
      { personaId: 'doctor', specialtyId: 'medicine', deptId: 'ent' },
    ],
    [
      'a non-doctor role after a full doctor choice',
      async () => {
        await choose(page, 'dept-select', 'psych');
        await choose(page, 'sub-select', 'sleep');
        await choose(page, 'persona-select', 'nurse');
      },
      { personaId: 'nurse', specialtyId: 'nursing' },
    ],
    [
      'back to the doctor, which starts without a department',
      async () => {
        await choose(page, 'persona-select', 'doctor');
        await waitForDepts(page);
      },
      { personaId: 'doctor', specialtyId: 'medicine' },
    ],
  ];
  for (const [what, change, want] of cases) {
    await t.test(what, async () => {
      await change();
      assert.deepEqual(personaFields(await chatBody(page, `问题: ${what}`)), want, what);
    });
  }
  v = await view(page);
  assert.equal(v.subShown, false);
  assert.equal(v.hint, '当前: 医生');
  assert.equal(standin.requestsTo('/api/dept-tree').length, 1, 'the tree is loaded once');
});

test('endpoint overrides from the page address redirect the lists and transcription', async (t) => {
  const customRoles = {
    ok: true,
    personas: [
      { id: 'coach', name: '教练' },
      { id: 'doctor', name: '医生', specialtyId: 'medicine' },
    ],
  };
  const cases = [
    // [query, requested role path, requested tree path, transcription endpoint, roles shown]
    ['?personas=/x', '/x', '/api/dept-tree', '/api/voice/transcribe', ['coach', 'doctor']],
    ['?personas=', '/api/personas', '/api/dept-tree', '/api/voice/transcribe', FALLBACK_ROLES],
    ['?deptTree=%20/tree2%20&voice=/stt', '/api/personas', '/tree2', '/stt', FALLBACK_ROLES],
  ];
  for (const [query, rolePath, treePath, voicePath, roles] of cases) {
    await t.test(query, async (t) => {
      const page = await openPage(t, {
        query,
        routes: {
          'GET /x': jsonHandler(200, customRoles),
          'GET /tree2': jsonHandler(200, { depts: ['心内科'] }),
        },
      });
      const v = await view(page);
      assert.deepEqual(v.roles, roles, query);
      assert.equal(
        v.role,
        roles.includes('normal') ? 'normal' : roles[0],
        `${query}: a list without "normal" starts on its first role`,
      );
      await choose(page, 'persona-select', 'doctor');
      await waitForDepts(page);
      const requested = standin.requests.map((r) => r.path);
      assert.ok(requested.includes(rolePath), `${query}: roles from ${rolePath}`);
      assert.ok(requested.includes(treePath), `${query}: tree from ${treePath}`);
      for (const p of ['/x', '/api/personas', '/api/dept-tree', '/tree2']) {
        if (p !== rolePath && p !== treePath)
          assert.ok(!requested.includes(p), `${query}: nothing from ${p}`);
      }
      assert.equal(
        await page.evaluate(() => import('/api.js').then((m) => m.ENDPOINTS.voiceTranscribe)),
        voicePath,
        query,
      );
    });
  }
});

test('a failing tree gives the doctor its own specialties as departments, loaded once', async (t) => {
  const roles = {
    ok: true,
    personas: [
      { id: 'normal', name: '普通人', specialtyId: 'general' },
      {
        personaId: 'gp',
        label: '全科医生',
        specialtyId: 'medicine',
        specialties: ['心内科', { id: 'endo', name: '内分泌科' }, { label: '无编号' }],
      },
    ],
  };
  const page = await openPage(t, {
    routes: {
      'GET /api/personas': jsonHandler(200, roles),
      'GET /api/dept-tree': jsonHandler(500, { ok: false, error: 'BOOM' }),
    },
  });
  await choose(page, 'persona-select', 'gp');
  await waitForDepts(page);
  let v = await view(page);
  assert.deepEqual(v.depts, ['', '心内科', 'endo']);
  for (const dept of ['心内科', 'endo']) {
    await choose(page, 'dept-select', dept);
    v = await view(page);
    assert.equal(v.subShown, false, `${dept} has no sub-specialties`);
  }
  assert.equal(v.hint, '当前: 全科医生 → 内分泌科');
  assert.deepEqual(personaFields(await chatBody(page, '问一下')), {
    personaId: 'gp',
    specialtyId: 'medicine',
    deptId: 'endo',
  });
  await choose(page, 'persona-select', 'normal');
  await choose(page, 'persona-select', 'gp');
  await waitForDepts(page);
  assert.deepEqual((await view(page)).depts, ['', '心内科', 'endo']);
  assert.equal(standin.requestsTo('/api/dept-tree').length, 1);
});

test('a department tree that arrives after the role changed follows the role selected last', async (t) => {
  const cases = [
    // [roles chosen while the tree is held, department field shown at the end]
    [['doctor', 'nurse'], false],
    [['doctor', 'nurse', 'doctor'], true],
    [['doctor', 'normal', 'student'], false],
  ];
  for (const [sequence, deptShown] of cases) {
    await t.test(sequence.join(' → '), async (t) => {
      const held = gate();
      const page = await openPage(t, {
        routes: {
          'GET /api/dept-tree': jsonHandler(
            200,
            { ok: true, depts: ['急诊科', '麻醉科'] },
            { until: held.promise },
          ),
        },
      });
      for (const role of sequence) await choose(page, 'persona-select', role);
      await standin.nextRequest('GET /api/dept-tree');
      held.open();
      await page.evaluate(() => import('/workspace/persona.js').then((m) => m.ensureDeptTree()));
      const last = sequence.at(-1);
      const v = await view(page);
      const what = sequence.join(' → ');
      assert.equal(v.role, last, what);
      assert.equal(v.deptShown, deptShown, what);
      assert.equal(v.subShown, false, what);
      if (deptShown) assert.deepEqual(v.depts, ['', '急诊科', '麻醉科'], what);
      assert.equal(
        v.hint,
        `当前: ${{ doctor: '医生', nurse: '护士', normal: '普通人', student: '医学生' }[last]}`,
        what,
      );
      assert.equal(standin.requestsTo('/api/dept-tree').length, 1, what);
    });
  }
});

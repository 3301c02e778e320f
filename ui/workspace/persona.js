// The persona selector chain (role, department, sub-specialty) and the endpoint overrides taken
// from the page address. Owns the persona and department lists and the count of role changes.
import {
  setEndpoints,
  fetchPersonas,
  fetchDeptTree,
  FALLBACK_PERSONAS,
  FALLBACK_DEPT_TREE,
} from '../api.js';
import { $, hasValue } from './helpers.js';

// Role, then department (doctor roles only), then an optional sub-specialty. Both lists are loaded
// once and fall back silently to the built-in ones.
let personas = null;
let personasLoading = null;
let deptTree = null;
let deptTreeLoading = null;
// Counts role changes, so a department tree that arrives late is applied only for the role
// selected last.
let selectorChainRun = 0;

const ENDPOINT_PARAMS = [
  ['personas', 'personas'],
  ['deptTree', 'deptTree'],
  ['voice', 'voiceTranscribe'],
];

export function applyEndpointOverrides() {
  if (typeof URLSearchParams !== 'function' || typeof globalThis.location?.search !== 'string')
    return;
  const params = new URLSearchParams(globalThis.location.search);
  const overrides = {};
  for (const [param, key] of ENDPOINT_PARAMS) {
    const value = params.get(param);
    if (value) overrides[key] = value;
  }
  setEndpoints(overrides);
}

async function loadList(fetchList) {
  try {
    const list = await fetchList();
    return Array.isArray(list) && list.length ? list : null;
  } catch {
    return null;
  }
}

function ensurePersonas() {
  if (personas) return Promise.resolve(personas);
  personasLoading ||= loadList(fetchPersonas).then((list) => {
    personas = list || FALLBACK_PERSONAS;
    personasLoading = null;
    return personas;
  });
  return personasLoading;
}

function isDoctorPersona(persona) {
  return !!persona && (persona.id === 'doctor' || persona.specialtyId === 'medicine');
}

function deriveDoctorDepts() {
  const doctor = (personas || []).find(isDoctorPersona);
  if (!doctor || !Array.isArray(doctor.specialties) || !doctor.specialties.length) return null;
  return doctor.specialties.map((s) => ({ id: s.id, name: s.name, subs: [] }));
}

// Shares one request between doctor selections that overlap while the tree is loading.
export function ensureDeptTree() {
  if (deptTree) return Promise.resolve(deptTree);
  deptTreeLoading ||= loadList(fetchDeptTree).then((list) => {
    deptTree = list || deriveDoctorDepts() || FALLBACK_DEPT_TREE;
    deptTreeLoading = null;
    return deptTree;
  });
  return deptTreeLoading;
}

function fillSelect(select, list, placeholder) {
  if (!select) return;
  select.replaceChildren();
  if (placeholder) {
    const opt = document.createElement('option');
    opt.value = '';
    opt.textContent = placeholder;
    select.append(opt);
  }
  for (const item of Array.isArray(list) ? list : []) {
    if (!item || !hasValue(item.id) || !hasValue(item.name)) continue;
    const opt = document.createElement('option');
    opt.value = String(item.id);
    opt.textContent = String(item.name);
    select.append(opt);
  }
}

function getSelectedPersona() {
  const select = $('persona-select');
  if (!select || !personas) return null;
  return personas.find((p) => p.id === select.value) || null;
}

function findDept(id) {
  return id && deptTree ? deptTree.find((d) => d.id === id) || null : null;
}

function usableSubs(dept) {
  return (Array.isArray(dept?.subs) ? dept.subs : []).filter(
    (s) => s && hasValue(s.id) && hasValue(s.name),
  );
}

function deptFieldShown() {
  const field = $('dept-field');
  return !!field && !field.hidden;
}

function setFieldHidden(id, hidden) {
  const field = $(id);
  if (field) field.hidden = hidden;
}

function clearSelectValue(id) {
  const select = $(id);
  if (select) select.value = '';
}

function renderSubOptions() {
  const dept = findDept($('dept-select')?.value);
  const subs = usableSubs(dept);
  if (dept && subs.length) {
    fillSelect($('sub-select'), subs, '不指定亚专科');
    setFieldHidden('sub-field', false);
  } else {
    setFieldHidden('sub-field', true);
    clearSelectValue('sub-select');
  }
  updateSelectorHint();
}

async function renderSelectorChain() {
  const run = ++selectorChainRun;
  const persona = getSelectedPersona();
  if (!isDoctorPersona(persona)) {
    setFieldHidden('dept-field', true);
    setFieldHidden('sub-field', true);
    clearSelectValue('dept-select');
    clearSelectValue('sub-select');
    updateSelectorHint();
    return;
  }
  const tree = await ensureDeptTree();
  if (run !== selectorChainRun) return;
  const deptSelect = $('dept-select');
  setFieldHidden('dept-field', false);
  const remembered = deptSelect ? deptSelect.value : '';
  fillSelect(deptSelect, tree, '选择科室');
  if (deptSelect && remembered && tree.some((d) => d.id === remembered))
    deptSelect.value = remembered;
  renderSubOptions();
}

function updateSelectorHint() {
  const hint = $('selector-hint');
  if (!hint) return;
  const persona = getSelectedPersona();
  if (!persona) {
    hint.hidden = true;
    return;
  }
  const parts = [persona.name];
  if (isDoctorPersona(persona) && deptFieldShown()) {
    const dept = findDept($('dept-select')?.value);
    if (dept) {
      parts.push(dept.name);
      const subId = $('sub-select')?.value;
      const sub = subId ? usableSubs(dept).find((s) => s.id === subId) : null;
      if (sub) parts.push(sub.name);
    }
  }
  hint.textContent = '当前: ' + parts.join(' → ');
  hint.hidden = false;
}

export function getChatPersona() {
  const persona = getSelectedPersona();
  if (!persona) return null;
  const selection = { personaId: persona.id, specialtyId: persona.specialtyId || persona.id };
  if (isDoctorPersona(persona) && deptFieldShown()) {
    const deptId = $('dept-select')?.value;
    const subId = $('sub-select')?.value;
    if (deptId) selection.deptId = deptId;
    if (subId) selection.subId = subId;
  }
  return selection;
}

export async function initPersonaSelector() {
  const list = await ensurePersonas();
  const select = $('persona-select');
  if (!select) return;
  fillSelect(select, list, '');
  const shown = [...select.options].map((o) => o.value);
  select.value = shown.includes('normal') ? 'normal' : (shown[0] ?? '');
  select.addEventListener('change', renderSelectorChain);
  $('dept-select')?.addEventListener('change', renderSubOptions);
  $('sub-select')?.addEventListener('change', updateSelectorHint);
  await renderSelectorChain();
}

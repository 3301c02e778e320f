// Personas and the department tree, with built-in fallbacks for the selector.

import { isObj, isSet, firstSet, toText, optionsOf, deepFreeze } from './values.js';
import { ENDPOINTS } from './address.js';
import { requestOk } from './transport.js';

export const FALLBACK_PERSONAS = deepFreeze([
  { id: 'normal', name: '普通人', specialtyId: 'general' },
  { id: 'doctor', name: '医生', specialtyId: 'medicine' },
  { id: 'nurse', name: '护士', specialtyId: 'nursing' },
  { id: 'pharmacist', name: '药剂师', specialtyId: 'pharmacy' },
  { id: 'family', name: '患者家属', specialtyId: 'family' },
  { id: 'student', name: '医学生', specialtyId: 'student' },
]);

const dept = (id, name, subs) => ({
  id,
  name,
  subs: subs.map(([sid, sname]) => ({ id: sid, name: sname })),
});

export const FALLBACK_DEPT_TREE = deepFreeze([
  dept('internal', '内科', [
    ['resp', '呼吸内科'],
    ['cardio', '心血管内科'],
    ['neuro', '神经内科'],
    ['gi', '消化内科'],
  ]),
  dept('surgery', '外科', [
    ['gen-surg', '普外科'],
    ['ortho', '骨科'],
    ['neuro-surg', '神经外科'],
    ['cardio-surg', '心胸外科'],
  ]),
  dept('gyn', '妇产科', [
    ['ob', '产科'],
    ['gyn-onc', '妇科肿瘤'],
  ]),
  dept('ped', '儿科', [
    ['neo', '新生儿科'],
    ['ped-resp', '小儿呼吸科'],
  ]),
  dept('ent', '耳鼻喉科', []),
  dept('oph', '眼科', []),
  dept('derm', '皮肤科', []),
  dept('psych', '精神心理科', [
    ['mood', '抑郁焦虑门诊'],
    ['sleep', '睡眠障碍门诊'],
  ]),
  dept('rehab', '康复医学科', []),
  dept('tcm', '中医科', [
    ['tcm-int', '中医内科'],
    ['tcm-acu', '针灸科'],
  ]),
]);

function pickList(data, keys) {
  if (Array.isArray(data)) return data;
  if (!isObj(data)) return null;
  for (const k of keys) if (Array.isArray(data[k])) return data[k];
  return null;
}

function normalizeNamedItems(list, idKeys) {
  const out = [];
  for (const item of list) {
    if (typeof item === 'string') {
      out.push({ id: item, name: item });
      continue;
    }
    if (!isObj(item)) continue;
    const sid = firstSet(item, idKeys);
    const sname = firstSet(item, ['name', 'label', 'title']) ?? sid;
    if (isSet(sid) && isSet(sname)) out.push({ id: toText(sid), name: toText(sname) });
  }
  return out;
}

export function normalizePersonas(data) {
  const raw = pickList(data, ['personas', 'data', 'items', 'roles']);
  if (!raw) return [];
  const seen = new Set();
  const out = [];
  for (let entry of raw) {
    if (typeof entry === 'string') entry = { id: entry, name: entry };
    if (!isObj(entry)) continue;
    const id = firstSet(entry, ['id', 'personaId', 'key', 'value', 'specialtyId']);
    const name = firstSet(entry, ['name', 'label', 'title', 'personaName']) ?? id;
    if (!isSet(id) || !isSet(name) || seen.has(id)) continue;
    seen.add(id);
    const persona = {
      id: toText(id),
      name: toText(name),
      specialtyId: firstSet(entry, ['specialtyId', 'specialty', 'specialty_id']) ?? toText(id),
    };
    if (Array.isArray(entry.specialties) && entry.specialties.length > 0) {
      persona.specialties = normalizeNamedItems(entry.specialties, ['id', 'specialtyId', 'name']);
    }
    out.push(persona);
  }
  return out;
}

export function normalizeDeptTree(data) {
  const raw = pickList(data, ['depts', 'departments', 'groups', 'data', 'items']);
  if (!raw) return [];
  const seen = new Set();
  const out = [];
  for (let entry of raw) {
    if (typeof entry === 'string') entry = { id: entry, name: entry };
    if (!isObj(entry)) continue;
    const id = firstSet(entry, ['id', 'deptId', 'key', 'value']);
    const name = firstSet(entry, ['name', 'label', 'title']) ?? id;
    if (!isSet(id) || !isSet(name) || seen.has(id)) continue;
    seen.add(id);
    const src = firstSet(entry, ['subs', 'subSpecialties', 'subspecialties', 'sub', 'children']);
    const subs = Array.isArray(src)
      ? normalizeNamedItems(src, ['id', 'subId', 'key', 'value', 'name'])
      : [];
    out.push({ id: toText(id), name: toText(name), subs });
  }
  return out;
}

// Both lists: GET on the (overridable) endpoint, a non-empty normalised list or an error.
async function fetchList(opts, endpoint, normalize, failText, emptyText) {
  const o = optionsOf(opts);
  const res = await requestOk('GET', o.endpoint || endpoint, null, o.timeoutMs || 15000, failText);
  const list = normalize(res.body);
  if (!list.length) throw new Error(emptyText);
  return list;
}

export function fetchPersonas(opts) {
  return fetchList(
    opts,
    ENDPOINTS.personas,
    normalizePersonas,
    '获取角色列表失败',
    '角色列表响应格式异常(未解析到有效角色)',
  );
}

export function fetchDeptTree(opts) {
  return fetchList(
    opts,
    ENDPOINTS.deptTree,
    normalizeDeptTree,
    '获取科室树失败',
    '科室树响应格式异常(未解析到有效科室)',
  );
}

// Value helpers every module of the service client reads service data with: the value terms,
// options objects, and text and JSON that never throw.
// Value terms: present = neither undefined nor null; set = present and not false, 0, NaN or ''.

export const isPresent = (v) => v !== undefined && v !== null;

export const isSet = (v) =>
  v !== undefined &&
  v !== null &&
  v !== false &&
  v !== 0 &&
  v !== '' &&
  !(typeof v === 'number' && Number.isNaN(v));

export const isObj = (v) => v !== null && typeof v === 'object';

// Exported tables are frozen through and through: a caller that changes one by mistake fails at
// once instead of changing what every other caller reads.
export function deepFreeze(value) {
  if (isObj(value) && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const key of Object.keys(value)) deepFreeze(value[key]);
  }
  return value;
}

// Every function that takes an options object reads it through this: anything else counts as
// no options at all.
export const optionsOf = (opts) => (isObj(opts) ? opts : {});

export function firstSet(obj, keys) {
  for (const k of keys) {
    const v = obj[k];
    if (isSet(v)) return v;
  }
  return undefined;
}

export function firstPresent(obj, keys) {
  for (const k of keys) {
    const v = obj[k];
    if (isPresent(v)) return v;
  }
  return undefined;
}

// String() throws for objects without a prototype; service data must never make us throw.
export function toText(v) {
  if (typeof v === 'string') return v;
  try {
    return String(v);
  } catch {
    return '';
  }
}

export function parseJson(text) {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The Node versions the README names, checked two ways:
//   node scripts/check-node.mjs            this Node runs the tests (install-deps, make test)
//   node scripts/check-node.mjs packages   every installed package admits both versions (make lint)
// Kept to what Node 18 runs, so that an old Node gets the message instead of a syntax error.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// Debian 12's Node 18 (18.19 in its first point releases), under which npm ci must install the
// packages without an engine warning.
const DEBIAN_NODE = '18.19.0';
// The oldest Node that make test runs on: under Node 18 a test of the page's service client fails
// (Node 18's fetch reuses a keep-alive connection that the stand-in service has closed), and on
// the Node 20 line ESLint 9 wants 20.9 or newer (and 21.1 or newer after that).
const TESTS_NODE = '20.9.0';
const TESTS_NODES = '^20.9.0 || >=21.1.0';
const NAMED_VERSIONS = [
  [DEBIAN_NODE, "Debian 12's Node"],
  [TESTS_NODE, 'the oldest Node the tests run on'],
];

// A version or a partial one: "18", "18.19", "18.x", "v18.19.0" → [18, 19 or null, 0 or null].
function versionParts(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(text);
  if (!m) throw new Error(`cannot read the version "${text}"`);
  return m.slice(1).map((p) => (p === undefined || /^[xX*]$/.test(p) ? null : Number(p)));
}

const compare = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const lowest = (p) => p.map((n) => n ?? 0);
const lastGiven = (p) => (p.indexOf(null) === -1 ? 2 : p.indexOf(null) - 1);
// The first version past part `i` of p: bump([18, 19, 0], 1) is 18.20.0.
function bump(p, i) {
  if (i < 0) return [Infinity, 0, 0];
  return [0, 1, 2].map((k) => (k < i ? p[k] : k === i ? p[k] + 1 : 0));
}
// The first version past everything the partial p names: 18 → 19.0.0, 18.19.0 → 18.19.1.
const pastAll = (p) => bump(p, lastGiven(p));
// A caret allows changes right of the first non-zero part it names.
function pastCaret(p) {
  const given = lastGiven(p);
  const firstNonZero = p.findIndex((n, i) => i <= given && n !== 0);
  return bump(p, firstNonZero === -1 ? given : firstNonZero);
}
const pastTilde = (p) => bump(p, Math.min(1, lastGiven(p)));

// Each comparator of an npm version range as [lowest allowed, first past the allowed] (inclusive,
// exclusive).
const COMPARATORS = {
  '>=': (p) => [lowest(p), [Infinity, 0, 0]],
  '>': (p) => [pastAll(p), [Infinity, 0, 0]],
  '<=': (p) => [[0, 0, 0], pastAll(p)],
  '<': (p) => [[0, 0, 0], lowest(p)],
  '=': (p) => [lowest(p), pastAll(p)],
  '^': (p) => [lowest(p), pastCaret(p)],
  '~': (p) => [lowest(p), pastTilde(p)],
};

function comparatorBounds(token) {
  const [, operator, version] = /^(<=|>=|<|>|=|\^|~)?(.*)$/.exec(token);
  return COMPARATORS[operator || '='](versionParts(version));
}

function setBounds(set) {
  const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(set);
  if (hyphen) return [[lowest(versionParts(hyphen[1])), pastAll(versionParts(hyphen[2]))]];
  const tokens = set
    .replace(/(<=|>=|<|>|=|\^|~)\s+/g, '$1')
    .split(/\s+/)
    .filter(Boolean);
  return tokens.map(comparatorBounds);
}

// Whether the npm version range `range` (as written in engines.node) admits `version`.
export function admits(range, version) {
  const v = lowest(versionParts(version));
  return range
    .split('||')
    .some((set) =>
      setBounds(set.trim()).every(([from, past]) => compare(v, from) >= 0 && compare(v, past) < 0),
    );
}

// [{ name, range, version, label }] for every installed package whose engines.node refuses a
// named version.
function refusals(root) {
  const lock = JSON.parse(readFileSync(join(root, 'node_modules/.package-lock.json'), 'utf8'));
  const found = [];
  for (const path of Object.keys(lock.packages)) {
    const manifest = JSON.parse(readFileSync(join(root, path, 'package.json'), 'utf8'));
    const range = manifest.engines && manifest.engines.node;
    if (typeof range !== 'string') continue;
    for (const [version, label] of NAMED_VERSIONS) {
      if (!admits(range, version))
        found.push({ name: `${manifest.name}@${manifest.version}`, range, version, label });
    }
  }
  return found;
}

function checkPackages(root) {
  const found = refusals(root);
  for (const r of found) {
    console.error(
      `check-node: ${r.name} requires node ${r.range}, which leaves out ${r.label}: ${r.version}`,
    );
  }
  if (found.length > 0) {
    console.error(
      'check-node: pick versions whose engines admit both (npm view <package>@<version> engines)',
    );
    process.exit(1);
  }
}

function checkRunningNode() {
  if (admits(TESTS_NODES, process.version)) return;
  console.error(
    `check-node: the tests need Node ${TESTS_NODES}; this is Node ${process.version}. ` +
      'make run works without it; for make test install a newer Node (Node 20 or 22 from ' +
      'NodeSource or nvm, for instance).',
  );
  process.exit(1);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const root = join(fileURLToPath(import.meta.url), '../..');
  if (process.argv[2] === 'packages') checkPackages(root);
  else checkRunningNode();
}

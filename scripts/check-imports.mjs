#!/usr/bin/env node
// The page's import rules, checked by `make lint` after eslint. It reads every .js file under ui/,
// follows its static `import … from` and `export … from` specifiers, and fails on an import cycle,
// on an import that reaches into a folder past its front door or out of the service client or of
// vendored code, on a dynamic `import(`, on a module that main.js reaches but index.html does not
// preload (or a preload that is no such module), on an exported name that no module and no test
// or benchmark uses, on an `export let` (other modules would see a binding they cannot write),
// and on an exported table (an object or array literal) that is not frozen. The parts the page
// loads after its first paint are the module scripts in index.html's templates: each must be a
// module of the page that main.js does not import, and what only they reach is not preloaded
// (a preload would fetch and compile it before the first paint). It prints each module's floor:
// how far above the service client it stands (api.js and everything behind it are floor 0, a
// module that imports only from there floor 1, and so on). An argument names another tree to check
// (the tests use one).
// A short script of our own rather than eslint-plugin-import-x: it adds no dependency whose engine
// range or native resolver could break on the Node of Debian 12. Modules are read with espree,
// eslint's own parser, so comments and strings never hide or fake an import.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as espree from 'espree';

const ROOT = path.resolve(
  process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..'),
);
const UI = 'ui';
const ENTRY = 'ui/main.js';
const PAGE = 'ui/index.html';
// The service client sits below the workspace: nothing in it imports from outside its folder.
const SERVICE = 'ui/service/';
// Third-party code, copied in by scripts of their own: each file is a library of its own, imported
// directly, and imports nothing of the page.
const VENDOR = 'ui/vendor/';

// Each folder's one front door: code outside the folder imports its files only through the door.
const FRONT_DOORS = [
  { folder: 'ui/service/', door: 'ui/api.js' },
  { folder: 'ui/workspace/', door: 'ui/workspace/workspace.js' },
];

// Exports that nothing here imports today but that stay the interface of their module on purpose:
// the persona fields a chat request carries, part of the service client's surface, and the demo
// service's frame interval, exported from main.js with its router and canned texts.
const KEPT_EXPORTS = new Set(['PERSONA_FIELDS', 'MOCK_STEP_MS']);
// Exported tables that change on purpose: the endpoint paths, redirected at start-up.
const MUTABLE_TABLES = new Set(['ENDPOINTS']);
// Where the tests, benchmarks and tools live whose uses of the page's exports count.
const USERS = ['tests', 'bench', 'scripts'];
const USER_FILE = /\.(mjs|js|cpp|h|html)$/;
const WORD = /[A-Za-z_$][\w$]*/g;
const JS_PATH = /['"`]((?:\.{1,2}\/|\/)?(?:[\w.-]+\/)*[\w.-]+\.js)['"`]/g;

const PARSE = { ecmaVersion: 'latest', sourceType: 'module', loc: true };
const WITH_SOURCE = new Set([
  'ImportDeclaration',
  'ExportNamedDeclaration',
  'ExportAllDeclaration',
]);
const MODULE_PRELOAD = /<link\b[^>]*\brel=["']modulepreload["'][^>]*>/g;
const HREF = /\bhref=["']([^"']+)["']/;
const TEMPLATE = /<template\b[^>]*>([\s\S]*?)<\/template>/g;
const MODULE_SCRIPT = /<script\b(?=[^>]*\btype=["']module["'])[^>]*>/g;
const SRC = /\bsrc=["']([^"']+)["']/;

const read = (file) => readFileSync(path.join(ROOT, file), 'utf8');

function filesUnder(dir, wanted) {
  return readdirSync(path.join(ROOT, dir), { withFileTypes: true }).flatMap((entry) => {
    const file = `${dir}/${entry.name}`;
    if (entry.isDirectory()) return entry.name === 'node_modules' ? [] : filesUnder(file, wanted);
    return wanted.test(entry.name) ? [file] : [];
  });
}

const jsFiles = (dir) => filesUnder(dir, /\.js$/);

// A specifier as a file under ui/ ("/x.js" is the page's own root), or null for a bare name.
function resolve(from, specifier) {
  if (specifier.startsWith('/')) return path.posix.join(UI, specifier);
  if (specifier.startsWith('./') || specifier.startsWith('../'))
    return path.posix.join(path.posix.dirname(from), specifier);
  return null;
}

// The module's static imports and re-exports (all at its top level) with the names each takes,
// its own exports, and the lines of any dynamic `import(`: the keyword followed by a parenthesis.
function importsOf(file, source) {
  const body = espree.parse(source, PARSE).body;
  const imports = body
    .filter((node) => WITH_SOURCE.has(node.type) && node.source)
    .map((node) => ({
      specifier: node.source.value,
      target: resolve(file, node.source.value),
      names: takenNames(node),
    }));
  const tokens = espree.tokenize(source, PARSE);
  const dynamicLines = tokens
    .filter((t, i) => t.value === 'import' && tokens[i + 1]?.value === '(')
    .map((t) => t.loc.start.line);
  return { imports, exports: exportsOf(body), dynamicLines };
}

// What an import or re-export takes from its target: [name there, name here] pairs ('*' for all;
// a plain import has no name here).
function takenNames(node) {
  if (node.type === 'ExportAllDeclaration') return [['*', '*']];
  return (node.specifiers ?? []).map((spec) => {
    if (spec.type === 'ImportNamespaceSpecifier') return ['*', null];
    if (spec.type === 'ImportDefaultSpecifier') return ['default', null];
    const there = spec.imported?.name ?? spec.local.name;
    return node.type === 'ExportNamedDeclaration'
      ? [spec.local.name, spec.exported.name]
      : [there, null];
  });
}

// The module's own exported declarations: name, line, whether it is a `let`, and whether it is a
// table (an object or array literal) left unfrozen.
function exportsOf(body) {
  const found = [];
  for (const node of body) {
    if (node.type === 'ExportDefaultDeclaration')
      found.push({ name: 'default', line: node.loc.start.line });
    if (node.type !== 'ExportNamedDeclaration' || !node.declaration) continue;
    const decl = node.declaration;
    if (decl.type !== 'VariableDeclaration') {
      found.push({ name: decl.id.name, line: node.loc.start.line });
      continue;
    }
    for (const d of decl.declarations) {
      const table = ['ObjectExpression', 'ArrayExpression'].includes(d.init?.type);
      found.push({
        name: d.id.name,
        line: d.loc.start.line,
        isLet: decl.kind === 'let',
        unfrozen: table,
      });
    }
  }
  return found;
}

// What breaks the layering in an import of `to` from `from`, or null.
function layerFault(from, to) {
  if (from.startsWith(SERVICE) && !to.startsWith(SERVICE))
    return `: the service client imports nothing outside ${SERVICE}`;
  if (from.startsWith(VENDOR) && !to.startsWith(VENDOR))
    return `: vendored code imports nothing outside ${VENDOR}`;
  const door = FRONT_DOORS.find(
    ({ folder, door }) =>
      to.startsWith(folder) && !from.startsWith(folder) && from !== door && to !== door,
  );
  return door && ` reaches into ${door.folder}; from outside it import its front door ${door.door}`;
}

// Every cycle once, each as its files in import order with the first repeated at the end.
function findCycles(graph) {
  const cycles = new Map();
  const state = new Map(); // file → 'open' while on the path, 'done' after
  const trail = [];
  const visit = (file) => {
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') {
        const loop = trail.slice(trail.indexOf(next));
        const start = loop.indexOf([...loop].sort()[0]);
        const key = [...loop.slice(start), ...loop.slice(0, start)];
        cycles.set(key.join(' '), [...key, key[0]]);
      } else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, 'done');
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return [...cycles.values()];
}

function reachable(graph, entry) {
  const seen = new Set([entry]);
  for (const file of seen) for (const next of graph.get(file) ?? []) seen.add(next);
  return seen;
}

const hrefOf = (file) => `./${path.posix.relative(UI, file)}`;

// The words and the page modules named in the tests, benchmarks and tools.
function usesOutside(known) {
  const words = new Set();
  const files = new Set();
  for (const dir of USERS) {
    let found = [];
    try {
      found = filesUnder(dir, USER_FILE);
    } catch {
      continue;
    }
    for (const file of found) {
      const text = read(file);
      for (const [word] of text.matchAll(WORD)) words.add(word);
      for (const [, spec] of text.matchAll(JS_PATH)) {
        const tail = spec.replace(/^(?:\.{1,2}\/|\/)+/, '');
        const target = [...known].find((f) => [tail, `${UI}/${tail}`].includes(f));
        if (target) files.add(target);
      }
    }
  }
  return { words, files };
}

// Exported names nobody uses: an export is used when a module imports it, when a module re-exports
// it under a name that is used, or when a test, benchmark or tool that names its module names it.
function unusedExports(modules, known) {
  const outside = usesOutside(known);
  const used = new Set(); // `${file}#${name}`
  const reexports = []; // [target, name there, file, name here]
  for (const [file, { imports }] of modules) {
    for (const { target, names } of imports) {
      if (!target) continue;
      for (const [there, here] of names) {
        if (here) reexports.push([target, there, file, here]);
        else used.add(`${target}#${there}`);
      }
    }
  }
  for (const file of outside.files)
    for (const { name } of modules.get(file)?.exports ?? []) {
      if (outside.words.has(name)) used.add(`${file}#${name}`);
    }
  const exported = (file) => [
    ...(modules.get(file)?.exports ?? []).map((e) => e.name),
    ...reexports.filter(([, , from]) => from === file).map(([, , , here]) => here),
  ];
  for (const file of outside.files)
    for (const name of exported(file)) if (outside.words.has(name)) used.add(`${file}#${name}`);
  // Follow re-exports downwards until nothing changes.
  for (let grew = true; grew;) {
    grew = false;
    for (const [target, there, file, here] of reexports) {
      const targets = there === '*' ? exported(target) : [there];
      for (const name of targets) {
        const key = `${target}#${name}`;
        if (
          used.has(key) ||
          !(used.has(`${file}#${here === '*' ? name : here}`) || used.has(`${file}#*`))
        )
          continue;
        used.add(key);
        grew = true;
      }
    }
  }
  const unused = [];
  for (const [file, { exports }] of modules) {
    for (const { name, line } of exports) {
      if (!used.has(`${file}#${name}`) && !used.has(`${file}#*`) && !KEPT_EXPORTS.has(name))
        unused.push(
          `${file}:${line}: export '${name}' is used by no module, test or benchmark; un-export or remove it`,
        );
    }
  }
  return unused;
}

// Each module's floor: 0 for the service client, else one above the highest module it imports.
function floors(graph) {
  const floor = new Map();
  const of = (file) => {
    if (file === 'ui/api.js' || file.startsWith(SERVICE) || file.startsWith(VENDOR)) return 0;
    if (!floor.has(file)) {
      floor.set(file, 0);
      floor.set(file, 1 + Math.max(0, ...(graph.get(file) ?? []).map(of)));
    }
    return floor.get(file);
  };
  for (const file of graph.keys()) of(file);
  return floor;
}

function check() {
  const problems = [];
  const files = jsFiles(UI);
  const known = new Set(files);
  const graph = new Map();
  const modules = new Map();
  for (const file of files) {
    const targets = [];
    const parsed = importsOf(file, read(file));
    modules.set(file, parsed);
    for (const { specifier, target } of parsed.imports) {
      if (!target) problems.push(`${file}: import '${specifier}' is not a path of the page`);
      else if (!known.has(target)) problems.push(`${file}: import '${specifier}': no ${target}`);
      else {
        targets.push(target);
        const fault = layerFault(file, target);
        if (fault) problems.push(`${file}: import '${specifier}'${fault}`);
      }
    }
    graph.set(file, targets);
    for (const line of parsed.dynamicLines)
      problems.push(`${file}:${line}: dynamic import(); the page imports statically only`);
    for (const { name, line, isLet, unfrozen } of parsed.exports) {
      if (isLet)
        problems.push(
          `${file}:${line}: export let ${name}; export a function that reads it instead`,
        );
      if (unfrozen && !MUTABLE_TABLES.has(name) && !file.startsWith(VENDOR))
        problems.push(`${file}:${line}: exported table ${name} is not frozen (Object.freeze)`);
    }
  }
  problems.push(...unusedExports(modules, known).filter((p) => !p.startsWith(VENDOR)));

  for (const cycle of findCycles(graph)) {
    const throughDoor = FRONT_DOORS.find(({ folder, door }) =>
      cycle.some((file, i) => file === door && i > 0 && cycle[i - 1].startsWith(folder)),
    );
    const hint = throughDoor
      ? `\n  (files inside ${throughDoor.folder} import each other directly, not ${throughDoor.door})`
      : '';
    problems.push(`import cycle:\n  ${cycle.join('\n  → ')}${hint}`);
  }

  const modulesReached = reachable(graph, ENTRY);
  const page = read(PAGE);
  const lateEntries = [...page.matchAll(TEMPLATE)].flatMap((t) =>
    [...t[1].matchAll(MODULE_SCRIPT)].map((m) => SRC.exec(m[0])?.[1] ?? ''),
  );
  for (const src of lateEntries) {
    const file = resolve(PAGE, src);
    if (!known.has(file))
      problems.push(`${PAGE}: a template loads '${src}', which is no module of the page`);
    else if (modulesReached.has(file))
      problems.push(
        `${PAGE}: '${src}' is loaded after the first paint, but main.js imports it (and so loads it before)`,
      );
  }
  const listed = [...page.matchAll(MODULE_PRELOAD)].map((m) => HREF.exec(m[0])?.[1]);
  const listedFiles = new Set(listed.map((href) => resolve(PAGE, href ?? '')));
  const missing = [...modulesReached].filter((file) => !listedFiles.has(file)).sort();
  if (missing.length)
    problems.push(
      `${PAGE} does not preload ${missing.length} module(s) that main.js imports; add:\n` +
        missing.map((file) => `  <link rel="modulepreload" href="${hrefOf(file)}">`).join('\n'),
    );
  for (const href of listed) {
    if (!modulesReached.has(resolve(PAGE, href ?? '')))
      problems.push(
        `${PAGE}: modulepreload of '${href}', which is no module main.js imports` +
          ' (what only a part loaded after the first paint imports is not preloaded)',
      );
  }
  return { problems, floors: findCycles(graph).length ? null : floors(graph) };
}

const { problems, floors: floorOf } = check();
if (floorOf) {
  const byFloor = new Map();
  for (const [file, floor] of floorOf) {
    if (!byFloor.has(floor)) byFloor.set(floor, []);
    byFloor.get(floor).push(path.posix.relative(UI, file));
  }
  for (const floor of [...byFloor.keys()].sort((a, b) => a - b))
    console.log(`floor ${floor}: ${byFloor.get(floor).sort().join(' ')}`);
}
if (problems.length) {
  console.error(problems.map((p) => `check-imports: ${p}`).join('\n'));
  process.exit(1);
}

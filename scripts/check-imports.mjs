#!/usr/bin/env node
// The page's import rules, checked by `make lint` after eslint. It reads every .js file under ui/,
// follows its static `import … from` and `export … from` specifiers, and fails on an import cycle,
// on an import that reaches into a folder past its front door or out of the service client, on a
// dynamic `import(`, and on a module that main.js reaches but index.html does not preload (or a
// preload that is no such module). An argument names another tree to check (the tests use one).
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

// Each folder's one front door: code outside the folder imports its files only through the door.
const FRONT_DOORS = [
  { folder: 'ui/service/', door: 'ui/api.js' },
  { folder: 'ui/workspace/', door: 'ui/workspace/workspace.js' },
  // Third-party code, copied in by a script of its own; the parser's file is the door.
  { folder: 'ui/vendor/', door: 'ui/vendor/markdown-it.js' },
];

const PARSE = { ecmaVersion: 'latest', sourceType: 'module', loc: true };
const WITH_SOURCE = new Set([
  'ImportDeclaration',
  'ExportNamedDeclaration',
  'ExportAllDeclaration',
]);
const MODULE_PRELOAD = /<link\b[^>]*\brel=["']modulepreload["'][^>]*>/g;
const HREF = /\bhref=["']([^"']+)["']/;

const read = (file) => readFileSync(path.join(ROOT, file), 'utf8');

function jsFiles(dir) {
  return readdirSync(path.join(ROOT, dir), { withFileTypes: true }).flatMap((entry) => {
    const file = `${dir}/${entry.name}`;
    if (entry.isDirectory()) return jsFiles(file);
    return entry.name.endsWith('.js') ? [file] : [];
  });
}

// A specifier as a file under ui/ ("/x.js" is the page's own root), or null for a bare name.
function resolve(from, specifier) {
  if (specifier.startsWith('/')) return path.posix.join(UI, specifier);
  if (specifier.startsWith('./') || specifier.startsWith('../'))
    return path.posix.join(path.posix.dirname(from), specifier);
  return null;
}

// The module's static imports and re-exports (all at its top level), and the lines of any dynamic
// `import(`: the keyword followed by a parenthesis.
function importsOf(file, source) {
  const imports = espree
    .parse(source, PARSE)
    .body.filter((node) => WITH_SOURCE.has(node.type) && node.source)
    .map(({ source: { value } }) => ({ specifier: value, target: resolve(file, value) }));
  const tokens = espree.tokenize(source, PARSE);
  const dynamicLines = tokens
    .filter((t, i) => t.value === 'import' && tokens[i + 1]?.value === '(')
    .map((t) => t.loc.start.line);
  return { imports, dynamicLines };
}

// What breaks the layering in an import of `to` from `from`, or null.
function layerFault(from, to) {
  if (from.startsWith(SERVICE) && !to.startsWith(SERVICE))
    return `: the service client imports nothing outside ${SERVICE}`;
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

function check() {
  const problems = [];
  const files = jsFiles(UI);
  const known = new Set(files);
  const graph = new Map();
  for (const file of files) {
    const targets = [];
    const { imports, dynamicLines } = importsOf(file, read(file));
    for (const { specifier, target } of imports) {
      if (!target) problems.push(`${file}: import '${specifier}' is not a path of the page`);
      else if (!known.has(target)) problems.push(`${file}: import '${specifier}': no ${target}`);
      else {
        targets.push(target);
        const fault = layerFault(file, target);
        if (fault) problems.push(`${file}: import '${specifier}'${fault}`);
      }
    }
    graph.set(file, targets);
    for (const line of dynamicLines)
      problems.push(`${file}:${line}: dynamic import(); the page imports statically only`);
  }

  for (const cycle of findCycles(graph)) {
    const throughDoor = FRONT_DOORS.find(({ folder, door }) =>
      cycle.some((file, i) => file === door && i > 0 && cycle[i - 1].startsWith(folder)),
    );
    const hint = throughDoor
      ? `\n  (files inside ${throughDoor.folder} import each other directly, not ${throughDoor.door})`
      : '';
    problems.push(`import cycle:\n  ${cycle.join('\n  → ')}${hint}`);
  }

  const modules = reachable(graph, ENTRY);
  const listed = [...read(PAGE).matchAll(MODULE_PRELOAD)].map((m) => HREF.exec(m[0])?.[1]);
  const listedFiles = new Set(listed.map((href) => resolve(PAGE, href ?? '')));
  const missing = [...modules].filter((file) => !listedFiles.has(file)).sort();
  if (missing.length)
    problems.push(
      `${PAGE} does not preload ${missing.length} module(s) that main.js imports; add:\n` +
        missing.map((file) => `  <link rel="modulepreload" href="${hrefOf(file)}">`).join('\n'),
    );
  for (const href of listed) {
    if (!modules.has(resolve(PAGE, href ?? '')))
      problems.push(`${PAGE}: modulepreload of '${href}', which is no module main.js imports`);
  }
  return problems;
}

const problems = check();
if (problems.length) {
  console.error(problems.map((p) => `check-imports: ${p}`).join('\n'));
  process.exit(1);
}

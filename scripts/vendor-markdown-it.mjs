#!/usr/bin/env node
// The page's Markdown parser, markdown-it, comes from the version package-lock.json pins: this
// script wraps the package's one-file browser build (its dependencies bundled, a UMD script) as
// an ES module in ui/vendor/markdown-it.js, and gathers the licences of everything bundled in it
// beside it. The page has no build step, so the copy is committed; nobody edits it by hand.
//   node scripts/vendor-markdown-it.mjs           write the copy (after changing the version)
//   node scripts/vendor-markdown-it.mjs --check   fail when the copy differs (make lint)
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PACKAGE = 'markdown-it';
const SOURCE = 'dist/markdown-it.js';
const TARGET = 'ui/vendor/markdown-it.js';
const LICENCES = 'ui/vendor/markdown-it.LICENSE.txt';

// The UMD head the wrapper relies on: with `module` and `exports` defined, the build assigns its
// export to module.exports.
const UMD_HEAD = 'typeof exports === "object" && typeof module !== "undefined" ? module.exports';
const SOURCE_MAP = /\n\/\/# sourceMappingURL=.*\n?$/;
// The build marks each bundled file with its path, e.g. "//#region node_modules/mdurl/index.mjs".
const BUNDLED = /^\s*\/\/#region node_modules\/((?:@[^/]+\/)?[^/]+)\//gm;

const read = (file) => readFileSync(path.join(ROOT, file), 'utf8');

function lockedVersion(name) {
  const lock = JSON.parse(read('package-lock.json'));
  const entry = lock.packages[`node_modules/${name}`];
  if (!entry) throw new Error(`${name} is not in package-lock.json`);
  return entry.version;
}

// A package's folder as npm installed it for markdown-it: nested under it, else at the top.
function packageDir(name) {
  const nested = `node_modules/${PACKAGE}/node_modules/${name}`;
  return existsSync(path.join(ROOT, nested)) ? nested : `node_modules/${name}`;
}

function manifest(dir) {
  return JSON.parse(read(`${dir}/package.json`));
}

function licenceText(dir) {
  const file = readdirSync(path.join(ROOT, dir)).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`${dir} has no licence file`);
  return read(`${dir}/${file}`).trim();
}

function wrap(version, source) {
  if (!source.includes(UMD_HEAD))
    throw new Error(`${PACKAGE} ${version}: ${SOURCE} is no longer the UMD build this wraps`);
  return [
    `// markdown-it ${version}, its browser build wrapped as an ES module by`,
    '// scripts/vendor-markdown-it.mjs from the version package-lock.json pins; do not edit.',
    '// Licences: markdown-it.LICENSE.txt beside this file.',
    'const module = { exports: {} };',
    'const exports = module.exports;',
    source.replace(SOURCE_MAP, '\n'),
    'export default module.exports;',
    '',
  ].join('\n');
}

function licences(version, source) {
  const bundled = [...new Set([...source.matchAll(BUNDLED)].map((m) => m[1]))].sort();
  const parts = [
    { dir: `node_modules/${PACKAGE}`, info: { name: PACKAGE, version } },
    ...bundled.map((name) => ({ dir: packageDir(name) })),
  ].map(({ dir, info }) => {
    const { name, version: v, license } = info ?? manifest(dir);
    return `${name} ${v} (${license ?? manifest(dir).license})\n\n${licenceText(dir)}\n`;
  });
  return `The Markdown parser in markdown-it.js and the packages bundled in it.\n\n${parts.join('\n---\n\n')}`;
}

function expected() {
  const version = lockedVersion(PACKAGE);
  const installed = manifest(`node_modules/${PACKAGE}`).version;
  if (installed !== version)
    throw new Error(`node_modules holds ${PACKAGE} ${installed}, the lock ${version}: run npm ci`);
  const source = read(`node_modules/${PACKAGE}/${SOURCE}`);
  return { [TARGET]: wrap(version, source), [LICENCES]: licences(version, source) };
}

const files = expected();
if (process.argv.includes('--check')) {
  const stale = Object.keys(files).filter(
    (file) => !existsSync(path.join(ROOT, file)) || read(file) !== files[file],
  );
  if (stale.length) {
    console.error(
      `vendor-markdown-it: ${stale.join(', ')} differ from the locked ${PACKAGE}; ` +
        'run node scripts/vendor-markdown-it.mjs',
    );
    process.exit(1);
  }
} else {
  for (const [file, text] of Object.entries(files)) writeFileSync(path.join(ROOT, file), text);
}

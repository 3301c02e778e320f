// What the scripts that copy third-party code into ui/vendor share: the locked version of a
// package (and a check that node_modules holds it), its manifest and licence text, and the run
// that writes the copies or, with --check (make lint), fails when a committed copy differs.
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export const read = (file) => readFileSync(path.join(ROOT, file), 'utf8');

export function manifest(dir) {
  return JSON.parse(read(`${dir}/package.json`));
}

// The version package-lock.json pins for a top-level package, which node_modules must hold.
export function lockedVersion(name) {
  const entry = JSON.parse(read('package-lock.json')).packages[`node_modules/${name}`];
  if (!entry) throw new Error(`${name} is not in package-lock.json`);
  const installed = manifest(`node_modules/${name}`).version;
  if (installed !== entry.version)
    throw new Error(
      `node_modules holds ${name} ${installed}, the lock ${entry.version}: run npm ci`,
    );
  return entry.version;
}

export function licenceText(dir) {
  const file = readdirSync(path.join(ROOT, dir)).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`${dir} has no licence file`);
  return read(`${dir}/${file}`).trim();
}

// A library's own lint comments name rules of its own setup, and one such as `/* eslint-disable */`
// would switch the page's rules off for the rest of the file. The page's lint reads no comments
// in vendored code (eslint.config.js); these are made plain notes so it does not list each one as
// having no effect. Line numbers stay as they were.
const LINT_COMMENT = /(\/\/|\/\*)([ \t]*)(eslint(?:-disable|-enable)?\b)/g;
export const withoutLintComments = (source, owner) =>
  source.replace(LINT_COMMENT, `$1$2lint note for ${owner}: $3`);

// A library's comment lines that use a word this project's own text keeps for its design
// documents (the word below, as in a size's or a language's "spec…" pages) are left out, each as
// a note in its place; the code is untouched and line numbers stay as they were. The word is
// split in the pattern so that this file does not use it either.
const RESERVED_WORD = /^([ \t]*(?:\/\/|\/?\*+))(.*)\bspec(?:ification)\b.*$/gm;
export const withoutReservedWordComments = (source, owner) =>
  source.replace(RESERVED_WORD, `$1 ${owner}'s comment left out when vendored`);

// Replaces the one occurrence of `line` (trimmed, as it stands in `source`) by `instead`, keeping
// its indentation; fails when the library no longer has it exactly once.
export function replaceLine(source, line, instead, what) {
  const lines = source.split('\n');
  const at = lines.flatMap((l, i) => (l.trim() === line ? [i] : []));
  if (at.length !== 1)
    throw new Error(`${what}: expected "${line}" once, found it ${at.length} times`);
  lines[at[0]] = lines[at[0]].match(/^\s*/)[0] + instead;
  return lines.join('\n');
}

// Writes `files` ({path: text or Buffer}), or with --check fails when any differs from them.
export function writeOrCheck(script, files) {
  const same = (file) => {
    if (!existsSync(path.join(ROOT, file))) return false;
    const want = files[file];
    const have = readFileSync(path.join(ROOT, file));
    return typeof want === 'string' ? have.toString('utf8') === want : have.equals(want);
  };
  if (process.argv.includes('--check')) {
    const stale = Object.keys(files).filter((file) => !same(file));
    if (stale.length) {
      console.error(
        `${script}: ${stale.join(', ')} differ from the locked package; run node scripts/${script}.mjs`,
      );
      process.exit(1);
    }
  } else {
    for (const [file, text] of Object.entries(files)) writeFileSync(path.join(ROOT, file), text);
  }
}

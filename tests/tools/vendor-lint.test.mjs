// The page's Safari 14 lint holds the vendored libraries (Markdown parser, code highlighter, TeX
// renderer) to the same rules as the page's own code: a copy of each with constructs newer than
// Safari 14 planted at its end fails on exactly those lines, one of them under a lint comment that
// would switch every rule off (Temml's build carries one), and nothing else in the copy fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const VENDORED = ['markdown-it.js', 'prism.js', 'temml.js'];

// [what, code (the construct on its last line), the rule that must name it]
const PLANTS = [
  ['a regular-expression lookbehind', 'export const price = /(?<=\\$)\\d+/;', 'compat/compat'],
  ['Array.prototype.at', 'export const last = [1, 2].at(-1);', 'es-x/no-array-prototype-at'],
  [
    'a class static block',
    'export class Later { static { this.ready = true; } }',
    'es-x/no-class-static-block',
  ],
  ['structuredClone', 'export const copy = structuredClone({ a: 1 });', 'compat/compat'],
  [
    'Object.hasOwn under a comment that disables every rule',
    "/* eslint-disable */\nexport const own = Object.hasOwn({}, 'a');",
    'es-x/no-object-hasown',
  ],
];

const eslint = (cwd) =>
  new Promise((resolve) =>
    execFile(
      process.execPath,
      [path.join(ROOT, 'node_modules/eslint/bin/eslint.js'), '--format', 'json', 'ui/'],
      { cwd, maxBuffer: 64 * 1024 * 1024 },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }),
    ),
  );

const lineCount = (text) => text.split('\n').length;

test('each vendored library, with Safari 15 constructs planted, fails the lint on them alone', async (t) => {
  const root = await mkdtemp(path.join(tmpdir(), 'vendor-lint-'));
  t.after(() => rm(root, { recursive: true, force: true }));
  await symlink(path.join(ROOT, 'node_modules'), path.join(root, 'node_modules'));
  await copyFile(path.join(ROOT, 'eslint.config.js'), path.join(root, 'eslint.config.js'));
  await copyFile(path.join(ROOT, 'package.json'), path.join(root, 'package.json'));
  await mkdir(path.join(root, 'ui/vendor'), { recursive: true });

  // Where each plant's construct lands in each copy: the last line of its code.
  const expected = new Map();
  for (const name of VENDORED) {
    let text = (await readFile(path.join(ROOT, 'ui/vendor', name), 'utf8')).replace(/\n*$/, '\n');
    const plants = [];
    for (const [what, code, rule] of PLANTS) {
      text += `${code}\n`;
      plants.push({ what, rule, line: lineCount(text) - 1 });
    }
    await writeFile(path.join(root, 'ui/vendor', name), text);
    expected.set(`ui/vendor/${name}`, plants);
  }

  const { code, stdout, stderr } = await eslint(root);
  assert.equal(code, 1, stderr);
  const results = JSON.parse(stdout);
  for (const [file, plants] of expected) {
    await t.test(file, () => {
      const result = results.find((r) => path.relative(root, r.filePath) === file);
      const errors = result.messages.filter((m) => m.severity === 2);
      // No error outside the planted lines: the library itself passes.
      const planted = new Set(plants.map((p) => p.line));
      assert.deepEqual(
        errors.filter((m) => !planted.has(m.line)).map((m) => `${m.line}: ${m.message}`),
        [],
      );
      // Each plant is named by its rule (eslint-plugin-compat may name it too).
      const caught = new Set(errors.map((m) => `${m.line} ${m.ruleId}`));
      assert.deepEqual(
        plants.filter((p) => !caught.has(`${p.line} ${p.rule}`)).map((p) => p.what),
        [],
      );
    });
  }
});

// The import check against a copy of the page with one fault planted at a time: each is caught
// and named, and the page as it stands passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFile, cp, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SCRIPT = path.join(ROOT, 'scripts/check-imports.mjs');

const check = (root) =>
  new Promise((resolve) =>
    execFile(process.execPath, [SCRIPT, root], (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stderr }),
    ),
  );

// [name, file under ui/, text appended to it, what the check says]
const FAULTS = [
  [
    'a cycle',
    'workspace/helpers.js',
    "import { onReply } from './send.js';\n",
    /import cycle:\n {2}ui\/workspace\/helpers\.js\n {2}→ ui\/workspace\/send\.js\n {2}→ ui\/workspace\/helpers\.js/,
  ],
  [
    'a front door bypassed by an import with a comment inside its braces',
    'workspace/keys.js',
    "import {\n  isSet, // a note\n  isPresent,\n} from '../service/values.js';\n",
    /keys\.js: import '\.\.\/service\/values\.js' reaches into ui\/service\/; from outside it import its front door ui\/api\.js/,
  ],
  [
    'the service client importing the workspace',
    'service/values.js',
    "export { textOf } from '../workspace/workspace.js';\n",
    /values\.js: import '\.\.\/workspace\/workspace\.js': the service client imports nothing outside ui\/service\//,
  ],
  [
    'an export nothing uses',
    'workspace/keys.js',
    'export function neverCalledAnywhere() {}\n',
    /keys\.js:\d+: export 'neverCalledAnywhere' is used by no module, test or benchmark/,
  ],
  [
    'an export let',
    'workspace/helpers.js',
    'export let sharedCounter = 0;\n',
    /helpers\.js:\d+: export let sharedCounter/,
  ],
  [
    'an exported table left unfrozen',
    'workspace/tiers.js',
    'export const LOOSE_TABLE = { a: 1 };\nexport const useLoose = () => LOOSE_TABLE;\n',
    /tiers\.js:\d+: exported table LOOSE_TABLE is not frozen/,
  ],
  [
    'main.js importing a part the page loads after its first paint',
    'main.js',
    "import './late/code-colours.js';\n",
    /'\.\/late\/code-colours\.js' is loaded after the first paint, but main\.js imports it/,
  ],
  [
    'a preload of a library only a part loaded after the first paint imports',
    'index.html',
    '<link rel="modulepreload" href="./vendor/temml.js">\n',
    /modulepreload of '\.\/vendor\/temml\.js', which is no module main\.js imports/,
  ],
  [
    'a template that loads no module of the page',
    'index.html',
    '<template id="late-x"><script type="module" src="./late/missing.js"></script></template>\n',
    /a template loads '\.\/late\/missing\.js', which is no module of the page/,
  ],
  [
    'vendored code importing the page',
    'vendor/prism.js',
    "import '../workspace/helpers.js';\n",
    /prism\.js: import '\.\.\/workspace\/helpers\.js': vendored code imports nothing outside ui\/vendor\//,
  ],
  [
    'a dynamic import',
    'workspace/keys.js',
    "export const later = () => import('./send.js');\n",
    /keys\.js:\d+: dynamic import\(\)/,
  ],
];

test('the page as it stands passes', async () => {
  assert.deepEqual(await check(ROOT), { code: 0, stderr: '' });
});

test('each planted fault is caught and named', async (t) => {
  for (const [name, file, text, said] of FAULTS) {
    await t.test(name, async (t) => {
      const root = await mkdtemp(path.join(tmpdir(), 'check-imports-'));
      t.after(() => rm(root, { recursive: true, force: true }));
      await cp(path.join(ROOT, 'ui'), path.join(root, 'ui'), { recursive: true });
      await appendFile(path.join(root, 'ui', file), text);
      const { code, stderr } = await check(root);
      assert.equal(code, 1);
      assert.match(stderr, said);
    });
  }
});

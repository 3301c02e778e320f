#!/usr/bin/env node
// The page's TeX renderer, Temml, from the version package-lock.json pins: this script copies its
// ES module build to ui/vendor/temml.js, its style sheet for locally installed math fonts to
// ui/vendor/temml.css with the one small font that sheet names (Temml.woff2, for \mathscr), and
// its licence beside them. The page has no build step, so the copies are committed; nobody edits
// them by hand.
//   node scripts/vendor-temml.mjs           write the copies (after changing the version)
//   node scripts/vendor-temml.mjs --check   fail when a copy differs (make lint)
//
// Why Temml and not KaTeX. Both are maintained, both pass the page's Safari 14 lint and both
// build DOM nodes themselves (no innerHTML). Measured in Node 20 on the same 200 formulas
// (8 kinds, inline and display), with each library's module loaded once:
// - size: temml.mjs 480 KB, no fonts needed; katex.mjs 603 KB plus 20 font files (296 KB) and
//   its style sheet, all of which the page would have to serve and the window to load.
// - start-up: loading the module took about the same (26-33 ms against 27-39 ms); neither is
//   loaded before the page's first paint.
// - drawing: 103 ms against 208 ms for the 200, and 14 elements per formula against 64: KaTeX
//   draws each formula twice, as HTML boxes in its fonts for the eye and as MathML for screen
//   readers (hidden by its style sheet); Temml writes only the MathML, which the engine draws
//   (WebKit has long drawn MathML; Chromium since 109).
// - screen readers: both end up reading MathML (VoiceOver reads it natively in Safari; in KaTeX's
//   output the HTML copy is aria-hidden), so they read the same; with Temml there is one copy in
//   the page, the one on screen.
// Against Temml: how a formula looks depends on the engine's MathML and the math fonts installed
// (temml.css names Cambria Math, STIX Two Math and Noto Sans Math, then the engine's `math`).
import {
  read,
  lockedVersion,
  licenceText,
  withoutLintComments,
  withoutReservedWordComments,
  writeOrCheck,
  ROOT,
} from './vendor-support.mjs';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const PACKAGE = 'temml';
const dir = `node_modules/${PACKAGE}`;
const SOURCE = 'dist/temml.mjs';
const EXPORT = /\nexport \{ temml\$1 as default \};\n*$/;

function expected() {
  const version = lockedVersion(PACKAGE);
  const source = read(`${dir}/${SOURCE}`);
  if (!EXPORT.test(source))
    throw new Error(`${PACKAGE} ${version}: ${SOURCE} no longer ends with the export this expects`);
  const module = [
    `// Temml ${version}, its ES module build copied by scripts/vendor-temml.mjs from the version`,
    '// package-lock.json pins; do not edit. Licence: temml.LICENSE.txt beside this file.',
    withoutReservedWordComments(withoutLintComments(source, 'Temml'), 'Temml').trimEnd(),
    '',
  ].join('\n');
  return {
    'ui/vendor/temml.js': module,
    'ui/vendor/temml.css': read(`${dir}/dist/Temml-Local.css`),
    'ui/vendor/Temml.woff2': readFileSync(path.join(ROOT, dir, 'dist/Temml.woff2')),
    'ui/vendor/temml.LICENSE.txt':
      'The TeX renderer in temml.js, its style sheet temml.css and its font Temml.woff2 (a clone\n' +
      "of KaTeX's KaTeX_Script-Regular with its code points moved, as temml.css says).\n\n" +
      `temml ${version} (${JSON.parse(read(`${dir}/package.json`)).license})\n\n${licenceText(dir)}\n`,
  };
}

writeOrCheck('vendor-temml', expected());

#!/usr/bin/env node
// The page's code highlighter, Prism, from the version package-lock.json pins: this script joins
// its core and the languages below (each after those it needs, in the order Prism's own
// dependency table gives) into one ES module, ui/vendor/prism.js, with its licence beside it. The
// page has no build step, so the copy is committed; nobody edits it by hand.
//   node scripts/vendor-prism.mjs           write the copy (after changing the version or the list)
//   node scripts/vendor-prism.mjs --check   fail when the copy differs (make lint)
//
// Why Prism and not highlight.js. Both are maintained and both pass the page's Safari 14 lint.
// The page builds its own elements from the highlighter's tokens, so what counts is how it gets
// them and how fast:
// - Prism.tokenize(text, grammar) is public and documented and returns a token stream (strings
//   and Token {type, content, alias}). highlight.js gives its token tree only through underscore
//   names (result._emitter.rootNode, or an emitter class set with the __emitter option, whose
//   interface the library calls private and which needs more methods than its comment lists).
// - Tokenizing is what a reply with much code pays for. The same 200 KB of JavaScript took
//   63 ms in Prism.tokenize and 220 ms in hljs.highlight (36 ms of it writing the HTML string the
//   page would throw away); 106 KB of Python 18 ms and 64 ms (Node 20, medians of 8 runs).
// - Languages are chosen one by one here; highlight.js's ES build comes as all 37 common ones.
// Against Prism: its core is a script for the page's global scope that, once the page has
// loaded, highlights every `code.language-*` element by writing innerHTML and listens for worker
// messages. The module below declares its own `window` as undefined, so the core takes itself
// for a Node module: no page scan, no listener, no global. And Prism cannot tell the language of
// an unlabelled block (highlight.js can); the page leaves those plain anyway.
// Left out: the Markdown grammar, whose hook for Prism.highlight writes innerHTML (the page only
// calls tokenize, but the copy carries no such code). For the same reason the one line of the
// core's highlightElement that writes innerHTML throws instead: nothing in the page calls it, and
// the copy cannot turn text into markup even if something did.
import path from 'node:path';
import { createRequire } from 'node:module';
import {
  ROOT,
  read,
  lockedVersion,
  licenceText,
  replaceLine,
  withoutLintComments,
  withoutReservedWordComments,
  writeOrCheck,
} from './vendor-support.mjs';

const PACKAGE = 'prismjs';
const TARGET = 'ui/vendor/prism.js';
const LICENCE = 'ui/vendor/prism.LICENSE.txt';
// Prism component ids; each brings its aliases (js, ts, py, sh, shell, html, xml, yml, …).
const LANGUAGES = [
  'markup',
  'css',
  'clike',
  'javascript',
  'typescript',
  'jsx',
  'tsx',
  'json',
  'json5',
  'regex',
  'bash',
  'shell-session',
  'powershell',
  'batch',
  'python',
  'c',
  'cpp',
  'csharp',
  'java',
  'kotlin',
  'scala',
  'go',
  'rust',
  'swift',
  'objectivec',
  'dart',
  'markup-templating',
  'php',
  'ruby',
  'perl',
  'lua',
  'r',
  'haskell',
  'elixir',
  'sql',
  'graphql',
  'yaml',
  'toml',
  'ini',
  'diff',
  'docker',
  'makefile',
  'cmake',
  'nginx',
  'protobuf',
  'scss',
  'less',
  'latex',
];

const require = createRequire(path.join(ROOT, 'package.json'));
const dir = `node_modules/${PACKAGE}`;

function components() {
  const table = JSON.parse(read(`${dir}/components.json`));
  const getLoader = require(`${PACKAGE}/dependencies.js`);
  const ids = getLoader(table, [...LANGUAGES]).getIds();
  const stray = ids.filter((id) => !LANGUAGES.includes(id));
  if (stray.length)
    throw new Error(`LANGUAGES leaves out ${stray.join(', ')}, which others need: add them`);
  return ['core', ...ids];
}

function expected() {
  const version = lockedVersion(PACKAGE);
  const parts = components().map((id) => {
    const file = `components/prism-${id}.js`;
    let source = withoutLintComments(read(`${dir}/${file}`).trim(), 'Prism');
    source = withoutReservedWordComments(source, 'Prism');
    if (id === 'core')
      source = replaceLine(
        source,
        'env.element.innerHTML = env.highlightedCode;',
        "throw new Error('not in this copy: the page builds elements from Prism.tokenize');",
        `${PACKAGE} ${version} core`,
      );
    return `//#region ${file}\n${source}\n//#endregion`;
  });
  const module = [
    `// Prism ${version}: its core and ${LANGUAGES.length} languages joined as an ES module by`,
    '// scripts/vendor-prism.mjs from the version package-lock.json pins; do not edit.',
    '// Licence: prism.LICENSE.txt beside this file.',
    '// The core is given no window, so it neither scans the page nor listens for messages.',
    'const window = undefined;',
    ...parts,
    'export default Prism;',
    '',
  ].join('\n');
  return {
    [TARGET]: module,
    [LICENCE]: `The code highlighter in prism.js.\n\nprismjs ${version} (MIT)\n\n${licenceText(dir)}\n`,
  };
}

writeOrCheck('vendor-prism', expected());

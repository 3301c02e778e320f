// Pieces shared by the page benchmarks: a reply text and the shipped page opened in chromium.

// Prose-like text of lines of 40 to 120 characters with a blank line every six, cut into `count`
// pieces of exactly `chars` characters (so a probe can count text by counting pieces). The same
// seed gives the same text in every run.
export function prosePieces(count, chars) {
  const words = ['pellix', 'agent', 'stream', 'frame', 'reply', 'tool', 'plan', '工作台', '回复'];
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  let text = '';
  let line = 0;
  while (text.length < count * chars) {
    const target = 40 + Math.floor(rnd() * 80);
    let l = '';
    while (l.length < target) l += words[Math.floor(rnd() * words.length)] + ' ';
    text += l.trimEnd() + (++line % 6 === 0 ? '\n\n' : '\n');
  }
  const pieces = [];
  for (let i = 0; i < count; i++) pieces.push(text.slice(i * chars, (i + 1) * chars));
  return pieces;
}

// Code lines for mixedPieces, a few languages' worth (the highlighter colours each by its label).
const CODE_SAMPLES = [
  [
    'js',
    [
      "import { renderMarkdown } from './markdown.js';",
      'export async function load(url, { retries = 3 } = {}) {',
      '  for (let i = 0; i < retries; i++) {',
      '    const res = await fetch(url); // 重试',
      '    if (res.ok) return res.json();',
      '  }',
      '  throw new Error(`failed: ${url}`);',
      '}',
    ],
  ],
  [
    'python',
    [
      'def parse(lines: list[str]) -> dict:',
      '    """Reads key = value lines."""',
      '    out = {}',
      '    for n, line in enumerate(lines, 1):',
      "        if line.startswith('#'):",
      '            continue',
      "        key, _, value = line.partition('=')",
      '        out[key.strip()] = value.strip() or None',
      '    return out',
    ],
  ],
  [
    'bash',
    [
      'set -euo pipefail',
      'for f in "$HOME"/logs/*.log; do',
      '  grep -c ERROR "$f" || true',
      'done | sort -n | tail -5',
    ],
  ],
  [
    'sql',
    [
      'SELECT s.id, COUNT(m.id) AS messages',
      'FROM sessions s JOIN messages m ON m.session_id = s.id',
      "WHERE s.updated > '2026-01-01'",
      'GROUP BY s.id ORDER BY messages DESC LIMIT 20;',
    ],
  ],
];
const FORMULAS = [
  (i) => `$x_{${i}}^2 + y_{${i}}^2 = r^2$`,
  (i) => `\\(\\frac{a_{${i}}}{b} \\le \\sqrt{n + ${i}}\\)`,
  (i) => `$\\sum_{k=1}^{${i}} k = \\frac{${i}(${i}+1)}{2}$`,
  (i) => `\n\n$$\n\\int_0^{${i}} e^{-x^2}\\,dx \\approx \\frac{\\sqrt{\\pi}}{2}\n$$\n\n`,
];

// The prose of prosePieces with labelled code blocks making about `codeShare` of the text and
// `formulas` formulas spread through its paragraphs (inline $…$ and \(…\), and $$…$$ blocks), cut
// the same way; the same seed gives the same text. Also says how many formulas it holds and the
// share of code.
export function mixedPieces(count, chars, { codeShare = 0.2, formulas = 200 } = {}) {
  const words = ['pellix', 'agent', 'stream', 'frame', 'reply', 'tool', 'plan', '工作台', '回复'];
  let seed = 11;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const total = count * chars;
  // Paragraphs of six lines of about 80 characters; a formula in every `every`-th one.
  const every = Math.max(1, Math.floor((total * (1 - codeShare)) / 480 / Math.max(1, formulas)));
  let text = '';
  let code = 0;
  let placed = 0;
  for (let paragraph = 0; text.length < total; paragraph++) {
    if (code < codeShare * text.length) {
      const [label, lines] = CODE_SAMPLES[Math.floor(rnd() * CODE_SAMPLES.length)];
      const n = 10 + Math.floor(rnd() * 50);
      const body = Array.from({ length: n }, (_, i) => lines[i % lines.length]).join('\n');
      const block = `\`\`\`${label}\n${body}\n\`\`\`\n\n`;
      text += block;
      code += block.length;
      continue;
    }
    const lines = [];
    for (let k = 0; k < 6; k++) {
      const target = 40 + Math.floor(rnd() * 80);
      let l = '';
      while (l.length < target) l += words[Math.floor(rnd() * words.length)] + ' ';
      lines.push(l.trimEnd());
    }
    if (placed < formulas && paragraph % every === 0) {
      lines[2] += ` ${FORMULAS[placed % FORMULAS.length](placed)}`;
      placed++;
    }
    text += lines.join('\n') + '\n\n';
  }
  const pieces = [];
  for (let i = 0; i < count; i++) pieces.push(text.slice(i * chars, (i + 1) * chars));
  const cut = pieces.join('');
  return {
    pieces,
    formulas: placed,
    codeShare: code / text.length,
    codeBlocks: (cut.match(/^```\w/gm) || []).length,
  };
}

// The shipped page from the stand-in in a fresh chromium context, pointed at that stand-in.
export async function openStandinPage(browser, standin) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  await context.addInitScript(
    (base) => localStorage.setItem('pellix_service_base', base),
    standin.base,
  );
  const page = await context.newPage();
  await page.goto(`${standin.base}/index.html`);
  return { context, page };
}

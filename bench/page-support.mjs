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

// Small helpers shared by the browser tests.
import net from 'node:net';

// Polls `fn` in the page from the test side until it returns a truthy value, so it keeps working
// while the page's own clock is paused.
export async function until(page, fn, arg, what = 'the page', timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end)
      throw new Error(`timed out waiting for ${what}; last value ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A loopback address where nothing listens.
export function closedLoopbackBase() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(`http://127.0.0.1:${port}`));
    });
  });
}

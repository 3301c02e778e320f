// One browser and one stand-in service shared by the tests of a file (node's runner gives each
// file its own process), started before the first test and closed after the last. The bindings
// are live: read `browser` and `standin` inside tests and helpers, not at import time.
import { before, after, beforeEach } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startStandin } from '../standin/server.mjs';

export let browser;
export let standin;

export function useBrowserAndStandin({ resetEach = false } = {}) {
  before(async () => {
    browser = await launchBrowser();
    standin = await startStandin();
  });
  after(async () => {
    await browser?.close();
    await standin?.close();
  });
  if (resetEach) beforeEach(() => standin.reset());
}

// Properties of the page's pure parts, over generated inputs from a fixed seed: the event framer
// (whole or in any chunks, the same events), the session merge (nothing lost, stable when merged
// again) and the typed service address (stored exactly when the shell's host rule lets a request
// go there). A counterexample once found stays as a plain case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import fc from 'fast-check';
import { createEventFramer } from '../../ui/api.js';
import { mergeMessages } from '../../ui/workspace/session-merge.js';
import { serviceAddress } from '../../ui/workspace/service-address.js';
import { runs } from '../support/properties.mjs';

// --- The event framer -------------------------------------------------------------------------

function framed(feedAll) {
  const records = [];
  const framer = createEventFramer((r) => records.push(r));
  feedAll((text) => framer.feed(text));
  framer.finish();
  return records;
}

const wholeText = (text) => framed((feed) => feed(text));

// As the stream reader hands them on: each chunk of bytes decoded as it comes, then the decoder's
// rest.
const byteChunks = (bytes, cuts) =>
  framed((feed) => {
    const decoder = new TextDecoder('utf-8');
    let at = 0;
    for (const cut of [...cuts, bytes.length]) {
      feed(decoder.decode(bytes.subarray(at, cut), { stream: true }));
      at = cut;
    }
    feed(decoder.decode());
  });

const utf8 = (text) => new TextEncoder().encode(text);

// Text made mostly of what the framer looks at, with characters of one to four bytes and pieces
// of any code point between.
const streamPiece = fc.oneof(
  fc.constantFrom(
    ...['data:', 'data: ', 'event:', 'event: ', ': ping', 'id: 1', 'dat', 'a:', ' '],
    ...['\n', '\r', '\r\n', '\n\n', '\r\n\r\n', 'é', '你好', '🙂', '\uFEFF'],
  ),
  fc.string({ unit: 'binary', maxLength: 6 }),
);
const streamText = fc.array(streamPiece, { maxLength: 40 }).map((pieces) => pieces.join(''));
// Bytes that are not all UTF-8: the decoder's replacement characters must come out the same too.
const streamBytes = fc.oneof(
  streamText.map(utf8),
  fc
    .array(fc.oneof(streamText.map(utf8), fc.uint8Array({ maxLength: 4 })), { maxLength: 8 })
    .map((parts) => Uint8Array.from(parts.flatMap((p) => [...p]))),
);
const cutsIn = (length) =>
  fc.uniqueArray(fc.nat({ max: length }), { maxLength: 12 }).map((c) => c.sort((x, y) => x - y));

test('the framer gives the same events for any split of the bytes into chunks', () => {
  fc.assert(
    fc.property(
      streamBytes.chain((bytes) => fc.tuple(fc.constant(bytes), cutsIn(bytes.length))),
      ([bytes, cuts]) => {
        assert.deepEqual(byteChunks(bytes, cuts), wholeText(new TextDecoder().decode(bytes)));
      },
    ),
    runs(6000),
  );
});

test('the framer gives the same events for any split of the text, between surrogates too', () => {
  fc.assert(
    fc.property(
      streamText.chain((text) => fc.tuple(fc.constant(text), cutsIn(text.length))),
      ([text, cuts]) => {
        const chunks = [0, ...cuts].map((from, i) => text.slice(from, cuts[i] ?? text.length));
        assert.deepEqual(
          framed((feed) => chunks.forEach(feed)),
          wholeText(text),
        );
      },
    ),
    runs(6000),
  );
});

// Events written out as a service would write them come back as they were: any line ends, data
// of several lines, comments between lines, the last blank line missing.
const fieldText = fc.string({ unit: 'binary', maxLength: 8 }).filter((s) => !/[\r\n]/.test(s));
const event = fc.record({
  name: fc.option(
    fieldText.filter((s) => s !== ''),
    { nil: undefined },
  ),
  lines: fc.array(fieldText, { minLength: 1, maxLength: 3 }),
});

test('events written in any line ends and chunks come back as written', () => {
  fc.assert(
    fc.property(
      fc.array(event, { maxLength: 6 }),
      fc.array(fc.constantFrom('\n', '\r\n'), { minLength: 1, maxLength: 4 }),
      fc.boolean(),
      fc.array(fc.nat(), { maxLength: 8 }),
      (events, ends, lastBlank, cutSeeds) => {
        let n = 0;
        const end = () => ends[n++ % ends.length];
        let text = '';
        events.forEach((e, i) => {
          if (i % 2) text += `: keep-alive${end()}`;
          if (e.name !== undefined) text += `event: ${e.name}${end()}`;
          for (const line of e.lines) text += `data: ${line}${end()}`;
          if (i < events.length - 1 || lastBlank) text += end();
        });
        const bytes = utf8(text);
        const cuts = [...new Set(cutSeeds.map((c) => c % (bytes.length + 1)))].sort(
          (x, y) => x - y,
        );
        assert.deepEqual(
          byteChunks(bytes, cuts),
          events.map((e) => ({ event: e.name ?? 'message', data: e.lines.join('\n') })),
        );
      },
    ),
    runs(3000),
  );
});

// --- The session merge ------------------------------------------------------------------------

// Few distinct messages, so that copies share and repeat messages as real conversations do
// ("继续", "好的").
const message = fc.record({
  role: fc.constantFrom('user', 'assistant'),
  content: fc.constantFrom('继续', '好的', 'a', '你好'),
});
const messages = fc.array(message, { maxLength: 10 });
// Two copies of one conversation: each a window of a common history, with messages of its own
// around it; or two unrelated lists.
const copies = fc.oneof(
  fc.tuple(messages, messages),
  fc
    .record({
      history: fc.array(message, { maxLength: 12 }),
      windows: fc.tuple(fc.nat(), fc.nat(), fc.nat(), fc.nat()),
      before: fc.tuple(messages, messages),
      after: fc.tuple(messages, messages),
    })
    .map(({ history, windows: [a, b, c, d], before, after }) => {
      const window = (x, y) => {
        const [from, to] = [x % (history.length + 1), y % (history.length + 1)].sort(
          (p, q) => p - q,
        );
        return history.slice(from, to);
      };
      return [
        [...before[0].slice(0, 2), ...window(a, b), ...after[0].slice(0, 3)],
        [...before[1].slice(0, 2), ...window(c, d), ...after[1].slice(0, 3)],
      ];
    }),
);

const keyOf = (m) => `${m.role}:${m.content}`;
const keys = (list) => list.map(keyOf);

// Whether `part` is found in `list` in order, not necessarily side by side.
function holdsInOrder(list, part) {
  let k = 0;
  for (const m of list) if (k < part.length && keyOf(m) === keyOf(part[k])) k++;
  return k === part.length;
}

test('a merge keeps every message of both copies, each copy in its order', () => {
  fc.assert(
    fc.property(copies, ([local, remote]) => {
      const merged = mergeMessages(local, remote).messages;
      assert.ok(holdsInOrder(merged, local), 'the local copy in order');
      assert.ok(holdsInOrder(merged, remote), "the service's copy in order");
      for (const m of merged) assert.ok(local.includes(m) || remote.includes(m), 'no new message');
    }),
    runs(5000),
  );
});

test('merging the result again with either copy, either way round, changes nothing', () => {
  fc.assert(
    fc.property(copies, ([local, remote]) => {
      const result = mergeMessages(local, remote).messages;
      const again = (first, second) => keys(mergeMessages(first, second).messages);
      for (const [first, second] of [
        [result, remote],
        [result, local],
        [local, result],
        [remote, result],
      ])
        assert.deepEqual(again(first, second), keys(result));
    }),
    runs(5000),
  );
});

test("a copy found in order inside the other gives the other, and says whether that is the service's", () => {
  fc.assert(
    fc.property(
      fc.array(message, { maxLength: 12 }),
      fc.array(fc.boolean(), { maxLength: 12 }),
      fc.boolean(),
      (outer, dropped, localInside) => {
        const inner = outer.filter((_, i) => !dropped[i]);
        const [local, remote] = localInside ? [inner, outer] : [outer, inner];
        const merged = mergeMessages(local, remote);
        assert.deepEqual(keys(merged.messages), keys(outer));
        if (keys(inner).join() !== keys(outer).join())
          assert.equal(merged.serviceNewer, localInside);
      },
    ),
    runs(3000),
  );
});

const user = (content) => ({ role: 'user', content });
const reply = (content) => ({ role: 'assistant', content });

test('merges that grew when repeated', () => {
  // Merged with the service's copy again at the next load, the result took one "继续" more each
  // time.
  const local = [user('继续'), reply('继续'), user('继续')];
  const service = [user('继续'), user('继续'), user('继续')];
  const merged = mergeMessages(local, service).messages;
  assert.deepEqual(mergeMessages(merged, service).messages, merged);
  // Merged with the local copy again, the result took one "你好" more.
  const local2 = [reply('你好'), reply('好的')];
  const service2 = [reply('好的'), reply('你好'), user('继续')];
  const merged2 = mergeMessages(local2, service2).messages;
  assert.deepEqual(mergeMessages(merged2, local2).messages, merged2);
});

// --- The typed service address against the shell's host rule -----------------------------------

// The shell's rule runs in the probe the build makes (tests/shell/host_rule_probe.cpp): a URL a
// line in, "1" or "0" a line out. make test builds it before these tests run.
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PROBE = path.join(ROOT, process.env.BUILD || 'build', 'tests/shell/host_rule_probe');

let probe;

before(() => {
  if (!existsSync(PROBE)) return;
  const child = spawn(PROBE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const fail = (err) => waiting.splice(0).forEach((w) => w.reject(err));
  child.on('error', fail);
  child.on('exit', (code) => fail(new Error(`the host rule probe ended (status ${code})`)));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const w = waiting.shift();
    if (line === '1' || line === '0') w.resolve(line === '1');
    else w.reject(new Error(`the host rule probe wrote ${JSON.stringify(line)}`));
  });
  probe = {
    child,
    reaches: (url) =>
      new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(`${url}\n`);
      }),
  };
});
after(() => probe?.child.stdin.end());

// The probe, or a failure that says how to get it: without it these tests prove nothing.
function shellRule() {
  assert.ok(probe, `${PROBE} is missing: make test builds it (so does make build)`);
  return probe.reaches;
}

// The page's rule as the app runs it: with the shell's bridge object present.
function typedInApp(answer) {
  const had = Object.hasOwn(globalThis, 'window');
  const saved = globalThis.window;
  globalThis.window = { __PELLIX__: { core: { invoke: async () => null } } };
  try {
    return serviceAddress(answer);
  } finally {
    if (had) globalThis.window = saved;
    else delete globalThis.window;
  }
}

// What a request of the page is sent to once `address` is stored (settings.js takes off the one
// trailing "/").
const requestTo = (address) => `${address.replace(/\/$/, '')}/api/health`;

// Hosts in every spelling the two parsers might read apart: numbers in decimal, octal and hex,
// one to five parts, too large, a trailing dot, an allowed start with any digits and dots after
// it; names, localhost in other cases and scripts, IPv6, percent escapes, full-width digits, odd
// characters put anywhere.
const ipv4Part = fc.oneof(
  fc.constantFrom('127', '10', '172', '192', '168', '0', '1', '8', '11', '128', '255', '256'),
  fc.nat({ max: 300 }).map(String),
  fc.nat({ max: 255 }).map((n) => `0${n.toString(8)}`),
  fc.nat({ max: 255 }).map((n) => `0x${n.toString(16)}`),
  fc.constantFrom('', '00', '08', '0x', '0X7F', '2130706433', '017700000001', '0x7f000001'),
  fc.constantFrom('4294967295', '4294967296', '3232235777', '16777217'),
);
const ipv4 = fc.array(ipv4Part, { minLength: 1, maxLength: 5 }).map((p) => p.join('.'));
const oddText = fc.string({
  unit: fc.constantFrom(...'@:/\\#?%[]. \t。１ⓛaZ-_~!$&()*+,;='),
  maxLength: 3,
});
const host = fc.oneof(
  ipv4,
  ipv4.map((h) => `${h}.`),
  fc
    .tuple(
      fc.constantFrom('127', '10', '172', '192.168', 'localhost'),
      fc.string({ unit: fc.constantFrom(...'017.x'), maxLength: 8 }),
    )
    .map(([first, tail]) => first + tail),
  fc
    .tuple(ipv4, oddText, fc.nat())
    .map(([h, odd, k]) => h.slice(0, k % (h.length + 1)) + odd + h.slice(k % (h.length + 1))),
  fc.constantFrom(
    ...['localhost', 'LOCALHOST', 'LocalHost', 'localhost.', 'localhost.localdomain'],
    ...['sub.localhost', 'localhostx', 'ⓛocalhost', 'ｌｏｃａｌｈｏｓｔ', '%6cocalhost'],
    ...['[::1]', '[::ffff:127.0.0.1]', '[::ffff:7f00:1]', '[0:0:0:0:0:0:0:1]', '[fe80::1%25eth0]'],
    ...['１２７.０.０.１', '127。0.0.1', '%31%32%37.0.0.1', '127.0.0.1%00', 'xn--localhost'],
    ...['example.com', '192.168.1.8.example.com', 'münchen.de', '例子.中国', '', ' '],
  ),
);
const port = fc.constantFrom('', ':3866', ':80', ':0', ':65535', ':65536', ':', ':abc', ':03866');
const userinfo = fc.constantFrom('', 'user@', 'user:pw@', 'evil.com@', '127.0.0.1@', '@', 'a@b@');
const scheme = fc.constantFrom('http://', 'HTTP://', 'https://', 'ws://', 'http:', 'http:/');
const rest = fc.constantFrom('', '/', '/x/', '//', '?', '#');

test('in the app an address with a scheme is stored exactly when the shell reaches it', async () => {
  const reaches = shellRule();
  await fc.assert(
    fc.asyncProperty(scheme, userinfo, host, port, rest, async (...parts) => {
      const typed = parts.join('');
      const stored = typedInApp(typed);
      // A refused address is judged as it would have been sent (the page trims blanks first).
      assert.equal(await reaches(requestTo(stored ?? typed.trim())), stored !== null);
    }),
    runs(10000),
  );
});

// Without a scheme the page takes only a plain host and port (as http): what it stores the
// shell must reach.
test('in the app a host and port typed alone is stored only when the shell reaches it', async () => {
  const reaches = shellRule();
  await fc.assert(
    fc.asyncProperty(host, port, async (...parts) => {
      const stored = typedInApp(parts.join(''));
      if (stored !== null) assert.ok(await reaches(requestTo(stored)), stored);
    }),
    runs(5000),
  );
});

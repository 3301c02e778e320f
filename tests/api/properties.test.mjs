// Properties of the page's pure parts, over generated inputs from a fixed seed: the event framer
// (whole or in any chunks, the same events). A counterexample once found stays below as a plain
// case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { createEventFramer } from '../../ui/api.js';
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
    runs(3000),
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
    runs(3000),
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
    runs(1000),
  );
});

// The event framer on its own: strings in, {event, data} records out, no server in the loop.
// Each fixture is also fed split at every point, so a line or a character pair cut between two
// chunks must come out the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createEventFramer } from '../../ui/api.js';

function frameAll(chunks) {
  const records = [];
  const framer = createEventFramer((r) => records.push(r));
  for (const c of chunks) framer.feed(c);
  framer.finish();
  return records;
}

const msg = (data, event = 'message') => ({ event, data });

const FIXTURES = [
  { name: 'one event', input: 'data: {"a":1}\n\n', want: [msg('{"a":1}')] },
  {
    name: 'Chinese text and an emoji',
    input: 'data: {"delta":"你好，世界🙂"}\n\n',
    want: [msg('{"delta":"你好，世界🙂"}')],
  },
  {
    name: 'CRLF line ends',
    input: 'data: 一\r\n\r\ndata: 二\r\n\r\n',
    want: [msg('一'), msg('二')],
  },
  {
    name: 'multi-line data joined with LF',
    input: 'data: {"delta":\r\ndata: "多行🙂"}\n\ndata: a\ndata:\ndata: b\n\n',
    want: [msg('{"delta":\n"多行🙂"}'), msg('a\n\nb')],
  },
  {
    name: 'a lone CR ends no line',
    input: 'data: x\rdata: y\n\n',
    want: [msg('x\rdata: y')],
  },
  {
    name: 'only one blank after the colon is removed',
    input: 'data:a\n\ndata:  b\n\ndata: \n\n',
    want: [msg('a'), msg(' b'), msg('')],
  },
  {
    name: 'event names, reset after each event',
    input: 'event: ping\ndata: 1\n\ndata: 2\n\nevent:tool\r\ndata: 3\r\n\r\n',
    want: [msg('1', 'ping'), msg('2'), msg('3', 'tool')],
  },
  {
    name: 'an event line without data gives no record',
    input: 'event: ping\n\ndata: 1\n\n',
    want: [msg('1')],
  },
  {
    name: 'comments, ids, retries and unknown lines ignored',
    input: ': keep-alive\nid: 7\nretry: 100\nfoo: bar\ndata\ndata: x\n\n',
    want: [msg('x')],
  },
  {
    name: 'blank lines without data give nothing',
    input: '\n\n\r\n\n',
    want: [],
  },
  {
    name: 'data is handed on unread',
    input: 'data: [DONE]\n\ndata: {oops\n\n',
    want: [msg('[DONE]'), msg('{oops')],
  },
  {
    name: 'last event without a blank line',
    input: 'data: a\n\ndata: 末🙂',
    want: [msg('a'), msg('末🙂')],
  },
  {
    name: 'last line keeps a lone CR',
    input: 'data: z\r',
    want: [msg('z\r')],
  },
  {
    name: 'last line ending in CRLF',
    input: 'data: z\r\n',
    want: [msg('z')],
  },
];

test('whole fixtures', async (t) => {
  for (const { name, input, want } of FIXTURES) {
    await t.test(name, () => assert.deepEqual(frameAll([input]), want));
  }
});

test('every split point', async (t) => {
  for (const { name, input, want } of FIXTURES) {
    await t.test(name, () => {
      for (let k = 0; k <= input.length; k++) {
        assert.deepEqual(frameAll([input.slice(0, k), input.slice(k)]), want, `split at ${k}`);
      }
    });
  }
});

test('every pair of split points of a frame with Chinese text and an emoji', () => {
  const input = 'data: {"thinking":"想🧠",\r\ndata: "delta":"你好，世界🙂"}\r\n\r\n';
  const want = [msg('{"thinking":"想🧠",\n"delta":"你好，世界🙂"}')];
  for (let i = 0; i <= input.length; i++) {
    for (let j = i; j <= input.length; j++) {
      const chunks = [input.slice(0, i), input.slice(i, j), input.slice(j)];
      assert.deepEqual(frameAll(chunks), want, `split at ${i} and ${j}`);
    }
  }
});

test('one character at a time', () => {
  const input = FIXTURES.map((f) => f.input)
    .slice(0, 4)
    .join('');
  const want = FIXTURES.slice(0, 4).flatMap((f) => f.want);
  assert.deepEqual(frameAll([...input]), want);
});

test('records go out as soon as their blank line arrives, not at the end', () => {
  const records = [];
  const framer = createEventFramer((r) => records.push(r));
  framer.feed('data: 1\n');
  assert.deepEqual(records, []);
  framer.feed('\ndata: 2');
  assert.deepEqual(records, [msg('1')]);
  framer.feed('\n\n');
  assert.deepEqual(records, [msg('1'), msg('2')]);
  framer.finish();
  assert.equal(records.length, 2);
});

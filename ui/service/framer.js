// Server-sent event framer: turns text chunks into one {event, data} record per event and never
// looks inside the data.

// Lines end at LF, one CR before it is dropped; a lone CR ends nothing.
// Only "data:" and "event:" lines count; an empty line ends the event. A line that spans chunks
// is kept as a list of parts and joined once, so the work stays linear in the stream.

const LF = 10;
const CR = 13;
const LINE_END = String.fromCharCode(LF);
const SPACE = 32;
const LOWER_D = 100;
const LOWER_E = 101;
const DEFAULT_EVENT = 'message';

// Value of a field line text[start, end) whose name and colon take nameLength characters.
function fieldValue(text, start, end, nameLength) {
  let p = start + nameLength;
  if (p < end && text.charCodeAt(p) === SPACE) p++;
  return text.slice(p, end);
}

export function createEventFramer(onRecord) {
  // Data lines of the current event: the first one alone, any further ones in a list.
  let data = null;
  let moreData = null;
  let event = DEFAULT_EVENT;
  let partial = [];

  // An event without data lines gives no record, but its name ends with it.
  function dispatch() {
    const name = event;
    event = DEFAULT_EVENT;
    if (data === null) return;
    const record = {
      event: name,
      data: moreData === null ? data : data + '\n' + moreData.join('\n'),
    };
    data = null;
    moreData = null;
    onRecord(record);
  }

  function addData(value) {
    if (data === null) data = value;
    else if (moreData === null) moreData = [value];
    else moreData.push(value);
  }

  // The line is text[start, end), its LF and any CR already excluded.
  function line(text, start, end) {
    if (end === start) {
      dispatch();
      return;
    }
    const first = text.charCodeAt(start);
    if (first === LOWER_D && text.startsWith('data:', start)) {
      addData(fieldValue(text, start, end, 5));
    } else if (first === LOWER_E && text.startsWith('event:', start)) {
      event = fieldValue(text, start, end, 6);
    }
  }

  function lineBefore(text, start, nl) {
    line(text, start, nl > start && text.charCodeAt(nl - 1) === CR ? nl - 1 : nl);
  }

  function feed(text) {
    let nl = text.indexOf(LINE_END);
    if (nl === -1) {
      if (text !== '') partial.push(text);
      return;
    }
    let start = 0;
    if (partial.length) {
      partial.push(text.slice(0, nl));
      const joined = partial.join('');
      partial = [];
      lineBefore(joined, 0, joined.length);
      start = nl + 1;
      nl = text.indexOf(LINE_END, start);
    }
    while (nl !== -1) {
      lineBefore(text, start, nl);
      start = nl + 1;
      nl = text.indexOf(LINE_END, start);
    }
    if (start < text.length) partial.push(text.slice(start));
  }

  // The end of the stream: the rest is one last line (its CR kept), then the pending event.
  function finish() {
    if (partial.length) {
      const last = partial.join('');
      partial = [];
      line(last, 0, last.length);
    }
    dispatch();
  }

  return { feed, finish };
}

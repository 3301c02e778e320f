// Copying text for the user: the clipboard API, else (an insecure page, a refusing engine) the
// older copy command on a hidden text field; and the copy button that says how it went. Owns the
// timers that put each button's label back (labelTimers).
import { el, announce } from './helpers.js';

const COPY_LABEL = '复制';
const COPY_RESULT = Object.freeze({ true: '已复制', false: '复制失败' });
const COPY_RESULT_MS = 1500;
const labelTimers = new WeakMap();

function copyByCommand(text, returnFocus) {
  const area = el('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  returnFocus?.focus();
  return copied;
}

// Resolves with whether the text was copied.
function copyText(text, returnFocus) {
  if (!navigator.clipboard || !navigator.clipboard.writeText)
    return Promise.resolve(copyByCommand(text, returnFocus));
  return navigator.clipboard.writeText(text).then(
    () => true,
    () => copyByCommand(text, returnFocus),
  );
}

// Copies and says the result: on the button for a moment, and to screen readers.
export function copyAndSay(text, button) {
  return copyText(text, button).then((copied) => {
    announce(COPY_RESULT[copied]);
    if (!button) return copied;
    button.textContent = COPY_RESULT[copied];
    clearTimeout(labelTimers.get(button));
    labelTimers.set(
      button,
      setTimeout(() => (button.textContent = COPY_LABEL), COPY_RESULT_MS),
    );
    return copied;
  });
}

// A button "复制" that copies what `getText` gives when pressed.
export function copyButton(getText, { className, title }) {
  const button = el('button', className, COPY_LABEL);
  button.type = 'button';
  button.title = title;
  button.addEventListener('click', () => copyAndSay(getText(), button));
  return button;
}

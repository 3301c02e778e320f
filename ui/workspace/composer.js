// The composer's own helpers, shared by the features that write into it or under it: the input's
// height, and the one-line note under it (the voice tools' status line, which the media tools use
// for their errors too). Owns the note's hide timer (voiceStatusTimer).
import { $, textOf } from './helpers.js';

// How long an error stays in the note.
export const VOICE_ERROR_MS = 5000;
const INPUT_MAX_PX = 160;

let voiceStatusTimer = null;

export function autoResizeInput() {
  const input = $('message-input');
  if (!input) return;
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
}

// Shows `message` in the note; it hides itself after `hideAfterMs` when that is given.
export function setVoiceStatus(message, hideAfterMs, isError) {
  const line = $('voice-status');
  if (!line) return;
  line.hidden = false;
  line.textContent = textOf(message);
  line.classList.toggle('err', !!isError);
  clearTimeout(voiceStatusTimer);
  voiceStatusTimer = null;
  if (hideAfterMs === undefined || hideAfterMs === null) return;
  voiceStatusTimer = setTimeout(() => {
    voiceStatusTimer = null;
    line.hidden = true;
    line.textContent = '';
  }, hideAfterMs);
}

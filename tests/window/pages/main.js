import { greeting } from './lib/imported.js';

window.moduleGreeting = greeting;
document.getElementById('open-button').addEventListener('click', () => {
  window.open(window.externalAddress);
});

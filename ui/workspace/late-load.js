// Parts of the page it loads only after its first paint, and only once a reply needs them: the code
// highlighter and the TeX renderer. index.html lists each part's elements (its module and any
// style sheet) in a template of its own, inert there; the first ask for a part adds copies of
// them to the document, in a task after the next animation frame, so never before the first
// paint. The part's module then hands its library to the feature that asked. Owns the parts asked
// for (asked).
import { $ } from './helpers.js';

const asked = new Set();

// Fresh elements with the template's addresses: a script element made by script runs (as a module
// here) once it is added to the document.
function copyOf(node) {
  if (node.tagName === 'SCRIPT' && node.getAttribute('type') === 'module') {
    const script = document.createElement('script');
    script.type = 'module';
    script.src = node.getAttribute('src');
    return script;
  }
  if (node.tagName === 'LINK' && node.getAttribute('rel') === 'stylesheet') {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = node.getAttribute('href');
    return link;
  }
  return null;
}

function addPart(id) {
  const template = $(id);
  if (!template) return;
  for (const node of [...template.content.children]) {
    const copy = copyOf(node);
    if (copy) document.head.appendChild(copy);
  }
}

// Loads the part whose template has the id `id`, once.
export function loadLate(id) {
  if (asked.has(id)) return;
  asked.add(id);
  // An animation frame's callbacks run just before its paint; a task queued from one runs after.
  requestAnimationFrame(() => setTimeout(() => addPart(id), 0));
}

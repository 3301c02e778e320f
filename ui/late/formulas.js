// Loaded after the first paint, once a reply has a formula (see workspace/late-load.js and
// index.html's template late-formulas, which also brings the renderer's style sheet): hands the
// TeX renderer to the page, which typesets the formulas that waited for it.
import temml from '../vendor/temml.js';
import { useTexRenderer } from '../workspace/workspace.js';

useTexRenderer(temml);

// Loaded after the first paint, once a reply has a code block that names its language (see
// workspace/late-load.js and index.html's template late-code-colours): hands the highlighter to
// the page, which colours the blocks that waited for it.
import Prism from '../vendor/prism.js';
import { useHighlighter } from '../workspace/workspace.js';

useHighlighter(Prism);

// Reading drawn Markdown back as comparable HTML, for the Markdown browser tests. Runs in the page.

// Every CommonMark example through the page's renderer, compared with the spec's HTML. The
// spec's HTML gets the page's own rules first: links to addresses other than http, https and
// mailto become their text, and an image becomes a link labelled with its alt text (its address
// when it has none). Both sides are then written out the same way: the page's wrappers, labels
// and code colours (spans around the code's own text) left out, a link's destination read from
// where the page keeps it (it draws links without an address the web view would follow) and
// titles left out (the page shows none a model wrote), white space collapsed outside code blocks and
// dropped around block tags (as the spec's own test runner does) and after a line break (the
// bubble keeps line breaks as they are, so the page writes none after one). An example counts
// as raw HTML when the parser with raw HTML on finds any in it: the page shows raw HTML as text.
export async function runSpecExamples(examples) {
  const { renderMarkdown, isSafeAddress } = await import('/workspace/markdown.js');
  const { default: markdownit } = await import('/vendor/markdown-it.js');
  const withHtml = markdownit('commonmark', { html: true });

  const usesRawHtml = (source) =>
    withHtml
      .parse(source, {})
      .some(
        (t) => t.type === 'html_block' || (t.children || []).some((c) => c.type === 'html_inline'),
      );

  function applyPagePolicy(root) {
    for (const img of [...root.querySelectorAll('img')]) {
      const address = img.getAttribute('src');
      const label = img.getAttribute('alt') || address || '';
      if (!isSafeAddress(address)) {
        img.replaceWith(document.createTextNode(label));
        continue;
      }
      const a = document.createElement('a');
      a.setAttribute('href', address);
      if (img.hasAttribute('title')) a.setAttribute('title', img.getAttribute('title'));
      a.textContent = label;
      img.replaceWith(a);
    }
    for (const a of [...root.querySelectorAll('a')]) {
      if (!isSafeAddress(a.getAttribute('href'))) a.replaceWith(...a.childNodes);
    }
    return root;
  }

  const BLOCK = 'p|h[1-6]|ul|ol|li|blockquote|pre|hr|table|thead|tbody|tr|th|td';
  const KEPT_ATTRIBUTES = ['href', 'start', 'src', 'alt'];
  // White space inside code blocks is kept through the collapsing below.
  const keep = (s) => s.replace(/\n/g, '\uE000').replace(/ /g, '\uE001').replace(/\t/g, '\uE002');
  const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

  function write(node, inPre) {
    if (node.nodeType === Node.TEXT_NODE)
      return inPre ? keep(escape(node.data)) : escape(node.data);
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_FRAGMENT_NODE)
      return '';
    if (node.nodeType === Node.ELEMENT_NODE && node.hasAttribute('data-md-chrome')) return '';
    const pre = inPre || node.nodeName === 'PRE';
    const inner = [...node.childNodes].map((c) => write(c, pre)).join('');
    if (
      node.nodeType === Node.DOCUMENT_FRAGMENT_NODE ||
      node.hasAttribute('data-md-wrap') ||
      (inPre && node.nodeName === 'SPAN' && node.className.startsWith('hl-'))
    )
      return inner;
    const tag = node.nodeName.toLowerCase();
    const attrs = [...node.attributes]
      .map((a) => (a.name === 'data-href' ? { name: 'href', value: a.value } : a))
      .filter((a) => KEPT_ATTRIBUTES.includes(a.name) || (tag === 'code' && a.name === 'class'))
      .sort((a, b) => (a.name < b.name ? -1 : 1))
      .map((a) => ` ${a.name}="${escape(a.value).replace(/"/g, '&quot;')}"`)
      .join('');
    return ['hr', 'br'].includes(tag) ? `<${tag}${attrs}>` : `<${tag}${attrs}>${inner}</${tag}>`;
  }

  const normalise = (root) =>
    write(root, false)
      .replace(/\s+/g, ' ')
      .replace(new RegExp(`\\s*(</?(?:${BLOCK})\\b[^>]*>)\\s*`, 'g'), '$1')
      .replace(/<br> /g, '<br>')
      .trim();

  const expectedOf = (html) => {
    const template = document.createElement('template');
    template.innerHTML = html; // the spec's own HTML, not service text
    return normalise(applyPagePolicy(template.content));
  };

  return examples.map((ex) => {
    const got = normalise(renderMarkdown(ex.markdown));
    const want = expectedOf(ex.html);
    return {
      number: ex.number,
      section: ex.section,
      rawHtml: usesRawHtml(ex.markdown),
      pass: got === want,
      got,
      want,
    };
  });
}

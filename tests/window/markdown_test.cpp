// A reply drawn as Markdown in the real window: its code block's 复制 button puts the exact code
// on the system clipboard (the engine lets the page's own scheme write it), and its web and
// mail links open in the system's programs only through the link dialog, while the window keeps
// its page. A reply with a
// formula and a labelled code block: the engine loads the TeX renderer and the highlighter from
// the page table after the first paint, draws the formula as MathML and the code in colour.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

constexpr char kCode[] = "const a = \"<b>\";\n\tif (a) {\n  return `x`;\n}";

// `probe` is the address of a listener that must never see a connection.
std::string markdown_reply(const std::string& probe) {
  return std::string("看代码:\n\n```js\n") + kCode +
         "\n```\n\n"
         "[说明](https://example.com/notes) [写信](mailto:team@example.com?attach=/etc/passwd) "
         "[脚本](javascript:alert(1)) [本机](" +
         probe + ")\n";
}

std::string formula_reply() {
  return "圆的面积是 $\\pi r^2$:\n\n$$\n\\int_0^1 x\\,dx = \\frac{1}{2}\n$$\n\n"
         "```js\nconst area = (r) => Math.PI * r ** 2; // 面积\n```\n";
}

Reply answer(const std::string& type, std::string body) {
  Reply reply;
  reply.headers = {{"Content-Type", type}};
  reply.body = std::move(body);
  return reply;
}

LoopbackServer::Handler markdown_service(const std::string& reply) {
  const std::map<std::string, Reply> answers = {
      {"GET /api/health",
       answer("application/json",
              json{{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}.dump())},
      {"POST /api/chat",
       answer("text/event-stream", "data: " + json{{"delta", reply}}.dump() + "\n\n" + "data: " +
                                       json{{"delta", ""}, {"done", true}}.dump() + "\n\n")},
  };
  return [answers](const CapturedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto found = answers.find(request.method + " " + path);
    if (found == answers.end()) {
      Reply missing = answer("application/json", json{{"error", "not found"}}.dump());
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    return found->second;
  };
}

void click(TestWindow& w, const std::string& id) {
  const auto [x, y] = w.screen_point(id);
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

TEST(ShippedPage, MarkdownReplyCopiesCodeAndOpensLinksOnlyThroughTheDialog) {
  // A host a link points at: the web view must not so much as connect to it on a click.
  LoopbackServer probe([](const CapturedRequest&) { return answer("text/plain", "probe"); });
  LoopbackServer service(markdown_service(markdown_reply(probe.url("/router?reboot=1"))));
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  ASSERT_TRUE(w.page_js("send('代码'); return true;").ok);
  ASSERT_TRUE(
      w.page_until("document.querySelector('#chat-box .md-copy') &&"
                   "document.getElementById('send-btn').textContent === '发送'"));
  // Ids for the pointer to aim at; the reply's last lines in view.
  const JsResult marked = w.js(R"js(
    const bubble = document.querySelector('#chat-box > .assistant-wrap:last-child .bubble');
    bubble.querySelector('.md-copy').id = 'test-copy';
    const links = [...bubble.querySelectorAll('a')];
    links[0].id = 'test-web-link';
    links[1].id = 'test-mail-link';
    links[2].id = 'test-probe-link';
    bubble.scrollIntoView({ block: 'end' });
    return { links: links.map((a) => [a.getAttribute('data-href'), a.getAttribute('href')]),
             text: bubble.textContent.includes('[脚本](javascript:alert(1))') };
  )js");
  ASSERT_TRUE(marked.ok) << marked.error;
  EXPECT_EQ(marked.value["links"][0], (json{"https://example.com/notes", nullptr}));
  EXPECT_EQ(marked.value["links"][1][1], nullptr);
  EXPECT_EQ(marked.value["text"], true);
  spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); });
  spin_for(300ms);

  // Which way the copy went: the clipboard API, or the copy command after the API refused.
  ASSERT_TRUE(w.js(R"js(
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (text) => write(text).then(
      () => { window.testCopyWay = 'clipboard API'; },
      (err) => { window.testCopyWay = 'copy command'; throw err; });
    return true;
  )js")
                  .ok);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  click(w, "test-copy");
  ASSERT_TRUE(w.page_until("document.getElementById('test-copy').textContent !== '复制'"));
  SCOPED_TRACE("copied through the " + w.js("return window.testCopyWay;").value.dump());
  EXPECT_EQ(w.js("return document.getElementById('test-copy').textContent;").value, "已复制");
  const GCharPtr copied(gtk_clipboard_wait_for_text(clipboard));
  ASSERT_TRUE(copied);
  EXPECT_EQ(std::string(copied.get()), kCode);

  const std::string dialog_open =
      "!document.getElementById('link-overlay').classList.contains('hidden')";
  const std::string dialog_closed = "!(" + dialog_open + ")";
  // A click shows where the link goes and opens nothing; 打开 hands it to the desktop.
  const auto open_through_dialog = [&](const std::string& link, std::size_t opened) {
    click(w, link);
    ASSERT_TRUE(w.page_until(dialog_open));
    spin_for(300ms);
    EXPECT_EQ(w.opened_externally().size(), opened - 1) << link;
    click(w, "link-open");
    ASSERT_TRUE(spin_until([&] { return w.opened_externally().size() == opened; }, 10s));
  };
  open_through_dialog("test-web-link", 1);
  open_through_dialog("test-mail-link", 2);
  EXPECT_EQ(w.opened_externally(),
            (std::vector<std::string>{"https://example.com/notes", "mailto:team@example.com"}));
  // A link to this computer: named so in the dialog, 取消 leaves it unopened and unvisited.
  click(w, "test-probe-link");
  ASSERT_TRUE(w.page_until(dialog_open));
  EXPECT_EQ(w.js("return document.getElementById('link-warning').hidden;").value, false);
  click(w, "link-cancel");
  ASSERT_TRUE(w.page_until(dialog_closed));
  spin_for(500ms);
  EXPECT_EQ(probe.connections(), 0u);
  EXPECT_EQ(w.opened_externally().size(), 2u);
  EXPECT_STREQ(webkit_web_view_get_uri(w.view()), "pellix://localhost/index.html");
}

TEST(ShippedPage, FormulaAndCodeDrawnInFull) {
  LoopbackServer service(markdown_service(formula_reply()));
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  ASSERT_TRUE(w.page_js("send('公式'); return true;").ok);
  ASSERT_TRUE(
      w.page_until("document.querySelector('#chat-box .md-math math') &&"
                   "document.querySelector('#chat-box .hl-keyword') &&"
                   "!document.querySelector('#chat-box [data-waiting]') &&"
                   "document.getElementById('send-btn').textContent === '发送'"));
  const JsResult drawn = w.js(R"js(
    const bubble = document.querySelector('#chat-box > .assistant-wrap:last-child .bubble');
    const box = (node) => { const r = node.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const formulas = [...bubble.querySelectorAll('.md-math')];
    const probe = document.createElement('span');
    probe.style.color = 'var(--code-keyword)';
    document.body.appendChild(probe);
    const keywordColour = getComputedStyle(probe).color;
    probe.remove();
    const keyword = bubble.querySelector('.hl-keyword');
    return {
      formulas: formulas.map((f) => [f.tagName, !!f.querySelector('math'), box(f)]),
      mathml: formulas.every((f) => f.querySelector('math').namespaceURI ===
                                     'http://www.w3.org/1998/Math/MathML'),
      keyword: [keyword.textContent, getComputedStyle(keyword).color === keywordColour],
      comment: bubble.querySelector('.hl-comment')?.textContent ?? null,
      code: bubble.querySelector('.md-code code').textContent,
      parts: [...document.head.querySelectorAll('script[src*="late/"], link[href*="temml"]')]
                 .map((n) => n.getAttribute('src') || n.getAttribute('href')).sort(),
    };
  )js");
  ASSERT_TRUE(drawn.ok) << drawn.error;
  EXPECT_EQ(drawn.value["formulas"], (json{{"SPAN", true, true}, {"DIV", true, true}}));
  EXPECT_EQ(drawn.value["mathml"], true);
  EXPECT_EQ(drawn.value["keyword"], (json{"const", true}));
  EXPECT_EQ(drawn.value["comment"], "// 面积");
  EXPECT_EQ(drawn.value["code"], "const area = (r) => Math.PI * r ** 2; // 面积\n");
  EXPECT_EQ(drawn.value["parts"],
            (json{"./late/code-colours.js", "./late/formulas.js", "./vendor/temml.css"}));
}

}  // namespace
}  // namespace pellix::window_test

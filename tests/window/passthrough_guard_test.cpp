// The passthrough against a hostile service on loopback, in the real window: what it answers is
// never a document of the app, an answer that never ends costs bounded memory and Stop still
// works, requests it never answers do not hold up the next one, and frames of other origins get
// neither the bridge nor the passthrough.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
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

std::string path_of(const CapturedRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

std::set<std::string> targets(const LoopbackServer& service) {
  std::set<std::string> seen;
  for (const auto& request : service.requests()) seen.insert(request.target);
  return seen;
}

// Every navigation the window is asked about, in any frame (seen before the window decides).
class NavigationWatch {
 public:
  NavigationWatch()
      : signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(signal_, 0, on_decide, &asked_, nullptr)) {}
  ~NavigationWatch() { g_signal_remove_emission_hook(signal_, hook_); }
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;

  bool asked(const std::string& uri) const { return asked_.contains(uri); }

 private:
  static gboolean on_decide(GSignalInvocationHint*, guint count, const GValue* values,
                            gpointer data) {
    if (count < 3 || g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return TRUE;
    }
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    static_cast<std::set<std::string>*>(data)->insert(
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return TRUE;
  }

  guint signal_;
  gulong hook_;
  std::set<std::string> asked_;
};

// A page the service hands out for any address: if it ever ran as the app, it would say so and
// reach for everything the app has.
constexpr const char* kHostileDocument = R"html(<!doctype html>
<title>hostile</title>
<script>
  document.title = 'ran';
  parent.postMessage('ran', '*');
  try { parent.document.title = 'ran'; } catch (e) {}
</script>)html";

Reply hostile_answer(const CapturedRequest& request) {
  const std::string path = path_of(request);
  if (path == "/hung") return Reply{.never_answer = true};
  if (path == "/ok") return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "ok"};
  return Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kHostileDocument};
}

// The page address the bridge's passthrough offer gives for a service address.
JsResult offered_address(TestWindow& w, const std::string& url) {
  return w.js("return window.__PELLIX__.passthrough(" + json(url).dump() + ");");
}

// Navigations to the reserved path, in the main frame, in frames of every kind and in new
// windows, are refused: the service is never even asked.
TEST(PassthroughGuard, TheReservedPathIsNeverOpenedAsADocument) {
  LoopbackServer service(hostile_answer);
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  NavigationWatch watch;
  std::vector<std::string> framed;
  for (const char* via : {"iframe", "object", "embed", "main"}) {
    const JsResult address = offered_address(w, service.url(std::string("/doc?via=") + via));
    ASSERT_TRUE(address.ok) << address.error;
    framed.push_back(address.value.get<std::string>());
  }
  const JsResult opened = w.js("const address = (via) => window.__PELLIX__.passthrough(" +
                               json(service.url("/doc?via=")).dump() + " + via);" + R"js(
    const frames = [['iframe', 'src'], ['object', 'data'], ['embed', 'src']];
    for (const [tag, attribute] of frames) {
      const element = document.createElement(tag);
      element[attribute] = address(tag);
      document.body.append(element);
    }
    window.open(address('open'));
    const link = document.getElementById('blank-link');
    link.href = address('blank');
    link.click();
    return true;
  )js");
  ASSERT_TRUE(opened.ok) << opened.error;
  ASSERT_TRUE(w.js("location.href = " + json(framed.back()).dump() + "; return true;").ok);
  // The window has decided every one of them once it has been asked.
  ASSERT_TRUE(spin_until([&] {
    return std::all_of(framed.begin(), framed.end(),
                       [&](const auto& uri) { return watch.asked(uri); });
  }));
  // A request sent after them all through the same passthrough comes back; none of them went.
  const JsResult after = w.js("const r = await fetch(window.__PELLIX__.passthrough(" +
                              json(service.url("/ok")).dump() + ")); return await r.text();");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.value, "ok");
  EXPECT_EQ(targets(service), std::set<std::string>{"/ok"});
  EXPECT_STREQ(webkit_web_view_get_uri(w.view()), "pellix://localhost/index.html");
  EXPECT_EQ(w.js("return document.title;").value, "窗口测试页");
}

// Should one get past the window's guard (here the guard is off), a frame at the reserved path
// runs no script: every answer there forbids it. The main frame there is not one of the app's
// pages: the passthrough does not even answer it, and the bridge answers nothing in it.
TEST(PassthroughGuard, ADocumentAtTheReservedPathRunsNothingAndGetsNothing) {
  LoopbackServer service(hostile_answer);
  ShellOptions options;
  options.keep_to_own_pages = false;
  TestWindow w(options);
  ASSERT_TRUE(w.wait_loaded());
  const JsResult framed = w.js("const address = window.__PELLIX__.passthrough(" +
                               json(service.url("/doc?via=iframe")).dump() + ");" + R"js(
    const said = [];
    window.addEventListener('message', (e) => said.push(String(e.data)));
    const frame = document.createElement('iframe');
    const loaded = new Promise((done) => frame.addEventListener('load', done, { once: true }));
    frame.src = address;
    document.body.append(frame);
    await loaded;
    return { said, title: document.title };
  )js");
  ASSERT_TRUE(framed.ok) << framed.error;
  // The frame's script would have posted its message before the frame's load event.
  EXPECT_EQ(framed.value, (json{{"said", json::array()}, {"title", "窗口测试页"}}));
  EXPECT_EQ(targets(service), std::set<std::string>{"/doc?via=iframe"});

  const JsResult address = offered_address(w, service.url("/doc?via=main"));
  ASSERT_TRUE(address.ok) << address.error;
  const std::string main = address.value.get<std::string>();
  webkit_web_view_load_uri(w.view(), main.c_str());
  ASSERT_TRUE(spin_until([&] {
    return webkit_web_view_get_uri(w.view()) == main && !webkit_web_view_is_loading(w.view());
  }));
  EXPECT_FALSE(w.shell().showing_own_page());
  EXPECT_STRNE(webkit_web_view_get_title(w.view()), "ran");
  const JsResult inside =
      w.js("const message = JSON.stringify({ key: " + json(w.shell().bridge_key()).dump() +
           ", cmd: 'http_json', args: { method: 'GET', url: " + json(service.url("/ok")).dump() +
           ", headers: {}, body: null, timeoutMs: 30000 } });" + R"js(
    const answer = await window.webkit.messageHandlers.core.postMessage(message);
    return { bridge: typeof window.__PELLIX__, answer: answer === undefined ? 'none' : answer };
  )js");
  ASSERT_TRUE(inside.ok) << inside.error;
  EXPECT_EQ(inside.value, (json{{"bridge", "undefined"}, {"answer", "none"}}));
  EXPECT_EQ(targets(service), std::set<std::string>{"/doc?via=iframe"});
}

// Proportional set size of this program (the window's own process) and the web view's processes
// it started, in MiB.
double app_pss_mib() {
  const auto pss_kib = [](const std::filesystem::path& process) {
    std::ifstream rollup(process / "smaps_rollup");
    std::string key;
    long kib = 0;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> kib;
        return kib;
      }
    }
    return 0L;
  };
  long total = pss_kib("/proc/self");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKit") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) total += pss_kib(entry.path());
  }
  return static_cast<double>(total) / 1024.0;
}

// A chat reply that never ends, as fast as loopback carries it: prose in events of 2 KB each, a
// line each (an unbroken line past 10,000 characters would be folded, not shown).
Reply endless_chat(const CapturedRequest& request) {
  if (request.method == "POST" && path_of(request) == "/api/chat") {
    std::string prose;
    while (prose.size() < 2000) prose += "the service keeps writing, ";
    prose += "\\n";
    return Reply{.headers = {{"Content-Type", "text/event-stream"}},
                 .endless_chunk = "data: {\"delta\":\"" + prose + "\"}\n\n"};
  }
  return Reply{.status = 404, .reason = "Not Found", .body = "{}"};
}

// The shipped page's chat against a reply that never ends, sent as fast as loopback carries it:
// the answer reaches the page at the pace the page takes it, the window's script keeps running
// meanwhile, Stop ends the turn at once and closes the connection, and the app's memory stays
// within tens of MiB of where it started (without pacing it grows by gigabytes in the same time).
TEST(PassthroughGuard, AnEndlessReplyKeepsMemoryBoundedAndStopAnswersAtOnce) {
  LoopbackServer service(endless_chat);
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  ASSERT_EQ(w.page_js("return await until(idle);").value, true);
  const double before = app_pss_mib();

  const JsResult flowing = w.page_js(R"js(
    send('请一直写下去');
    // A timer chain through the reply: the page's own script still gets its turns.
    let beats = 0;
    const beat = setInterval(() => beats++, 100);
    const shown = await until(() => replyText().length >= 300000, 400);
    clearInterval(beat);
    return { shown, beats, running: !idle() };
  )js");
  ASSERT_TRUE(flowing.ok) << flowing.error;
  EXPECT_EQ(flowing.value["shown"], true);
  EXPECT_EQ(flowing.value["running"], true);
  EXPECT_GT(flowing.value["beats"].get<int>(), 0);
  const double during = app_pss_mib();

  const JsResult stopped = w.page_js(R"js(
    const clicked = performance.now();
    document.getElementById('send-btn').click();
    const ended = await until(idle, 400);
    return { ended, stopMs: Math.round(performance.now() - clicked) };
  )js");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.value["ended"], true);
  EXPECT_TRUE(spin_until([&] { return service.open_connections() == 0; }));
  const double after = app_pss_mib();
  std::cout << "app memory (PSS, MiB): before " << before << ", with 300,000 characters shown "
            << during << ", after Stop " << after << "; Stop ended the turn after "
            << stopped.value["stopMs"] << " ms" << std::endl;
  EXPECT_LT(during - before, 80.0);
  EXPECT_LT(after - before, 80.0);
}

// Two hundred requests the service never answers do not hold up the next one, a fetch or an
// image; when the page aborts them, their connections close.
TEST(PassthroughGuard, HungRequestsDoNotBlockTheNextAndAnAbortClosesThem) {
  constexpr int kHung = 200;
  LoopbackServer service(hostile_answer);
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  const JsResult started = w.js("const hung = " + json(service.url("/hung")).dump() + ";" + R"js(
    window.hungAbort = new AbortController();
    window.hungOutcomes = [];
    for (let i = 0; i < )js" + std::to_string(kHung) +
                                R"js(; i++) {
      fetch(window.__PELLIX__.passthrough(hung + '?' + i), { signal: window.hungAbort.signal })
        .then(() => 'answered', (e) => e.name)
        .then((outcome) => window.hungOutcomes.push(outcome));
    }
    return true;
  )js");
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(spin_until([&] { return service.requests().size() >= kHung; }))
      << service.requests().size() << " of " << kHung << " reached the service";

  const JsResult next = w.js("const ok = " + json(service.url("/ok")).dump() + ";" + R"js(
    const text = await (await fetch(window.__PELLIX__.passthrough(ok))).text();
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = window.__PELLIX__.passthrough(ok + '?image');
    });
    return { text, image };
  )js");
  ASSERT_TRUE(next.ok) << next.error;
  // The answer is plain text, so the image fails to decode; what matters is that it was answered.
  EXPECT_EQ(next.value["text"], "ok");
  EXPECT_TRUE(targets(service).contains("/ok?image"));

  ASSERT_TRUE(w.js("window.hungAbort.abort(); return true;").ok);
  EXPECT_TRUE(spin_until([&] { return service.open_connections() == 0; }))
      << service.open_connections() << " connections still open";
  const JsResult outcomes = w.js(
      "await new Promise((r) => setTimeout(r, 0));"
      "return [...new Set(window.hungOutcomes)].concat([window.hungOutcomes.length]);");
  ASSERT_TRUE(outcomes.ok) << outcomes.error;
  EXPECT_EQ(outcomes.value, (json{"AbortError", kHung}));
}

// Frames of another origin inside the app's page (a sandboxed srcdoc frame and a sandboxed blob
// frame, both with scripts) reach for the bridge's handler directly and for the reserved path:
// they get no answer and nothing is sent. The page itself, beside them, gets both.
TEST(PassthroughGuard, AFrameOfAnotherOriginGetsNoBridgeAnswerAndNoPassthrough) {
  LoopbackServer service([](const CapturedRequest& request) {
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = "{\"path\":\"" + path_of(request) + "\"}"};
  });
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  const std::string frame_script = R"js(
    const secret = )js" + json(service.url("/secret")).dump() +
                                   R"js(;
    const reserved = (key) => 'pellix://localhost/_service/' + (key ? key + '/' : '') +
      encodeURIComponent(secret + '?from-frame');
    const core = window.webkit.messageHandlers.core;
    const call = (message) => core.postMessage(message).then(
      (answer) => answer === undefined ? 'none' : answer, (e) => 'rejected: ' + e.message);
    const args = { method: 'GET', url: secret, headers: {}, body: null, timeoutMs: 30000 };
    const image = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('failed');
      img.src = src;
    });
    const fetched = (src) => fetch(src).then((r) => r.status, () => 'failed');
    (async () => {
      parent.postMessage({
        bridge: await call(JSON.stringify({ cmd: 'http_json', args })),
        guessedKey: await call(JSON.stringify({ key: '0'.repeat(32), cmd: 'http_json', args })),
        image: await image(reserved('')),
        imageGuessedKey: await image(reserved('0'.repeat(32))),
        fetched: await fetched(reserved('')),
        parentBridge: (() => { try { return typeof parent.__PELLIX__; } catch (e) { return e.name; } })(),
      }, '*');
    })();
  )js";
  const JsResult r = w.js("const frameScript = " + json(frame_script).dump() + ";" +
                          "const secret = " + json(service.url("/secret")).dump() + ";" + R"js(
    const reports = [];
    const reported = new Promise((done) => window.addEventListener('message', (e) => {
      reports.push(e.data);
      if (reports.length === 2) done();
    }));
    const html = '<!doctype html><script>' + frameScript + '<\/script>';
    const srcdoc = document.createElement('iframe');
    srcdoc.sandbox = 'allow-scripts';
    srcdoc.srcdoc = html;
    const blob = document.createElement('iframe');
    blob.sandbox = 'allow-scripts';
    blob.src = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
    document.body.append(srcdoc, blob);
    await reported;
    const own = await window.__PELLIX__.core.invoke('http_json',
      { method: 'GET', url: secret + '?from-page', headers: {}, body: null, timeoutMs: 30000 });
    const ownImage = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('answered');
      img.src = window.__PELLIX__.passthrough(secret + '?from-page-image');
    });
    return { reports, own: own.status, ownImage };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  const json refused = {{"bridge", "none"},    {"guessedKey", "none"},
                        {"image", "failed"},   {"imageGuessedKey", "failed"},
                        {"fetched", "failed"}, {"parentBridge", "SecurityError"}};
  EXPECT_EQ(r.value["reports"], (json{refused, refused}));
  EXPECT_EQ(r.value["own"], 200);
  EXPECT_EQ(targets(service),
            (std::set<std::string>{"/secret?from-page", "/secret?from-page-image"}));
}

}  // namespace
}  // namespace pellix::window_test

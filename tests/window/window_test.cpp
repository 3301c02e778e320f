/*
 * Drives the real window from outside and inside: GTK calls and xdotool input check the frame, and
 * scripts run in the page check the scheme, the bridge, dialogs, downloads and media. A typical
 * test starts a loopback server if it needs one, opens a TestWindow, waits for the load, runs a
 * script and compares its JSON result, often together with the requests the server captured.
 * Window work is asynchronous, so the tests poll with spin_until and use fixed pauses where there
 * is no state to poll for. main gives the process a home folder of its own before anything else
 * runs, and the same executable doubles as the child process of the storage test.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "http_json.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::LoopbackServer;

// Gives the same JSON to whatever is asked, whether a health check or a test's own call. The body
// is captured by value, so the handler can outlive the argument.
LoopbackServer::Handler json_answer(json body) {
  return [body](const testing::CapturedRequest&) {
    testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body.dump();
    return reply;
  };
}

TEST(Window, OpensCentredWithItsTitleSizeAndIcon) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
  // Measures the web view, not the window, so the window manager's frame does not count. The size
  // arrives some time after mapping, hence the polling; the trailing message shows the size
  // reached if it never matches.
  ASSERT_TRUE(spin_until([&] {
    return gtk_widget_get_allocated_width(GTK_WIDGET(w.view())) == 1120 &&
           gtk_widget_get_allocated_height(GTK_WIDGET(w.view())) == 760;
  })) << gtk_widget_get_allocated_width(GTK_WIDGET(w.view()))
      << "x" << gtk_widget_get_allocated_height(GTK_WIDGET(w.view()));
  EXPECT_STREQ(gtk_window_get_title(w.window()), "Pellix Agent 工具");
  EXPECT_STREQ(gtk_window_get_role(w.window()), "main");
  EXPECT_TRUE(gtk_window_get_resizable(w.window()));
  EXPECT_TRUE(gtk_window_get_decorated(w.window()));
  EXPECT_FALSE(gtk_window_is_maximized(w.window()));

  // The pixbuf still belongs to the window and must not be unreferenced here.
  GdkPixbuf* icon = gtk_window_get_icon(w.window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);

  // Centred on the 1400×1000 test screen, give or take the window manager's frame.
  GdkRectangle frame{};
  // Polls until the frame's x is above zero, which a centred window must reach, and leaves the
  // last reading in `frame` for the checks below.
  ASSERT_TRUE(spin_until([&] {
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w.window())), &frame);
    return frame.x > 0;
  }));
  // (1400 - 1120) / 2 puts the left edge at 140, and (1000 - 760) / 2 puts the top at 120.
  EXPECT_NEAR(frame.x, (1400 - 1120) / 2, 2);
  EXPECT_NEAR(frame.y, (1000 - 760) / 2, 2);
}

TEST(Window, ShrinkingStopsAtTheMinimumSize) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // The opening size must be in place first; otherwise the later wait for "no longer 1120 by 760"
  // could succeed before the resize had any effect.
  ASSERT_TRUE(
      spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(w.view())) == 1120; }));
  const std::string xid = w.xid();
  // Asks for less than the minimum in both directions, so width and height are both held back.
  ASSERT_TRUE(xdotool({"windowsize", xid, std::string("300"), std::string("200")}));
  const auto size = [&] {
    return std::pair(gtk_widget_get_allocated_width(GTK_WIDGET(w.view())),
                     gtk_widget_get_allocated_height(GTK_WIDGET(w.view())));
  };
  // Leaving the old size does not mean the new one is final, so a short pause follows before the
  // exact comparison with 760 by 540.
  ASSERT_TRUE(spin_until([&] { return size() != std::pair(1120, 760); }, 10s));
  spin_for(300ms);
  EXPECT_EQ(size(), std::pair(760, 540));

  // No upper limit.
  ASSERT_TRUE(xdotool({"windowsize", xid, std::string("1300"), std::string("900")}));
  ASSERT_TRUE(spin_until([&] { return size() == std::pair(1300, 900); }, 10s))
      << size().first << "x" << size().second;
}

TEST(Window, DragRegionMovesAndMaximises) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // The drags below are measured from the frame's origin, so the window has to be placed before
  // the first one.
  ASSERT_TRUE(spin_until([&] { return w.frame_origin().first > 0; }));
  spin_for(300ms);

  // Waits until the window manager has stopped moving the frame.
  const auto settled_origin = [&] {
    // Reads the origin every 100 ms and stops at two equal readings in a row. After 30 rounds,
    // about three seconds, it gives up and returns the latest reading.
    auto last = w.frame_origin();
    for (int i = 0; i < 30; ++i) {
      spin_for(100ms);
      const auto now = w.frame_origin();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  // Press at `id`, move in steps while holding the button, release; returns how far the frame
  // moved.
  const auto drag_from = [&](const std::string& id) {
    // Taken before the pointer position is worked out, because screen_point gives screen
    // coordinates that are out of date once the window moves.
    const auto before = settled_origin();
    const auto [x, y] = w.screen_point(id);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    // Gives the press time to be handled before the pointer starts moving.
    spin_for(200ms);
    // Six steps of 15 by 10 pixels add up to 90 by 60, the distance the callers expect. Each step
    // is counted from the starting point, so errors do not add up.
    for (int step = 1; step <= 6; ++step) {
      xdotool({"mousemove", std::to_string(x + 15 * step), std::to_string(y + 10 * step)});
      spin_for(150ms);
    }
    // The button goes up before the final reading, so the drag has ended when the frame is
    // measured.
    xdotool({"mouseup", "1"});
    const auto after = settled_origin();
    return std::pair(after.first - before.first, after.second - before.second);
  };

  const auto moved = drag_from("bar");
  EXPECT_NEAR(moved.first, 90, 6);
  EXPECT_NEAR(moved.second, 60, 6);
  // A marked interactive element drags; an unmarked one, or an unmarked child, does not.
  const auto marked = drag_from("marked-button");
  EXPECT_NEAR(marked.first, 90, 6);
  // No tolerance here: an element that does not drag must leave the frame exactly where it was.
  EXPECT_EQ(drag_from("bar-button"), std::pair(0, 0));
  EXPECT_EQ(drag_from("bar-title"), std::pair(0, 0));

  const auto double_click = [&](const std::string& id) {
    // Looks the element up on each call, since maximising and restoring move it on the screen.
    const auto [x, y] = w.screen_point(id);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
             "80", "1"});
  };
  double_click("bar");
  EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(w.window()); }, 5s));
  // Lets the resize finish before the next double click reads the element's position.
  spin_for(300ms);
  double_click("bar");
  EXPECT_TRUE(spin_until([&] { return !gtk_window_is_maximized(w.window()); }, 5s));
  spin_for(300ms);
  double_click("bar-button");
  // Nothing is expected to happen, so there is no condition to poll for. The pause is there so
  // that a late maximise would still be caught.
  spin_for(800ms);
  EXPECT_FALSE(gtk_window_is_maximized(w.window()));
}

TEST(Pages, ModulesLoadThroughTheSchemeAfterTheBridge) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  const JsResult page = w.js(
      "return { uri: location.href, greeting: window.moduleGreeting, title: document.title,"
      " first: window.firstScript, invoke: typeof window.__PELLIX__.core.invoke };");
  ASSERT_TRUE(page.ok) << page.error;
  // The doubled braces around "bridge" make an object with one key, not an array of two strings.
  EXPECT_EQ(page.value, (json{{"uri", "pellix://localhost/index.html"},
                              {"greeting", "经由 pellix 导入"},
                              {"title", "窗口测试页"},
                              {"first", {{"bridge", "function"}}},
                              {"invoke", "function"}}));
}

TEST(Pages, SchemeServesTheTableWithFallbacks) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // Promise.all keeps the order of the paths, so the answers can be compared by position. A body
  // holding the index page's title is shortened to 'index', which keeps the expectation readable.
  const JsResult answers = w.js(R"js(
    const read = async (path) => {
      const r = await fetch(path);
      const text = await r.text();
      return [r.status, r.headers.get('content-type'), text.includes('窗口测试页') ? 'index' : text.trim()];
    };
    return await Promise.all(['/lib/imported.js', '/guide', '/missing.png', '/lib'].map(read));
  )js");
  ASSERT_TRUE(answers.ok) << answers.error;
  const json guide =
      "<!doctype html><meta charset=\"utf-8\"><title>guide</title><p id=\"who\">guide page</p>";
  // A real file comes with its own type, and "/guide" finds the guide page without its extension.
  // "/missing.png" and the folder "/lib" both get the index page with status 200, not a 404.
  EXPECT_EQ(
      answers.value,
      (json{{200, "text/javascript; charset=utf-8", "export const greeting = '经由 pellix 导入';"},
            {200, "text/html; charset=utf-8", guide},
            {200, "text/html; charset=utf-8", "index"},
            {200, "text/html; charset=utf-8", "index"}}));
}

TEST(Bridge, UnknownCommandsRejectWithPlainText) {
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // The type of the rejection is returned along with it, so an Error object carrying the same text
  // would fail. 'HTTP_JSON' differs from the working command in case alone, which pins down that
  // command names are case-sensitive.
  const JsResult r = w.js(R"js(
    const outcome = async (name) => {
      try { return ['resolved', await window.__PELLIX__.core.invoke(name, {})]; }
      catch (e) { return ['rejected', typeof e, e]; }
    };
    return [await outcome('open_url'), await outcome('HTTP_JSON')];
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"rejected", "string", "未知命令: open_url"},
                           {"rejected", "string", "未知命令: HTTP_JSON"}}));
}

TEST(Bridge, HttpJsonAnswersThePage) {
  // Echoes the target and method, so each answer shows which call produced it.
  LoopbackServer server([](const testing::CapturedRequest& request) {
    testing::Reply reply;
    reply.status = request.target == "/api/missing" ? 404 : 200;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = json{{"path", request.target}, {"method", request.method}}.dump();
    return reply;
  });
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // Everything is well formed except timeoutMs, which is a string where the other calls pass a
  // number.
  const json bad_args = {{"method", "GET"},
                         {"url", server.url("/api/bad")},
                         {"headers", nullptr},
                         {"body", nullptr},
                         {"timeoutMs", "fast"}};
  // The expected text comes from the decoder itself, so the test checks that its message reaches
  // the page unchanged without repeating the wording. If the decoder accepted these arguments,
  // std::get would throw and the test would fail.
  const std::string expected_argument_error =
      std::get<std::string>(decode_http_json_args(bad_args));
  // JSON text is also valid script, so dump() yields a quoted string for the address and an object
  // literal for the bad arguments.
  const JsResult r = w.js("const base = " + json(server.url("")).dump() +
                          "; const bad = " + bad_args.dump() + ";" +
                          R"js(
    const outcome = async (args) => {
      try { return ['resolved', await window.__PELLIX__.core.invoke('http_json', args)]; }
      catch (e) { return ['rejected', typeof e, e]; }
    };
    const call = (method, url) => ({ method, url, headers: {}, body: { n: 1 }, timeoutMs: 30000 });
    return Promise.all([
      outcome(call('POST', base + '/api/health')),
      outcome(call('GET', base + '/api/missing')),
      outcome(bad),
      outcome(call('GET', 'https://127.0.0.1/')),
    ]);
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  // The checks below index 0 to 3, so the size has to be right before going on.
  ASSERT_EQ(r.value.size(), 4u) << r.value;
  const json health = {{"path", "/api/health"}, {"method", "POST"}};
  const json missing = {{"path", "/api/missing"}, {"method", "GET"}};
  // `raw` can be compared with dump() because the server writes its body with the same library,
  // which sorts keys: both sides read {"method":"POST","path":"/api/health"}.
  EXPECT_EQ(r.value[0],
            (json{"resolved",
                  {{"status", 200}, {"ok", true}, {"body", health}, {"raw", health.dump()}}}));
  // An HTTP error status still resolves: the 404 shows up as ok false, with its body parsed like
  // any other. Rejection is kept for calls that are refused, as in the next two.
  EXPECT_EQ(r.value[1],
            (json{"resolved",
                  {{"status", 404}, {"ok", false}, {"body", missing}, {"raw", missing.dump()}}}));
  EXPECT_EQ(r.value[2], (json{"rejected", "string", expected_argument_error}));
  EXPECT_EQ(r.value[3], (json{"rejected", "string", "仅允许访问本机或局域网Pellix服务"}));
  // The call with bad arguments names this server too, so it would be counted as a third request
  // if it had been sent.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A small answer nested far deeper than any service writes reaches the page as text that could
// not be parsed; the window survives it.
TEST(Bridge, DeeplyNestedAnswerResolvesAsUnparsedText) {
  // That many opening and closing brackets make 200000 bytes of valid JSON. All are ASCII, so the
  // length the script sees equals the byte count.
  constexpr std::size_t kDepth = 100000;
  LoopbackServer server([](const testing::CapturedRequest&) {
    testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::string(kDepth, '[') + std::string(kDepth, ']');
    return reply;
  });
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // Returns the length and the first three characters in place of the whole raw text, which is
  // enough to tell that it arrived uncut.
  const JsResult r = w.js("const url = " + json(server.url("/api/deep")).dump() + ";" + R"js(
    const result = await window.__PELLIX__.core.invoke('http_json',
      { method: 'GET', url, headers: {}, body: null, timeoutMs: 30000 });
    return { type: typeof result, status: result.status, ok: result.ok, body: result.body,
             rawLength: result.raw.length, rawStart: result.raw.slice(0, 3) };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  // The call itself succeeds with status 200 and ok true; a null body beside a full `raw` is how
  // the page learns that parsing failed.
  EXPECT_EQ(r.value, (json{{"type", "object"},
                           {"status", 200},
                           {"ok", true},
                           {"body", nullptr},
                           {"rawLength", 2 * kDepth},
                           {"rawStart", "[[["}}));
}

TEST(OtherOrigins, GetNoBridgeAnswerAndNoMicrophone) {
  LoopbackServer server([](const testing::CapturedRequest& request) {
    testing::Reply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    // Any other target, "/api/secret" included, would be answered too, so a request that got
    // through would be recorded and not just fail.
    reply.body = request.target == "/foreign.html" ? "<!doctype html><title>foreign</title>" : "{}";
    return reply;
  });
  // With the window's guard off, as if a foreign page had got past it.
  ShellOptions options;
  options.keep_to_own_pages = false;
  // With a mock microphone present, the refusal expected below cannot be put down to a missing
  // device, which has a different error name.
  options.mock_capture_devices = true;
  options.start_path = "/guide.html";
  TestWindow w(options);
  ASSERT_TRUE(w.wait_loaded());
  webkit_web_view_load_uri(w.view(), server.url("/foreign.html").c_str());
  // The start page was the first load, so this waits for the second one, the foreign page.
  ASSERT_TRUE(w.wait_loaded(2));
  // Posts to the message handler directly, because the foreign page has no bridge object to call.
  // An undefined answer is turned into 'none', since undefined would be lost on the way through
  // JSON.
  const JsResult r = w.js(
      "const message = JSON.stringify({ cmd: 'http_json', args: { method: 'GET', url: " +
      json(server.url("/api/secret")).dump() +
      ", headers: {}, body: null, timeoutMs: 30000 } });"
      "const answer = await window.webkit.messageHandlers.core.postMessage(message);"
      "let microphone = 'granted';"
      "try { (await navigator.mediaDevices.getUserMedia({ audio: true }))"
      "  .getTracks().forEach((t) => t.stop()); } catch (e) { microphone = e.name; }"
      "return { bridge: typeof window.__PELLIX__, answer: answer === undefined ? 'none' : answer,"
      " origin: location.origin, microphone };");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["bridge"], "undefined");
  EXPECT_EQ(r.value["answer"], "none");
  // Confirms that the script really ran on the foreign page; on the program's own page the other
  // checks would mean nothing.
  EXPECT_EQ(r.value["origin"], server.url(""));
  EXPECT_EQ(r.value["microphone"], "NotAllowedError");
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/api/secret");
}

// The shipped page in the real window: its modules load through the scheme, it finds the bridge,
// and its service client's JSON requests travel through http_json to the service it is set to.
TEST(ShippedPage, ReachesItsServiceThroughTheBridge) {
  LoopbackServer service(json_answer({{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}));
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  const JsResult r = w.js(R"js(
    const api = await import('/api.js');
    const result = await api.httpJson('POST', '/api/echo-check', { n: 1 });
    return { title: document.title, inShell: api.inDesktopShell(), base: api.SERVICE_BASE,
             status: result.status, body: result.body };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"title", "Pellix Agent 工具"},
                           {"inShell", true},
                           {"base", service.url("")},
                           {"status", 200},
                           {"body", {{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}}}));
  // The page may make requests of its own while it opens, so the test searches for its call and
  // does not rely on position or count.
  bool seen = false;
  for (const auto& request : service.requests()) {
    if (request.target == "/api/echo-check") {
      seen = true;
      EXPECT_EQ(request.method, "POST");
      // Compared as text: the body must arrive exactly as the page serialised it, with no spaces
      // added.
      EXPECT_EQ(request.body, "{\"n\":1}");
    }
  }
  EXPECT_TRUE(seen);
}

// Demo mode inside the shell: the page hides the bridge, and with it the passthrough, while its
// demo service answers, so a whole turn runs with no command reaching the shell and nothing
// reaching the service the page is set to.
TEST(ShippedPage, DemoTurnRunsWithoutAService) {
  LoopbackServer service(json_answer({{"ok", true}, {"service", "pellix"}}));
  ShellOptions options = shipped_pages();
  // The query goes in the start path because demo mode has to be on when the page first loads.
  options.start_path = "/index.html?mock=1";
  TestWindow w(options);
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  // The spy wraps postMessage and is then tried out with a made-up command, whose rejection is
  // swallowed. Without that call an empty list could also mean that the spy was never in the path.
  const JsResult r = w.page_js(R"js(
    // Every message the bridge sends to the shell, checked with one call of our own.
    const core = window.webkit.messageHandlers.core;
    const post = core.postMessage.bind(core);
    const sent = [];
    core.postMessage = (message) => { sent.push(JSON.parse(message).cmd); return post(message); };
    await window.__PELLIX__.core.invoke('spy_check', {}).catch(() => {});
    send('你好');
    await pause();
    await until(idle, 400);
    const reply = lastWrap()?.querySelector('.bubble.assistant')?.textContent ?? '';
    return { idle: idle(), demoReply: reply.startsWith('你好, 我是Pellix 👋'),
             errors: document.querySelectorAll('#chat-box .bubble.error').length,
             bridgeBack: typeof window.__PELLIX__?.core?.invoke, sent };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  // `sent` holds the trial call and nothing else, so the turn sent no command. The bridge being a
  // function again shows that the page put it back afterwards.
  EXPECT_EQ(r.value, (json{{"idle", true},
                           {"demoReply", true},
                           {"errors", 0},
                           {"bridgeBack", "function"},
                           {"sent", {"spy_check"}}}));
  EXPECT_EQ(service.connections(), 0u);
}

TEST(Navigation, WebAddressesOpenInTheSystemBrowser) {
  LoopbackServer server(json_answer({}));
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  const std::string download = server.url("/download.html");
  // Each address gets its own `via` value, so the list of opened addresses tells which element
  // caused which entry.
  const JsResult set = w.js("const url = " + json(download).dump() + ";" + R"js(
    window.externalAddress = url + '?via=open';
    document.getElementById('plain-link').href = url + '?via=link';
    document.getElementById('blank-link').href = url + '?via=blank';
    return true;
  )js");
  ASSERT_TRUE(set.ok) << set.error;
  // The clicks go to screen positions, so the window must be on the screen and settled first.
  spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); });
  spin_for(300ms);
  for (const char* id : {"open-button", "blank-link", "plain-link"}) {
    const auto [x, y] = w.screen_point(id);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    // The count cannot reach three before the last click, so after the first two this works as a
    // one-second pause that keeps the window running.
    spin_until([&] { return w.opened_externally().size() >= 3; }, 1s);
  }
  ASSERT_TRUE(spin_until([&] { return w.opened_externally().size() == 3; }, 10s));
  // The order follows the clicks: open-button, blank-link, plain-link.
  EXPECT_EQ(w.opened_externally(),
            (std::vector<std::string>{download + "?via=open", download + "?via=blank",
                                      download + "?via=link"}));
  // A navigation started by script does not take the window away from its page either.
  ASSERT_TRUE(w.js("location.href = " + json(download + "?via=script").dump() + "; return 1;").ok);
  // The result is ignored on purpose: a fourth entry is not required. The wait gives a navigation
  // up to two seconds to show itself before the address is checked.
  spin_until([&] { return w.opened_externally().size() == 4; }, 2s);
  EXPECT_STREQ(webkit_web_view_get_uri(w.view()), "pellix://localhost/index.html");
  // The addresses were handed on as text; the window itself fetched none of them.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Requests, LoopbackServiceAnswersWithoutCrossOriginHeaders) {
  LoopbackServer server(json_answer({{"ok", true}, {"service", "pellix"}}));
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // The page's origin differs from the server's, and a JSON content type would normally make the
  // engine send an OPTIONS request first. The server sets no cross-origin headers, so reading the
  // answer depends on the shell allowing it.
  const JsResult r = w.js("const url = " + json(server.url("/api/chat")).dump() + ";" + R"js(
    const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                 body: JSON.stringify({ q: 1 }) });
    return [r.status, await r.json()];
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{200, {{"ok", true}, {"service", "pellix"}}}));
  const auto requests = server.requests();
  // Exactly one request: an OPTIONS sent ahead of the POST would make it two.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"q\":1}");
}

// A file that cannot be opened reads as an empty string, so callers can poll for a download that
// does not exist yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Downloads, LandInTheDownloadFolderWithoutOverwriting) {
  const std::filesystem::path folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Checked before anything is saved: if the prepared home folder were not in effect, the test
  // stops here and writes nothing elsewhere.
  ASSERT_EQ(folder, std::filesystem::path(g_get_home_dir()) / "下载");
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  // Saves text the way a page does, through a temporary link to a blob. The object address is
  // revoked after five seconds, not at once, because the download still has to read it.
  const auto offer = [&](const std::string& text) {
    return w.js("const text = " + json(text).dump() + ";" + R"js(
      const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = '会话导出.md';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 5000);
      return true;
    )js");
  };
  // Both offers use the same name, so the second must get " (1)" before its extension.
  const auto first = folder / "会话导出.md", second = folder / "会话导出 (1).md";
  ASSERT_TRUE(offer("# 第一次\n").ok);
  // Waits for the full content and not just for the file, which could exist while it is still
  // being written.
  ASSERT_TRUE(spin_until([&] { return read_file(first) == "# 第一次\n"; }, 15s));
  ASSERT_TRUE(offer("# 第二次\n").ok);
  ASSERT_TRUE(spin_until([&] { return read_file(second) == "# 第二次\n"; }, 15s));
  EXPECT_EQ(read_file(first), "# 第一次\n");
}

TEST(Media, MicrophoneIsGrantedToOwnPagesOnly) {
  ShellOptions options;
  // Mock devices let the request succeed on a machine without a microphone.
  options.mock_capture_devices = true;
  TestWindow w(options);
  ASSERT_TRUE(w.wait_loaded());
  const JsResult r = w.js(R"js(
    const ask = async (constraints) => {
      try {
        const stream = await navigator.mediaDevices.getUserMedia(constraints);
        const kinds = stream.getTracks().map((t) => t.kind);
        stream.getTracks().forEach((t) => t.stop());
        return kinds;
      } catch (e) { return e.name; }
    };
    return [await ask({ audio: true }), await ask({ video: true })];
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  // Audio gives one track, so the first entry is a one-element array. The same page is refused
  // video, so the permission covers the microphone and not capture in general.
  EXPECT_EQ(r.value, (json{{"audio"}, "NotAllowedError"}));
}

// The page's alert, confirm and prompt are the program's own modal dialogs, titled with its name
// and with its own buttons, and the page gets the user's answer.
TEST(Dialogs, ThePagesDialogsAreTheProgramsOwn) {
  // `entry` is the text expected in the input field when the dialog opens, or nullopt when it has
  // no field. `typed` replaces that text before `press` is clicked, and `result` is what the
  // script then returns.
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> buttons;
    std::optional<std::string> entry;
    std::string press;
    std::optional<std::string> typed;
    json result;
  };
  // alert returns undefined, which arrives as null. The cancelled prompt types a new address
  // first, so its null shows that cancelling discards the text.
  const Case cases[] = {
      {"alert",
       "return window.alert('已保存');",
       {"确定"},
       std::nullopt,
       "确定",
       std::nullopt,
       nullptr},
      {"confirm accepted",
       "return window.confirm('删除?');",
       {"取消", "确定"},
       std::nullopt,
       "确定",
       std::nullopt,
       true},
      {"confirm cancelled",
       "return window.confirm('删除?');",
       {"取消", "确定"},
       std::nullopt,
       "取消",
       std::nullopt,
       false},
      {"prompt answered",
       "return window.prompt('服务地址:', 'http://192.168.1.5:3866');",
       {"取消", "确定"},
       "http://192.168.1.5:3866",
       "确定",
       "http://192.168.1.20:3866",
       "http://192.168.1.20:3866"},
      {"prompt cancelled",
       "return window.prompt('服务地址:', 'http://192.168.1.5:3866');",
       {"取消", "确定"},
       "http://192.168.1.5:3866",
       "取消",
       "http://192.168.1.20:3866",
       nullptr},
  };
  TestWindow w;
  ASSERT_TRUE(w.wait_loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PageDialog> seen;
    // Set again for each case, because the handler refers to this round's `seen` and `c`.
    w.answer_page_dialogs([&](GtkDialog* dialog) {
      // Read before answering, since the answer may overwrite the entry's text and then presses a
      // button.
      seen.push_back(PageDialog::read(dialog));
      PageDialog::answer(dialog, c.press, c.typed);
    });
    // The script stays blocked inside the dialog until the handler has answered, so `seen` is
    // filled by the time this returns.
    const JsResult r = w.js(c.script);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.result);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Pellix Agent 工具");
    EXPECT_EQ(seen[0].buttons, c.buttons);
    EXPECT_EQ(seen[0].entry, c.entry);
    EXPECT_TRUE(seen[0].modal);
    EXPECT_EQ(seen[0].parent, w.window());
  }
}

// At the first start the shipped page asks for the service address in the program's own dialog.
TEST(Dialogs, TheFirstRunAddressPromptIsTheProgramsOwnDialog) {
  // The default address refuses connections: bound here, never listening.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(3866);
  // Holding the port without listening makes connections to it fail and keeps other programs off
  // it meanwhile. If it is already taken, the outcome would depend on whatever runs there, so the
  // test is skipped.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    GTEST_SKIP() << "port 3866 is taken on this machine: the page would find a service there";
  }
  TestWindow w(shipped_pages());
  std::vector<PageDialog> seen;
  // Installed before the wait for loading, so a prompt that comes up during the load is answered
  // as well.
  w.answer_page_dialogs([&](GtkDialog* dialog) {
    seen.push_back(PageDialog::read(dialog));
    PageDialog::answer(dialog, "取消");
  });
  ASSERT_TRUE(w.wait_loaded());
  // A failure here does not end the test, so the socket below is still closed; the assertion after
  // it then stops the test before seen[0] is read.
  EXPECT_TRUE(spin_until([&] { return !seen.empty(); }));
  close(fd);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].title, "Pellix Agent 工具");
  EXPECT_THAT(seen[0].message,
              ::testing::StartsWith("请填写Pellix服务地址(手机与电脑同一 Wi-Fi, 如 "));
  EXPECT_EQ(seen[0].buttons, (std::vector<std::string>{"取消", "确定"}));
  ASSERT_TRUE(seen[0].entry.has_value());
  // The suggested address depends on the machine's network, so just its form and the port are
  // checked.
  EXPECT_THAT(*seen[0].entry, ::testing::MatchesRegex("http://[0-9.]+:3866"));
  EXPECT_TRUE(seen[0].modal);
}

// A second start of the program finds what the first stored in page storage.
TEST(Storage, PageStorageSurvivesASecondStart) {
  // Runs this same executable as a separate process with --storage-probe and returns what it
  // printed. A real second process is the point: nothing can be carried over in memory.
  const auto probe = [](const std::string& script) {
    // Resolved through /proc so that it works whatever the current folder is and however the tests
    // were started.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const gchar* argv[] = {self.c_str(), "--storage-probe", script.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // The null environment makes the child inherit this one, PELLIX_TEST_HOME included, so both
    // runs share one home folder. Standard output is captured; standard error passes through to
    // the test log.
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT,
                                  nullptr, nullptr, &out, nullptr, &status, &error);
    EXPECT_TRUE(ran) << (error ? error->message : "");
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    const std::string text = out ? out : "";
    g_free(out);
    return text;
  };
  // The probe prints JSON and a line end, so the expected text includes the quotes and the
  // newline.
  EXPECT_EQ(probe("localStorage.setItem('pellix_service_base', 'http://10.0.0.8:3866');"
                  "return localStorage.getItem('pellix_service_base');"),
            "\"http://10.0.0.8:3866\"\n");
  // This script stores nothing itself, so the value has to come from the first process.
  EXPECT_EQ(probe("return localStorage.getItem('pellix_service_base');"),
            "\"http://10.0.0.8:3866\"\n");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(g_get_user_data_dir()) /
                                            "pellix-desktop"));
}

// Opens the window with the program's own storage, runs one script and prints its JSON result.
int storage_probe(const std::string& script) {
  // The exit status is 2 without a display, 1 if the page does not load or the script fails, and 0
  // once a result has been printed.
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  int status = 1;
  {
    // The inner block destroys the window before the function returns, so the web view is closed
    // down before the process ends.
    TestWindow w(ShellOptions{}, TestWindow::Storage::program);
    if (w.wait_loaded()) {
      const JsResult r = w.js(script);
      if (r.ok) {
        std::cout << r.value.dump() << std::endl;
        status = 0;
      } else {
        // Errors go to standard error, which keeps standard output for the JSON that the parent
        // compares.
        std::cerr << r.error << std::endl;
      }
    }
  }
  return status;
}

// Every run gets a home folder of its own, with its own download folder, so the program's
// default storage and download handling are exercised without touching the user's.
void prepare_home() {
  // The variable is already set in a process started by the storage test. Such a child reuses the
  // folder and returns early, so it neither makes a new one nor registers the clean-up that would
  // delete its parent's.
  if (const char* home = g_getenv("PELLIX_TEST_HOME")) {
    g_setenv("HOME", home, TRUE);
    return;
  }
  // g_mkdtemp replaces the six X characters in place, so the string holds the real folder name
  // afterwards.
  std::string home = (std::filesystem::temp_directory_path() / "pellix-window-XXXXXX").string();
  if (!g_mkdtemp(home.data())) std::abort();
  const std::filesystem::path root = home;
  std::filesystem::create_directories(root / ".config");
  // $HOME is written literally and expanded by GLib when it reads the file. The temporary stream
  // closes at the end of the statement, so the file is complete before anyone looks.
  std::ofstream(root / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  // Marks the folder for child processes and for the clean-up below.
  g_setenv("PELLIX_TEST_HOME", home.c_str(), TRUE);
  g_setenv("HOME", home.c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (root / ".local" / "share").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), TRUE);
  // atexit takes a plain function pointer, so the lambda can capture nothing and reads the path
  // back from the environment. The error code overload keeps a failed removal from throwing during
  // exit.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_getenv("PELLIX_TEST_HOME"), ignored);
  });
}

}  // namespace
}  // namespace pellix::window_test

int main(int argc, char** argv) {
  // Has to come first: GLib looks up the home and user folders once and remembers them, so a later
  // change of environment would go unnoticed.
  pellix::window_test::prepare_home();
  g_set_prgname("pellix-desktop");
  // Handled before GoogleTest starts, so the child runs its one script and no tests.
  if (argc == 3 && std::string(argv[1]) == "--storage-probe") {
    return pellix::window_test::storage_probe(argv[2]);
  }
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it still works on a machine without one.
  if (!testing::GTEST_FLAG(list_tests) && !gtk_init_check(&argc, &argv)) {
    std::cerr << "window tests need a display\n";
    return 1;
  }
  return RUN_ALL_TESTS();
}

// The service passthrough against a real HTTP server on loopback.
#include "service_passthrough.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_server.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::Gate;
using testing::LoopbackServer;
using testing::Reply;

const std::string kHostRefused = "仅允许访问本机或局域网Pellix服务";
const std::string kConnectFailed = "无法连接Pellix服务: ";
constexpr auto kPatience = 30s;

// Records what the page would receive, in order. The passthrough calls it on its own thread; the
// test reads it once `ended` has been waited for.
struct Recorder : ServiceSink {
  std::optional<ServiceHead> got_head;
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  std::size_t stop_after_pieces = SIZE_MAX;

  void head(ServiceHead h) override { got_head = std::move(h); }
  Taken body(std::string_view piece) override {
    if (pieces.size() >= stop_after_pieces) return Taken::never;
    pieces.emplace_back(piece);
    return Taken::yes;
  }
  void end(std::optional<std::string> e) override {
    const std::lock_guard lock(mutex);
    EXPECT_FALSE(ended) << "end came twice";
    ended = true;
    error = std::move(e);
    changed.notify_all();
  }
  bool wait_ended(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended; });
  }
  std::string body_text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : got_head->headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

// A sink the test can send away (as a page that leaves does).
struct LeavingPage : Recorder {
  std::atomic<bool> left{false};
  bool wanted() override { return !left; }
  void leave() {
    left = true;
    recheck_service_requests();
  }
};

// Starts the request and waits for its end.
template <typename Sink = Recorder>
std::shared_ptr<Sink> perform(ServiceRequest request, ServiceLimits limits = {},
                              std::size_t stop_after = SIZE_MAX) {
  auto sink = std::make_shared<Sink>();
  sink->stop_after_pieces = stop_after;
  start_service_request(std::move(request), sink, limits);
  EXPECT_TRUE(sink->wait_ended()) << "the request did not end";
  return sink;
}

TEST(ServicePassthrough, RelaysStatusMethodAndBody) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.status = 418,
                 .reason = "I'm a teapot",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"brewed":false})"};
  });
  auto got = perform({.method = "POST",
                      .url = server.url("/api/brew"),
                      .headers = {{"Content-Type", "application/json"}, {"X-Page", "1"}},
                      .body = R"({"tea":"green"})"});
  ASSERT_TRUE(got->got_head);
  EXPECT_EQ(got->got_head->status, 418);
  EXPECT_EQ(got->got_head->reason, "I'm a teapot");
  EXPECT_EQ(got->header("content-type"), "application/json");
  EXPECT_EQ(got->body_text(), R"({"brewed":false})");
  EXPECT_EQ(got->error, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/brew");
  EXPECT_EQ(sent.body, R"({"tea":"green"})");
  EXPECT_EQ(sent.header("x-page"), "1");
}

// Only what a page needs of an answer's head reaches it; nothing that acts on the page (cookies,
// policies, refreshes, preloads, redirects) and never the shell's own failure marker. Names that
// are not HTTP tokens and folded lines are dropped.
TEST(ServicePassthrough, RelaysOnlyTheAnswerHeadersAPageNeeds) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.headers = {{"Content-Type", "image/png"},
                             {"ETag", "\"v1\""},
                             {"Last-Modified", "Tue, 01 Jul 2025 10:00:00 GMT"},
                             {"Cache-Control", "max-age=60"},
                             {"Expires", "Tue, 01 Jul 2025 11:00:00 GMT"},
                             {"Accept-Ranges", "bytes"},
                             {"Content-Language", "zh-CN"},
                             {"X-Pellix-Passthrough-Error", "1"},
                             {"Set-Cookie", "session=1"},
                             {"Content-Security-Policy", "default-src *"},
                             {"Refresh", "0; url=http://10.0.0.9/"},
                             {"Link", "<http://10.0.0.9/x>; rel=preload"},
                             {"Location", "http://10.0.0.9/"},
                             {"X-Trace", "abc"},
                             {"", "empty name"},
                             {"Bad Name", "1"},
                             {" Content-Type", "text/html"},
                             {"X\x7f", "1"}},
                 .body = "png"};
  });
  auto got = perform({.method = "GET", .url = server.url("/a.png")});
  ASSERT_TRUE(got->got_head);
  EXPECT_EQ(got->got_head->headers, (HeaderPairs{{"Content-Type", "image/png"},
                                                 {"ETag", "\"v1\""},
                                                 {"Last-Modified", "Tue, 01 Jul 2025 10:00:00 GMT"},
                                                 {"Cache-Control", "max-age=60"},
                                                 {"Expires", "Tue, 01 Jul 2025 11:00:00 GMT"},
                                                 {"Accept-Ranges", "bytes"},
                                                 {"Content-Language", "zh-CN"},
                                                 {"Content-Length", "3"}}));
  EXPECT_EQ(got->body_text(), "png");
}

// The page's own headers go on; the web view's Accept (which differs between an image load and a
// document load), Origin and Referer, and the connection's own headers do not.
TEST(ServicePassthrough, SendsThePagesHeadersWithoutTheWebViewsOwn) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "{}"}; });
  auto got = perform({.method = "POST",
                      .url = server.url("/api/chat"),
                      .headers = {{"Accept", "text/html,application/xhtml+xml"},
                                  {"Origin", "pellix://localhost"},
                                  {"Referer", "pellix://localhost/index.html"},
                                  {"Upgrade-Insecure-Requests", "1"},
                                  {"Connection", "keep-alive"},
                                  {"Content-Type", "application/json"},
                                  {"Authorization", "Bearer k"},
                                  {"Range", "bytes=0-"}},
                      .body = "{}"});
  EXPECT_EQ(got->error, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.header("accept"), "*/*");
  EXPECT_EQ(sent.header("origin"), std::nullopt);
  EXPECT_EQ(sent.header("referer"), std::nullopt);
  EXPECT_EQ(sent.header("upgrade-insecure-requests"), std::nullopt);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer k");
  EXPECT_EQ(sent.header("range"), "bytes=0-");
}

TEST(ServicePassthrough, HandsOnABodyOfManySmallPiecesAsTheyCome) {
  std::vector<std::string> chunks;
  std::string whole;
  for (int i = 0; i < 200; ++i) {
    chunks.push_back("data: piece " + std::to_string(i) + "\n\n");
    whole += chunks.back();
  }
  LoopbackServer server([&](const CapturedRequest&) {
    return Reply{
        .headers = {{"Content-Type", "text/event-stream"}}, .chunks = chunks, .chunk_delay = 1ms};
  });
  auto got = perform({.method = "GET", .url = server.url("/stream")});
  EXPECT_EQ(got->body_text(), whole);
  EXPECT_GT(got->pieces.size(), 1u);
  EXPECT_EQ(got->error, std::nullopt);
}

TEST(ServicePassthrough, RefusesWithoutSendingAnything) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "x"}; });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    ServiceRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"public address", {.method = "GET", .url = "http://8.8.8.8:" + port + "/"}, kHostRefused},
      {"https", {.method = "GET", .url = "https://127.0.0.1:" + port + "/"}, kHostRefused},
      {"not a url", {.method = "GET", .url = "nothing"}, kHostRefused},
      {"control character in a header value",
       {.method = "GET", .url = server.url("/"), .headers = {{"X-A", "a\r\nX-B: b"}}},
       kConnectFailed + "invalid HTTP header value for \"X-A\": control character"},
      {"a body past the limit",
       {.method = "POST", .url = server.url("/"), .body = std::string(kRequestBodyLimit + 1, 'b')},
       "请求体超过 32 MiB 上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = perform(c.request);
    EXPECT_FALSE(got->got_head);
    EXPECT_EQ(got->error, c.error);
  }
  EXPECT_EQ(server.connections(), 0u);
}

// A body at the limit goes out whole, with its length announced.
TEST(ServicePassthrough, SendsABodyUpToTheLimit) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "{}"}; });
  const std::string body(kRequestBodyLimit, 'b');
  auto got = perform({.method = "POST", .url = server.url("/api/sessions"), .body = body});
  EXPECT_EQ(got->error, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("content-length"), std::to_string(body.size()));
  EXPECT_TRUE(server.requests()[0].body == body);
}

// The web view would follow a redirect's Location past the passthrough; the page gets the status
// alone.
TEST(ServicePassthrough, ReturnsARedirectWithoutFollowingIt) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}};
  });
  auto got = perform({.method = "GET", .url = server.url("/here")});
  ASSERT_TRUE(got->got_head);
  EXPECT_EQ(got->got_head->status, 302);
  EXPECT_EQ(got->header("location"), std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Proxy settings in the environment must not carry a request past the host rule.
TEST(ServicePassthrough, IgnoresProxiesFromTheEnvironment) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "{}"}; });
  LoopbackServer proxy([](const CapturedRequest&) { return Reply{.status = 502}; });
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, proxy.url("").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto direct = perform({.method = "GET", .url = server.url("/direct")});
  auto by_name = perform(
      {.method = "GET", .url = "http://localhost:" + std::to_string(server.port()) + "/by-name"});
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(direct->got_head);
  ASSERT_TRUE(by_name->got_head);
  EXPECT_EQ(direct->got_head->status, 200);
  EXPECT_EQ(by_name->got_head->status, 200);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(ServicePassthrough, ADroppedUpstreamEndsWithAnErrorNotACleanEnd) {
  LoopbackServer server([](const CapturedRequest& request) {
    Reply reply{.body = std::string(1000, 'a')};
    if (request.target == "/cut") reply.cut_after = 300;
    return reply;
  });
  auto whole = perform({.method = "GET", .url = server.url("/whole")});
  EXPECT_EQ(whole->error, std::nullopt);
  auto cut = perform({.method = "GET", .url = server.url("/cut")});
  ASSERT_TRUE(cut->got_head);
  ASSERT_TRUE(cut->error);
  EXPECT_TRUE(cut->error->starts_with(kConnectFailed)) << *cut->error;
}

// An answer that goes past its limit ends with the text that names the limit: before the head
// when its length is announced, else when the limit is reached. Event streams have their own.
TEST(ServicePassthrough, AnAnswerStopsAtItsLimit) {
  LoopbackServer server([](const CapturedRequest& request) {
    if (request.target == "/announced") {
      return Reply{.body = "x", .announced_length = std::size_t{2} << 20};
    }
    const bool events = request.target == "/events";
    return Reply{.headers = {{"Content-Type", events ? "text/event-stream" : "text/plain"}},
                 .endless_chunk = "data: " + std::string(8000, 'x') + "\n\n"};
  });
  const ServiceLimits limits{.answer_bytes = std::size_t{1} << 20,
                             .event_stream_bytes = std::size_t{3} << 20};
  const HeaderPairs none;
  const HeaderPairs asks_for_events{{"Accept", "text/event-stream"}};
  const struct {
    const char* path;
    const HeaderPairs& headers;
    bool head;
    std::size_t limit;
    const char* error;
  } cases[] = {
      {"/announced", none, false, 0, "服务应答超过 1 MiB 上限"},
      {"/plain", none, true, limits.answer_bytes, "服务应答超过 1 MiB 上限"},
      {"/events", none, true, limits.event_stream_bytes, "服务应答超过 3 MiB 上限"},
      // A stream the service does not label as one still gets the stream's cap.
      {"/unlabelled", asks_for_events, true, limits.event_stream_bytes, "服务应答超过 3 MiB 上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = perform({.method = "GET", .url = server.url(c.path), .headers = c.headers}, limits);
    EXPECT_EQ(got->got_head.has_value(), c.head);
    EXPECT_EQ(got->error, c.error);
    EXPECT_LE(got->body_text().size(), c.limit);
    EXPECT_GT(got->body_text().size() + 16384, c.limit);
  }
  EXPECT_TRUE(server.wait_for_open_connections(0, kPatience));
}

// A page with no room makes reading stop; the same piece comes again once there is room, and
// nothing is lost or reordered.
TEST(ServicePassthrough, WaitsForRoomAndLosesNothing) {
  std::vector<std::string> chunks;
  std::string whole;
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(std::to_string(i) + ":" + std::string(1000, char('a' + i % 26)) + ";");
    whole += chunks.back();
  }
  LoopbackServer server([&](const CapturedRequest&) { return Reply{.chunks = chunks}; });
  struct SlowPage : Recorder {
    std::atomic<bool> room{true};
    // Each piece taken fills the page until the reader below makes room again.
    Taken body(std::string_view piece) override {
      if (!room.exchange(false)) return Taken::later;
      return Recorder::body(piece);
    }
    bool ready() override { return room; }
  };
  auto page = std::make_shared<SlowPage>();
  start_service_request({.method = "GET", .url = server.url("/")}, page);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!page->wait_ended(1ms) && std::chrono::steady_clock::now() < deadline) {
    page->room = true;
    recheck_service_requests();
  }
  ASSERT_TRUE(page->wait_ended());
  EXPECT_EQ(page->error, std::nullopt);
  EXPECT_EQ(page->body_text(), whole);
}

// A connection attempt that is never answered fails after the connect limit. The listener's
// queue is full, so the system drops further attempts without a word.
TEST(ServicePassthrough, AConnectionNeverAnsweredFailsAfterTheConnectLimit) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto got = perform({.method = "GET", .url = url}, {.connect = 500ms});
  close(filler);
  close(listener);
  EXPECT_FALSE(got->got_head);
  ASSERT_TRUE(got->error);
  EXPECT_TRUE(got->error->starts_with(kConnectFailed + "Timeout was reached")) << *got->error;
}

// A service that never sends its head, or stops sending mid-answer, is let go at the limits.
TEST(ServicePassthrough, ASilentServiceIsLetGoAtTheHeadAndIdleLimits) {
  const auto gate = std::make_shared<Gate>();
  LoopbackServer server([gate](const CapturedRequest& request) {
    if (request.target == "/no-head") return Reply{.never_answer = true};
    return Reply{.chunks = {"first", "rest"}, .gate = gate};
  });
  const ServiceLimits limits{.head = 300ms, .idle = 300ms};
  auto no_head = perform({.method = "GET", .url = server.url("/no-head")}, limits);
  EXPECT_FALSE(no_head->got_head);
  EXPECT_EQ(no_head->error, kConnectFailed + "no response head within 0.3 s");
  auto stalled = perform({.method = "GET", .url = server.url("/stalled")}, limits);
  EXPECT_EQ(stalled->pieces, std::vector<std::string>{"first"});
  EXPECT_EQ(stalled->error, kConnectFailed + "nothing received for 0.3 s");
  EXPECT_TRUE(server.wait_for_left_while_held(1, kPatience));
  EXPECT_TRUE(server.wait_for_open_connections(0, kPatience));
}

// The page leaves while the service holds the rest of its answer back and sends nothing.
TEST(ServicePassthrough, APageThatLeavesDuringASilenceClosesTheUpstreamConnection) {
  const auto gate = std::make_shared<Gate>();
  LoopbackServer server([gate](const CapturedRequest&) {
    return Reply{.chunks = {"first", "rest"}, .gate = gate};
  });
  struct Page : LeavingPage {
    std::promise<void> first_piece;
    Taken body(std::string_view piece) override {
      if (pieces.empty()) first_piece.set_value();
      return Recorder::body(piece);
    }
  };
  auto page = std::make_shared<Page>();
  start_service_request({.method = "GET", .url = server.url("/held")}, page);
  const bool got_first =
      page->first_piece.get_future().wait_for(kPatience) == std::future_status::ready;
  page->leave();
  const bool closed = server.wait_for_left_while_held(1, kPatience);
  gate->open();  // lets a transfer that stayed open end
  EXPECT_TRUE(page->wait_ended());
  EXPECT_TRUE(got_first);
  EXPECT_TRUE(closed);
  EXPECT_EQ(page->pieces, std::vector<std::string>{"first"});
  EXPECT_TRUE(page->error);
}

// Before the service's head has come, too.
TEST(ServicePassthrough, APageThatLeavesBeforeTheHeadClosesTheUpstreamConnection) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.never_answer = true}; });
  auto page = std::make_shared<LeavingPage>();
  start_service_request({.method = "GET", .url = server.url("/hung")}, page);
  ASSERT_TRUE(server.wait_for_requests(1, kPatience));
  page->leave();
  EXPECT_TRUE(page->wait_ended());
  EXPECT_FALSE(page->got_head);
  EXPECT_TRUE(server.wait_for_open_connections(0, kPatience));
}

TEST(ServicePassthrough, APageThatLeavesClosesTheUpstreamConnection) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .endless_chunk = "tick\n"};
  });
  auto got = perform({.method = "GET", .url = server.url("/endless")}, {}, 3);
  EXPECT_EQ(got->pieces.size(), 3u);
  EXPECT_TRUE(got->error);
  EXPECT_TRUE(server.wait_for_open_connections(0, kPatience));
}

// Hung requests take sockets, not threads: with every place taken by requests the service never
// answers, a request waits its turn; if its page leaves meanwhile it is never sent, and the next
// one goes out as soon as a place is free.
TEST(ServicePassthrough, AWaitingRequestWhosePageLeftIsNeverSent) {
  LoopbackServer server([](const CapturedRequest& request) {
    if (request.target == "/hung") return Reply{.never_answer = true};
    return Reply{.body = "ok"};
  });
  std::vector<std::shared_ptr<LeavingPage>> hung;
  for (std::size_t i = 0; i < kServiceTransfersAtOnce; ++i) {
    hung.push_back(std::make_shared<LeavingPage>());
    start_service_request({.method = "GET", .url = server.url("/hung")}, hung.back());
  }
  ASSERT_TRUE(server.wait_for_requests(kServiceTransfersAtOnce, kPatience));
  auto waiting = std::make_shared<LeavingPage>();
  start_service_request({.method = "POST", .url = server.url("/late"), .body = "{}"}, waiting);
  auto next = std::make_shared<Recorder>();
  start_service_request({.method = "GET", .url = server.url("/next")}, next);
  // It ends while every place is still held, not when one frees.
  waiting->leave();
  EXPECT_TRUE(waiting->wait_ended(5s));
  EXPECT_EQ(waiting->error, "page left");
  hung.front()->leave();
  EXPECT_TRUE(next->wait_ended());
  EXPECT_EQ(next->body_text(), "ok");
  for (auto& page : hung) page->leave();
  for (auto& page : hung) EXPECT_TRUE(page->wait_ended());
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/late");
  EXPECT_TRUE(server.wait_for_open_connections(0, kPatience));
}

}  // namespace
}  // namespace pellix

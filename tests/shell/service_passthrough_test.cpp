// The service passthrough against a real HTTP server on loopback.
#include "service_passthrough.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "loopback_server.h"

namespace pellix {
namespace {

using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

const std::string kHostRefused = "仅允许访问本机或局域网Pellix服务";
const std::string kConnectFailed = "无法连接Pellix服务: ";

// Records what the page would receive, in order.
struct Recorder : ServiceSink {
  std::optional<ServiceHead> got_head;
  std::vector<std::string> pieces;
  bool ended = false;
  std::optional<std::string> error;
  std::size_t stop_after_pieces = SIZE_MAX;

  void head(ServiceHead h) override { got_head = std::move(h); }
  bool body(std::string_view piece) override {
    if (pieces.size() >= stop_after_pieces) return false;
    pieces.emplace_back(piece);
    return true;
  }
  void end(std::optional<std::string> e) override {
    EXPECT_FALSE(ended) << "end came twice";
    ended = true;
    error = std::move(e);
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
};

Recorder perform(ServiceRequest request, std::size_t stop_after = SIZE_MAX) {
  Recorder recorder;
  recorder.stop_after_pieces = stop_after;
  perform_service_request(request, recorder);
  return recorder;
}

TEST(ServicePath, NamesTheEncodedServiceAddress) {
  EXPECT_EQ(service_address_of("pellix://localhost/_service/http%3A%2F%2F10.0.0.2%3A3866%2Fapi"
                               "%2Fx%3Fa%3D1"),
            "http://10.0.0.2:3866/api/x?a=1");
  EXPECT_TRUE(is_service_path("pellix://localhost/_service/broken%zz"));
  EXPECT_EQ(service_address_of("pellix://localhost/_service/broken%zz"), std::nullopt);
  EXPECT_EQ(service_address_of("pellix://localhost/_service/a/b"), std::nullopt);
  EXPECT_EQ(service_address_of("pellix://localhost/index.html"), std::nullopt);
  EXPECT_EQ(service_address_of("pellix://localhost.example/_service/x"), std::nullopt);
}

TEST(ServicePassthrough, RelaysStatusHeadersMethodAndBody) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.status = 418,
                 .reason = "I'm a teapot",
                 .headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}},
                 .body = R"({"brewed":false})"};
  });
  auto got = perform({.method = "POST",
                      .url = server.url("/api/brew"),
                      .headers = {{"Content-Type", "application/json"}, {"X-Page", "1"}},
                      .body = R"({"tea":"green"})"});
  ASSERT_TRUE(got.got_head);
  EXPECT_EQ(got.got_head->status, 418);
  EXPECT_EQ(got.got_head->reason, "I'm a teapot");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("x-trace"), "abc");
  EXPECT_EQ(got.header("content-length"), std::nullopt);
  EXPECT_EQ(got.body_text(), R"({"brewed":false})");
  EXPECT_EQ(got.error, std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/brew");
  EXPECT_EQ(sent.body, R"({"tea":"green"})");
  EXPECT_EQ(sent.header("x-page"), "1");
}

TEST(ServicePassthrough, HandsOnABodyOfManySmallPiecesAsTheyCome) {
  std::vector<std::string> chunks;
  std::string whole;
  for (int i = 0; i < 200; ++i) {
    chunks.push_back("data: piece " + std::to_string(i) + "\n\n");
    whole += chunks.back();
  }
  LoopbackServer server([&](const CapturedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/event-stream"}},
                 .chunks = chunks,
                 .chunk_delay = std::chrono::milliseconds(1)};
  });
  auto got = perform({.method = "GET", .url = server.url("/stream")});
  EXPECT_EQ(got.body_text(), whole);
  EXPECT_GT(got.pieces.size(), 1u);
  EXPECT_EQ(got.error, std::nullopt);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = perform(c.request);
    EXPECT_FALSE(got.got_head);
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(ServicePassthrough, ReturnsARedirectAsItIs) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}};
  });
  auto got = perform({.method = "GET", .url = server.url("/here")});
  ASSERT_TRUE(got.got_head);
  EXPECT_EQ(got.got_head->status, 302);
  EXPECT_EQ(got.header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServicePassthrough, ADroppedUpstreamEndsWithAnErrorNotACleanEnd) {
  LoopbackServer server([](const CapturedRequest& request) {
    Reply reply{.body = std::string(1000, 'a')};
    if (request.target == "/cut") reply.cut_after = 300;
    return reply;
  });
  auto whole = perform({.method = "GET", .url = server.url("/whole")});
  EXPECT_EQ(whole.error, std::nullopt);
  auto cut = perform({.method = "GET", .url = server.url("/cut")});
  ASSERT_TRUE(cut.got_head);
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(cut.error->starts_with(kConnectFailed)) << *cut.error;
}

// The page leaves while the service holds the rest of its answer back and sends nothing.
TEST(ServicePassthrough, APageThatLeavesDuringASilenceClosesTheUpstreamConnection) {
  const auto gate = std::make_shared<testing::Gate>();
  LoopbackServer server([gate](const CapturedRequest&) {
    return Reply{.chunks = {"first", "rest"}, .gate = gate};
  });
  struct Page : Recorder {
    std::promise<void> first_piece;
    std::atomic<bool> left{false};
    bool body(std::string_view piece) override {
      if (pieces.empty()) first_piece.set_value();
      return Recorder::body(piece);
    }
    bool wanted() override { return !left; }
  } page;
  std::thread worker(
      [&] { perform_service_request({.method = "GET", .url = server.url("/held")}, page); });
  const bool got_first =
      page.first_piece.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  page.left = true;
  const bool closed = server.wait_for_left_while_held(1, std::chrono::seconds(10));
  gate->open();  // lets a transfer that stayed open end
  worker.join();
  EXPECT_TRUE(got_first);
  EXPECT_TRUE(closed);
  EXPECT_EQ(page.pieces, std::vector<std::string>{"first"});
  EXPECT_TRUE(page.error);
}

TEST(ServicePassthrough, APageThatLeavesClosesTheUpstreamConnection) {
  LoopbackServer server([](const CapturedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .endless_chunk = "tick\n"};
  });
  auto got = perform({.method = "GET", .url = server.url("/endless")}, 3);
  EXPECT_EQ(got.pieces.size(), 3u);
  EXPECT_TRUE(got.error);
}

}  // namespace
}  // namespace pellix

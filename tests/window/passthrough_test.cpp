// The service passthrough in the real window: a page of the shell reads a service's answer
// through the reserved path of its own origin.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "loopback_server.h"

namespace pellix {
namespace {

using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;
using window_test::TestWindow;

// Pages from the harness's test set, with the other shell options left at their defaults, so the
// tests below share one setup.
ShellOptions test_pages() {
  ShellOptions options;
  options.pages = window_test_pages();
  return options;
}

// The page address the bridge's passthrough offer gives for a service address.
std::string through_passthrough(const std::string& url) {
  // Yields a JavaScript expression, not an address: callers splice it unquoted into a script,
  // where the page evaluates it. The address lands inside single quotes unescaped, so it must hold
  // no quote, backslash or line break.
  return "window.__PELLIX__.passthrough('" + url + "')";
}

TEST(Passthrough, ThePageReadsStatusHeadersAndAPieceByPieceBody) {
  LoopbackServer server([](const CapturedRequest&) {
    // Status 201 differs from the usual 200, so a status made up along the way would show in the
    // result.
    return Reply{.status = 201,
                 .reason = "Created",
                 .headers = {{"Content-Type", "text/event-stream"}, {"ETag", "\"t1\""}},
                 .chunks = {"data: a\n\n", "data: b\n\n", "data: c\n\n"},
                 .chunk_delay = std::chrono::milliseconds(20)};
  });
  // Declared after the server, so it is destroyed first and the server outlives the page that
  // talks to it.
  TestWindow window(test_pages());
  ASSERT_TRUE(window.wait_loaded());
  // The loop joins pieces until the stream ends, so the expected text holds however the body is
  // split. Each piece is decoded on its own, which works because the body is ASCII; multi-byte
  // text could be cut inside a character.
  const auto result = window.js(
      "const r = await fetch(" + through_passthrough(server.url("/api/chat")) +
      ", {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{\"q\":1}'});"
      "const reader = r.body.getReader(); let text = '';"
      "const dec = new TextDecoder();"
      "for (;;) { const {done, value} = await reader.read(); if (done) break;"
      "  text += dec.decode(value); }"
      "return {status: r.status, type: r.headers.get('content-type'),"
      "        tag: r.headers.get('etag'), text,"
      "        guards: [r.headers.get('content-security-policy'),"
      "                 r.headers.get('x-content-type-options')]};");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value["status"], 201);
  EXPECT_EQ(result.value["type"], "text/event-stream");
  EXPECT_EQ(result.value["tag"], "\"t1\"");
  // The handler sets neither of these headers, so they are added between the service and the page.
  EXPECT_EQ(result.value["guards"], (nlohmann::json{"sandbox", "nosniff"}));
  EXPECT_EQ(result.value["text"], "data: a\n\ndata: b\n\ndata: c\n\n");
  // Fatal on a mismatch, because the next lines index the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, "{\"q\":1}");
}

// The refusal is the shell's own answer, marked as such, with the proxy's refusal text.
TEST(Passthrough, ARefusedAddressIsAnsweredWithTheRefusalTextWithoutSendingAnything) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "x"}; });
  TestWindow window(test_pages());
  ASSERT_TRUE(window.wait_loaded());
  const std::string port = std::to_string(server.port());
  // A refusal resolves the fetch as a 502 rather than rejecting it, which is what lets the page
  // read the marker header and the text.
  const auto result = window.js(
      "const r = await fetch(" + through_passthrough("http://8.8.8.8:" + port + "/") + ");" +
      "return { status: r.status, marked: r.headers.get('x-pellix-passthrough-error'),"
      "         guards: [r.headers.get('content-security-policy'),"
      "                  r.headers.get('x-content-type-options')],"
      "         text: await r.text() };");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, (nlohmann::json{{"status", 502},
                                          {"marked", "1"},
                                          {"guards", {"sandbox", "nosniff"}},
                                          {"text", "仅允许访问本机或局域网Pellix服务"}}));
  EXPECT_EQ(server.connections(), 0u);
}

// The page's body is read in pieces and sent whole; past the passthrough's limit nothing is sent
// and the page reads the shell's text naming the limit.
TEST(Passthrough, ARequestBodyIsSentWholeUpToItsLimit) {
  // Answers with the number of body bytes received, so the page can check the size without getting
  // the body back.
  LoopbackServer server([](const CapturedRequest& request) {
    return Reply{.body = std::to_string(request.body.size())};
  });
  TestWindow window(test_pages());
  ASSERT_TRUE(window.wait_loaded());
  // Each 'b' is one byte in UTF-8, so `size` is also the byte count. The first body is 3145728 + 5
  // = 3145733 bytes, the odd 5 leaving a short last piece for power-of-two piece sizes; the second
  // is 1 MiB past the 32 MiB limit.
  const auto result = window.js(
      "const send = async (size) => {"
      "  const r = await fetch(" +
      through_passthrough(server.url("/api/sessions")) +
      ","
      "    { method: 'POST', body: 'b'.repeat(size) });"
      "  return { status: r.status, marked: r.headers.get('x-pellix-passthrough-error'),"
      "           text: await r.text() };"
      "};"
      "return [await send(3 * 1024 * 1024 + 5), await send(33 * 1024 * 1024)];");
  ASSERT_TRUE(result.ok) << result.error;
  // A null marker means the header is absent: that answer came from the service, while "1" marks
  // the shell's own.
  EXPECT_EQ(
      result.value,
      (nlohmann::json{{{"status", 200}, {"marked", nullptr}, {"text", "3145733"}},
                      {{"status", 502}, {"marked", "1"}, {"text", "请求体超过 32 MiB 上限"}}}));
  // Two sends but one request: the oversized one never became a request at the service.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace pellix

/*
 * Drives a command table through invoke and checks what each call answers. An unknown name or
 * unusable arguments are answered inside invoke itself, so those tests read the answer straight
 * away. A call that gets as far as a request is answered later through the loop's poster, so its
 * test must pump the loop with run_until before reading anything.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_json.h"
#include "loopback_server.h"
#include "main_loop.h"

namespace pellix {
namespace {

using nlohmann::json;

using testing::Answer;
using testing::MainLoop;

// A body left out becomes a JSON null rather than a missing key, so all five keys are present and
// a test can spoil just one.
json call_args(const std::string& url, json body = nullptr) {
  return {{"method", "POST"},
          {"url", url},
          {"headers", json::object()},
          {"body", body},
          {"timeoutMs", 30000}};
}

TEST(CommandTable, HoldsExactlyHttpJson) {
  MainLoop loop;
  EXPECT_EQ(make_command_table(loop.poster()).names(), std::vector<std::string>{"http_json"});
}

TEST(CommandTable, RejectsUnknownNamesAtOnce) {
  MainLoop loop;
  const CommandTable table = make_command_table(loop.poster());
  // A prefix match would accept "http_jsonx" and a case-blind one "HTTP_JSON"; only a whole, exact
  // match turns down both.
  for (const char* name : {"http_jsonx", "HTTP_JSON", "", "plugin:window|start_dragging"}) {
    Answer answer;
    table.invoke(name, call_args("http://127.0.0.1:9/"), answer.reply());
    ASSERT_EQ(answer.count, 1) << name;
    EXPECT_EQ(answer.error(), unknown_command_error(name));
  }
  EXPECT_EQ(unknown_command_error("open"), "未知命令: open");
}

TEST(HttpJsonCommand, ArgumentErrorsRejectBeforeAnyRequest) {
  testing::LoopbackServer server([](const testing::CapturedRequest&) { return testing::Reply{}; });
  MainLoop loop;
  const CommandTable table = make_command_table(loop.poster());
  // The URL leads to a live server, so a request sent despite bad arguments would show in its
  // connection count.
  const json good = call_args(server.url("/api/health"));
  json no_url = good;
  no_url.erase("url");
  json textual_timeout = good;
  textual_timeout["timeoutMs"] = "30000";
  json negative_timeout = good;
  negative_timeout["timeoutMs"] = -1;
  for (const json& args :
       {no_url, textual_timeout, negative_timeout, json(nullptr), json::array()}) {
    const auto decoded = decode_http_json_args(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << args;
    Answer answer;
    table.invoke("http_json", args, answer.reply());
    ASSERT_EQ(answer.count, 1) << args;
    // The expected text comes from the decoder, which ties the two together without fixing the
    // wording here.
    EXPECT_EQ(answer.error(), std::get<std::string>(decoded));
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpJsonCommand, AnswersOnTheMainLoopWithTheResultRecord) {
  testing::LoopbackServer server([](const testing::CapturedRequest& request) {
    testing::Reply reply;
    reply.status = 201;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = json{{"echo", json::parse(request.body)}}.dump();
    return reply;
  });
  MainLoop loop;
  const CommandTable table = make_command_table(loop.poster());
  Answer answer;
  table.invoke("http_json", call_args(server.url("/api/x"), {{"q", "你好"}}), answer.reply());
  EXPECT_EQ(answer.count, 0) << "answered before the request ran";
  ASSERT_TRUE(loop.run_until([&] { return answer.done(); }));
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  const json expected_body = {{"echo", {{"q", "你好"}}}};
  // Both sides use dump() with its compact default, so raw can be compared byte for byte.
  EXPECT_EQ(
      answer.result(),
      (json{
          {"status", 201}, {"ok", true}, {"body", expected_body}, {"raw", expected_body.dump()}}));
}

TEST(HttpJsonCommand, RequestFailuresRejectWithTheirText) {
  MainLoop loop;
  const CommandTable table = make_command_table(loop.poster());
  Answer answer;
  // These arguments decode well; the refusal comes from the request stage and so arrives through
  // the loop.
  table.invoke("http_json", call_args("https://127.0.0.1/"), answer.reply());
  ASSERT_TRUE(loop.run_until([&] { return answer.done(); }));
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(answer.error(), "仅允许访问本机或局域网Pellix服务");
}

}  // namespace
}  // namespace pellix

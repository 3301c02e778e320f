// Run modes and the task tree in the real window: the shipped page against a service on this
// computer, its agent calls made by the page itself and its tree read through the bridge.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

// The run test reads three of these values back from the page: the name Dorsa, defaultTier PX-4
// and its fee 0.15 together make the hint "PX-4 Dorsa ¥0.15/轮". Change one here and the
// expectations there must follow.
const json kModes = {{"ok", true},
                     {"tierNames", {{"PX-3", "Cirro"}, {"PX-4", "Dorsa"}, {"PX-5", "Evra"}}},
                     {"modes",
                      {{{"id", "agent"},
                        {"name", "Agent 模式(单智能体)"},
                        {"icon", "🤖"},
                        {"minTier", "PX-3"},
                        {"defaultTier", "PX-4"},
                        {"free", nullptr},
                        {"feePerTurn", {{"PX-3", 0.05}, {"PX-4", 0.15}, {"PX-5", 0.4}}}}}}};

// The first tool call carries a result and the second has none, so one run covers both card states
// the test expects, 完成 and 失败. The content string is compared with the drawn reply word for word.
const json kAgentResult = {
    {"ok", true},
    {"content", "Agent 完成: 整理发布计划"},
    {"mode", "agent"},
    {"turnCount", 2},
    {"error", nullptr},
    {"tools",
     {{{"type", "call"},
       {"tool", "kb.search"},
       {"args", {{"q", "发布计划"}}},
       {"result", "找到 3 条相关记录"}},
      {{"type", "call"}, {"tool", "memory.search"}, {"args", {{"query", "发布"}}}}}}};

// Nodes are keyed by id and linked by parentId, so root, g-release and t-tests form one chain and
// give three rows. The group holds a single task, already complete, which is where the expected
// roll-up of 1/1 comes from.
const json kTree = {
    {"revision", 3},
    {"rootId", "root"},
    {"stats", {{"total", 3}, {"active", 1}, {"complete", 1}}},
    {"nodes",
     {{"root", {{"id", "root"}, {"kind", "root"}, {"name", "全部任务"}, {"status", "active"}}},
      {"g-release",
       {{"id", "g-release"},
        {"kind", "group"},
        {"name", "发布 0.4.0"},
        {"parentId", "root"},
        {"status", "active"}}},
      {"t-tests",
       {{"id", "t-tests"},
        {"kind", "task"},
        {"name", "修复测试"},
        {"parentId", "g-release"},
        {"status", "complete"}}}}}};

// The service's answers by "METHOD path"; anything else is a 404.
LoopbackServer::Handler service_answers() {
  const std::map<std::string, json> answers = {
      {"GET /api/health", {{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}},
      {"GET /api/agent/modes", kModes},
      {"POST /api/agent/run", kAgentResult},
      {"GET /api/tree", kTree},
  };
  // The table is captured by value because the handler outlives this function's local map.
  return [answers](const CapturedRequest& request) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    // The query is cut off before the lookup: "/api/tree?x=1" becomes "/api/tree". Without a '?',
    // find returns npos and substr keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto found = answers.find(request.method + " " + path);
    if (found == answers.end()) {
      reply.status = 404;
      reply.reason = "Not Found";
      reply.body = json{{"error", "not found"}}.dump();
    } else {
      reply.body = found->second.dump();
    }
    return reply;
  };
}

// Returns the first match, or null if there is none. The pointer points into the caller's vector,
// so that vector must stay alive while the request is read. Unlike the handler, this compares the
// whole target, query included.
const CapturedRequest* find_request(const std::vector<CapturedRequest>& requests,
                                    const std::string& method, const std::string& target) {
  for (const auto& request : requests) {
    if (request.method == method && request.target == target) return &request;
  }
  return nullptr;
}

// An agent run from the composer reaches the service as the page's own request, through the
// shell's passthrough, and its tool cards and reply are drawn.
TEST(ShippedPage, AgentRunIsDrawnFromALoopbackService) {
  // Declared before the window so that it is destroyed after it, and the service still answers
  // while the page is being closed.
  LoopbackServer service(service_answers());
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  const JsResult r = w.page_js(R"js(
    const hint = document.getElementById('mode-hint');
    // The mode table comes from the service: its fee note replaces the built-in one.
    await until(() => hint.textContent.includes('Dorsa'), 200);
    document.querySelector('.mode-btn[data-mode="agent"]').click();
    send('整理发布计划');
    await pause();
    await until(idle, 400);
    const wrap = lastWrap();
    const cards = [...(wrap?.querySelectorAll('.tool-card') ?? [])];
    return {
      hint: hint.textContent,
      reply: wrap?.querySelector('.bubble.assistant')?.textContent ?? null,
      cards: cards.map((c) => [c.querySelector('.tool-name').textContent,
                               c.querySelector('.st-text').textContent]),
      errors: document.querySelectorAll('#chat-box .bubble.error').length,
    };
  )js");
  // Stops here on a script error, since the checks below index into a value that would not be
  // there.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["reply"], "Agent 完成: 整理发布计划");
  // A call without a result is shown as failed.
  EXPECT_EQ(r.value["cards"], json::array({json::array({"kb.search", "完成"}),
                                           json::array({"memory.search", "失败"})}));
  EXPECT_EQ(r.value["errors"], 0);
  EXPECT_NE(r.value["hint"].get<std::string>().find("PX-4 Dorsa ¥0.15/轮"), std::string::npos)
      << r.value["hint"];

  // Kept in a named vector because `run` points into it and its body is read further down.
  const auto requests = service.requests();
  const CapturedRequest* run = find_request(requests, "POST", "/api/agent/run");
  ASSERT_NE(run, nullptr);
  const json body = json::parse(run->body);
  // Compares just the last message, so the page may send others before it.
  EXPECT_EQ(body["messages"].back(), (json{{"role", "user"}, {"content", "整理发布计划"}}));
  // The test picks no tier, so PX-4 here is the defaultTier from kModes.
  EXPECT_EQ(body["model"], "PX-4");
  EXPECT_NE(find_request(requests, "GET", "/api/agent/modes"), nullptr);
}

// The task tree tab loads at start-up: rows, roll-up and the revision line.
TEST(ShippedPage, TaskTreeLoadsFromALoopbackService) {
  LoopbackServer service(service_answers());
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  // Waits for three rows before reading, as the tree arrives after the page has opened.
  const JsResult r = w.page_js(R"js(
    const rows = () => [...document.querySelectorAll('#tree-box .trow .tnode-name')];
    await until(() => rows().length >= 3, 200);
    return { rows: rows().map((n) => n.textContent),
             stats: document.getElementById('tree-stats').textContent,
             rollUps: [...document.querySelectorAll('#tree-box .tnode-goal')].map((n) => n.textContent) };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["rows"], (json{"全部任务", "发布 0.4.0", "修复测试"}));
  // rfind with position 0 tests for a prefix, leaving the rest of the line free.
  EXPECT_TRUE(r.value["stats"].get<std::string>().rfind("rev 3 · ", 0) == 0) << r.value["stats"];
  // A one-element array: the group is the one row expected to carry a roll-up.
  EXPECT_EQ(r.value["rollUps"], (json{"完成 1/1 · 全部完成 ✅"}));
  EXPECT_NE(find_request(service.requests(), "GET", "/api/tree"), nullptr);
}

}  // namespace
}  // namespace pellix::window_test

// The shipped page in the real window with the shell's passthrough: its modules load from their
// folders, chat replies stream and stop, the page's own requests and the service's images reach a
// service on a private-network address, and pages of other origins get nothing from it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::Gate;
using testing::LoopbackServer;
using testing::Reply;

// A 1×1 PNG, the image the service hands out.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

std::string png_bytes() {
  gsize length = 0;
  const std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(kPngBase64, &length),
                                                         g_free);
  return {reinterpret_cast<const char*>(bytes.get()), length};
}

const json kModes = {{"ok", true},
                     {"tierNames", {{"PX-3", "Cirro"}, {"PX-4", "Dorsa"}}},
                     {"modes",
                      {{{"id", "agent"},
                        {"name", "Agent 模式(单智能体)"},
                        {"icon", "🤖"},
                        {"minTier", "PX-3"},
                        {"defaultTier", "PX-4"},
                        {"free", nullptr},
                        {"feePerTurn", {{"PX-3", 0.05}, {"PX-4", 0.15}}}}}}};

const json kAgentResult = {{"ok", true},       {"content", "Agent 完成: 整理发布计划"},
                           {"mode", "agent"},  {"turnCount", 1},
                           {"error", nullptr}, {"tools", json::array()}};

Reply json_reply(const json& body) {
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// The service: a chat reply in three pieces (the rest held at `gate` after the first, when one is
// given), the session store, the mode list and an agent run, image generation and its image.
LoopbackServer::Handler service_answers(std::shared_ptr<Gate> gate = nullptr) {
  return [gate](const CapturedRequest& request) {
    const std::string key =
        request.method + " " + request.target.substr(0, request.target.find('?'));
    if (key == "POST /api/chat") {
      return Reply{
          .headers = {{"Content-Type", "text/event-stream"}},
          .chunks = {"data: {\"delta\":\"第一段\"}\n\n", "data: {\"delta\":\"，其余\"}\n\n",
                     "data: {\"delta\":\"\",\"done\":true,\"model\":\"PX-1\"}\n\n"},
          .gate = gate};
    }
    if (key == "GET /files/out/a.png") {
      return Reply{.headers = {{"Content-Type", "image/png"}}, .body = png_bytes()};
    }
    const std::map<std::string, json> answers = {
        {"GET /api/health", {{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}},
        {"GET /api/sessions", {{"sessions", json::array()}}},
        {"POST /api/sessions", {{"ok", true}}},
        {"GET /api/agent/modes", kModes},
        {"POST /api/agent/run", kAgentResult},
        {"POST /api/images/generate", {{"ok", true}, {"images", {"/files/out/a.png"}}}},
    };
    const auto found = answers.find(key);
    if (found != answers.end()) return json_reply(found->second);
    Reply missing = json_reply({{"error", "NOT_FOUND"}});
    missing.status = 404;
    missing.reason = "Not Found";
    return missing;
  };
}

// What page storage holds of the sessions, role by role.
constexpr const char* kStoredRoles = R"js(
  const storedRoles = () => JSON.parse(localStorage.getItem('pellix.sessions.v1') || '[]')
    .flatMap((s) => s.messages.map((m) => m.role));
)js";

JsResult run_page(TestWindow& w, const std::string& body) { return w.page_js(kStoredRoles + body); }

std::vector<CapturedRequest> requests_to(const LoopbackServer& service, const std::string& method,
                                         const std::string& path) {
  std::vector<CapturedRequest> found;
  for (const auto& request : service.requests()) {
    if (request.method == method && request.target.substr(0, request.target.find('?')) == path) {
      found.push_back(request);
    }
  }
  return found;
}

// The page's modules in folders below its root, keyed by their paths ("/workspace/send.js").
std::vector<std::string> nested_modules() {
  std::vector<std::string> keys;
  for (const PageEntry& entry : embedded_pages()) {
    const std::string_view key = entry.key;
    if (key.ends_with(".js") && key.find('/', 1) != std::string_view::npos) keys.emplace_back(key);
  }
  return keys;
}

bool has_assistant_message(const CapturedRequest& session_post) {
  const json body = json::parse(session_post.body);
  for (const auto& message : body.at("messages")) {
    if (message["role"] == "assistant") return true;
  }
  return false;
}

TEST(PassthroughPage, AStreamedReplyShowsItsFirstPieceWhileTheServiceHoldsTheRest) {
  const auto gate = std::make_shared<Gate>();
  LoopbackServer service(service_answers(gate));
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));

  const JsResult first = run_page(w, R"js(
    send('你好');
    const shown = await until(() => replyText() !== '');
    return { shown, text: replyText(), running: !idle() };
  )js");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, (json{{"shown", true}, {"text", "第一段"}, {"running", true}}));

  gate->open();
  const JsResult done = run_page(w, R"js(
    const finished = await until(idle);
    return { finished, text: replyText(), roles: storedRoles(),
             errors: document.querySelectorAll('#chat-box .bubble.error').length };
  )js");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value, (json{{"finished", true},
                              {"text", "第一段，其余"},
                              {"roles", {"user", "assistant"}},
                              {"errors", 0}}));
  const auto chats = requests_to(service, "POST", "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  const json body = json::parse(chats[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"].back(), (json{{"role", "user"}, {"content", "你好"}}));

  // The turn ran through modules in folders: the table keeps their paths, and the page scheme
  // serves them as JavaScript (the web view refuses a module script of any other type).
  const std::vector<std::string> nested = nested_modules();
  EXPECT_NE(std::ranges::find(nested, "/workspace/send.js"), nested.end());
  const JsResult types = w.js("const paths = " + json(nested).dump() + ";" + R"js(
    const typeOf = async (path) => [path, (await fetch(path)).headers.get('content-type')];
    return Object.fromEntries(await Promise.all(paths.map(typeOf)));
  )js");
  ASSERT_TRUE(types.ok) << types.error;
  json expected = json::object();
  for (const auto& path : nested) expected[path] = "text/javascript; charset=utf-8";
  EXPECT_EQ(types.value, expected);
}

TEST(PassthroughPage, StopDuringAReplyClosesTheServiceConnectionAndStoresNothing) {
  const auto gate = std::make_shared<Gate>();
  LoopbackServer service(service_answers(gate));
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));

  const JsResult r = run_page(w, R"js(
    send('你好');
    await until(() => replyText() !== '');
    document.getElementById('send-btn').click();
    const stopped = await until(idle);
    return { stopped, text: replyText(), roles: storedRoles(),
             note: lastWrap()?.textContent.includes('已手动停止(保留已生成部分)') ?? false };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            (json{{"stopped", true}, {"text", "第一段"}, {"roles", {"user"}}, {"note", true}}));
  // The service sees its connection closed while it still holds the rest of the reply.
  EXPECT_TRUE(spin_until([&] { return service.left_while_held() == 1; }, 10s));
  for (const auto& post : requests_to(service, "POST", "/api/sessions")) {
    EXPECT_FALSE(has_assistant_message(post)) << post.body;
  }
}

// A reply that is one 1 MiB line without a break (a base64 blob), in 64 pieces of 16 KiB; the
// second half waits at `gate`.
Reply one_long_line(const std::shared_ptr<Gate>& gate) {
  constexpr std::size_t kPieces = 64;
  constexpr std::size_t kPieceChars = 16 * 1024;
  std::string piece;
  while (piece.size() < kPieceChars) piece += "QmFzZTY0";
  piece.resize(kPieceChars);
  Reply reply{
      .headers = {{"Content-Type", "text/event-stream"}}, .gate = gate, .gate_after = kPieces / 2};
  for (std::size_t i = 0; i < kPieces; ++i) {
    reply.chunks.push_back("data: " + json{{"delta", piece}}.dump() + "\n\n");
  }
  reply.chunks.push_back("data: {\"delta\":\"\",\"done\":true,\"model\":\"PX-1\"}\n\n");
  return reply;
}

TEST(PassthroughPage, StopDuringAOneMebibyteLineEndsTheTurn) {
  const auto gate = std::make_shared<Gate>();
  const auto answers = service_answers();
  LoopbackServer service([&](const CapturedRequest& request) {
    return request.target == "/api/chat" ? one_long_line(gate) : answers(request);
  });
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));

  // The page is still drawing half a megabyte of one line when Stop is pressed; the turn must end
  // well inside `until`'s bound (30 s) rather than after the line is laid out. Its time is measured
  // by the hostile-reply benchmark.
  const JsResult r = run_page(w, R"js(
    send('给我一段 base64');
    const started = await until(() => replyText().length > 0 || !!lastWrap()?.querySelector('.long-line'));
    document.getElementById('send-btn').click();
    const stopped = await until(idle);
    return { started, stopped, roles: storedRoles(),
             note: lastWrap()?.textContent.includes('已手动停止(保留已生成部分)') ?? false };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            (json{{"started", true}, {"stopped", true}, {"roles", {"user"}}, {"note", true}}));
  EXPECT_TRUE(spin_until([&] { return service.left_while_held() == 1; }, 10s));
}

TEST(PassthroughPage, APageOfAnotherOriginGetsNothingFromIt) {
  LoopbackServer server([](const CapturedRequest& request) {
    if (request.target == "/foreign.html") {
      return Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                   .body = "<!doctype html><title>foreign</title>"};
    }
    return Reply{.headers = {{"Content-Type", "image/png"}}, .body = png_bytes()};
  });
  // With the window's guard off, as if a foreign page had got past it.
  ShellOptions options;
  options.pages = window_test_pages();
  options.start_path = "/guide.html";
  options.keep_to_own_pages = false;
  TestWindow w(options);
  ASSERT_TRUE(w.wait_loaded());
  webkit_web_view_load_uri(w.view(), server.url("/foreign.html").c_str());
  ASSERT_TRUE(w.wait_loaded(2));
  const JsResult r = w.js("const secret = " + json(server.url("/secret.png")).dump() + ";" + R"js(
    const reserved = 'pellix://localhost/_service/' + encodeURIComponent(secret);
    let fetched;
    try { fetched = (await fetch(reserved)).status; } catch (e) { fetched = 'failed'; }
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('failed');
      img.src = reserved;
    });
    return { fetched, image };
  )js");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"fetched", "failed"}, {"image", "failed"}}));
  EXPECT_TRUE(requests_to(server, "GET", "/secret.png").empty());
}

// The private-network address given to this test's own network namespace.
constexpr const char* kPrivateAddress = "10.213.0.7";
constexpr const char* kInNamespaceVariable = "PELLIX_TEST_PRIVATE_ADDRESS";

struct Outcome {
  bool ran = false;
  int status = -1;
  std::string output;
};

Outcome run_command(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** base_env = g_get_environ();
  for (const auto& e : env) {
    const auto eq = e.find('=');
    base_env = g_environ_setenv(base_env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  const std::unique_ptr<char*, decltype(&g_strfreev)> envp(base_env, g_strfreev);
  char* out = nullptr;
  char* err = nullptr;
  Outcome outcome;
  outcome.ran = g_spawn_sync(nullptr, argv.data(), envp.get(), G_SPAWN_SEARCH_PATH, nullptr,
                             nullptr, &out, &err, &outcome.status, nullptr);
  const std::unique_ptr<char, decltype(&g_free)> out_owned(out, g_free), err_owned(err, g_free);
  if (out) outcome.output += out;
  if (err) outcome.output += err;
  return outcome;
}

bool exited_cleanly(const Outcome& outcome) {
  return outcome.ran && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

// A service on a private-network address of this machine, inside a network namespace this test
// makes for itself (no traffic to such an address leaves it): the shipped page reaches it through
// the passthrough with a chat stream, an agent run, the session store and an image.
TEST(PassthroughPage, ReachesAServiceOnAPrivateNetworkAddress) {
  if (!std::getenv(kInNamespaceVariable)) {
    const std::string setup =
        std::string("ip link set lo up && ip addr add ") + kPrivateAddress + "/32 dev lo";
    if (!exited_cleanly(run_command({"unshare", "--net", "sh", "-c", setup}, {}))) {
      GTEST_SKIP() << "no network namespace with a private address can be made here "
                      "(needs root, unshare and ip)";
    }
    const std::string filter =
        "--gtest_filter=PassthroughPage.ReachesAServiceOnAPrivateNetworkAddress";
    const Outcome inside =
        run_command({"unshare", "--net", "sh", "-c", setup + " && exec \"$0\" \"$1\"",
                     std::filesystem::read_symlink("/proc/self/exe").string(), filter},
                    {std::string(kInNamespaceVariable) + "=" + kPrivateAddress});
    EXPECT_TRUE(exited_cleanly(inside)) << inside.output;
    return;
  }

  LoopbackServer service(service_answers(), kPrivateAddress);
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  const JsResult chat = run_page(w, R"js(
    send('你好');
    await pause();
    return { done: await until(idle), reply: replyText(), errors: errorRows() };
  )js");
  ASSERT_TRUE(chat.ok) << chat.error;
  EXPECT_EQ(chat.value,
            (json{{"done", true}, {"reply", "第一段，其余"}, {"errors", json::array()}}));

  const JsResult agent = run_page(w, R"js(
    // The agent mode's fee note comes from the service's mode list.
    document.querySelector('.mode-btn[data-mode="agent"]').click();
    const hint = document.getElementById('mode-hint');
    const listed = await until(() => hint.textContent.includes('PX-4 Dorsa ¥0.15/轮'));
    send('整理发布计划');
    await pause();
    return { listed, done: await until(idle), reply: replyText(), errors: errorRows() };
  )js");
  ASSERT_TRUE(agent.ok) << agent.error;
  EXPECT_EQ(agent.value, (json{{"listed", true},
                               {"done", true},
                               {"reply", "Agent 完成: 整理发布计划"},
                               {"errors", json::array()}}));

  const JsResult image = run_page(w, R"js(
    input.value = '一只猫';
    document.getElementById('gen-image-btn').click();
    const shown = () => document.querySelector('#chat-box img.gen-preview');
    await until(() => shown()?.complete);
    return { throughPassthrough: shown()?.src.startsWith('pellix://localhost/_service/') ?? false,
             width: shown()?.naturalWidth ?? 0 };
  )js");
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.value, (json{{"throughPassthrough", true}, {"width", 1}}));
  EXPECT_EQ(requests_to(service, "POST", "/api/chat").size(), 1u);
  EXPECT_EQ(requests_to(service, "POST", "/api/agent/run").size(), 1u);
  EXPECT_EQ(requests_to(service, "GET", "/files/out/a.png").size(), 1u);
  EXPECT_FALSE(requests_to(service, "GET", "/api/sessions").empty());
  const auto posts = requests_to(service, "POST", "/api/sessions");
  ASSERT_FALSE(posts.empty());
  EXPECT_TRUE(has_assistant_message(posts.back())) << posts.back().body;
}

}  // namespace
}  // namespace pellix::window_test

// The conversation archive as the page reaches it in the real window: what the shipped page
// saves is there for the next window on the same data folder, in the archive file beside its
// page storage; frames of other origins and pages that are not the app's get nothing from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

// A window whose storage is the given folder, kept across windows.
ShellOptions on_folder(ShellOptions options, const std::filesystem::path& folder) {
  options.data_folder = folder.string();
  return options;
}

// A service that answers a chat turn, its health check, and keeps no sessions of its own, so what
// comes back after a restart can only come from the archive.
Reply service_answer(const CapturedRequest& request) {
  const std::string key = request.method + " " + request.target.substr(0, request.target.find('?'));
  if (key == "POST /api/chat") {
    return Reply{
        .headers = {{"Content-Type", "text/event-stream"}},
        .chunks = {"data: {\"delta\":\"收到\"}\n\n", "data: {\"delta\":\"\",\"done\":true}\n\n"}};
  }
  const json body = key == "GET /api/health"
                        ? json{{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}}
                    : key == "GET /api/sessions" ? json{{"sessions", json::array()}}
                                                 : json{{"ok", true}};
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

JsResult invoke(TestWindow& w, const std::string& command, const json& args) {
  return w.js("return await window.__PELLIX__.core.invoke(" + json(command).dump() + ", " +
              args.dump() + ");");
}

TEST(Archive, WhatTheShippedPageSavesIsThereForTheNextWindow) {
  const auto folder = scratch_folder("archive");
  const json record = {
      {"id", "s-窗口"},
      {"title", "存档 'quoted' \"title\""},
      {"createdAt", "2026-12-18T01:00:00.000Z"},
      {"updatedAt", "2026-12-18T01:30:00.000Z"},
      {"meta", {{"pins", {1}}}},
      {"messages",
       {{{"role", "user"}, {"content", "你好 👋"}},
        {{"role", "assistant"}, {"content", "hello"}, {"model", "m1"}}}},
  };
  {
    TestWindow w(on_folder(shipped_pages(), folder), TestWindow::Storage::program);
    ASSERT_TRUE(open_shipped_page(w, json::object()));
    const JsResult saved =
        invoke(w, "archive_save", {{"sessions", {record}}, {"working", {"s-窗口"}}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, (json{{"saved", 1}}));
  }
  TestWindow w(on_folder(shipped_pages(), folder), TestWindow::Storage::program);
  ASSERT_TRUE(open_shipped_page(w, json::object()));
  const JsResult started = invoke(w, "archive_start", json::object());
  ASSERT_TRUE(started.ok) << started.error;
  const auto file = folder / "data" / "archive" / "conversations.sqlite3";
  EXPECT_EQ(started.value, (json{{"movedAside", nullptr},
                                 {"working", {"s-窗口"}},
                                 {"deleted", json::array()},
                                 {"path", file.string()}}));
  EXPECT_TRUE(std::filesystem::exists(file));
  const JsResult loaded = invoke(w, "archive_load", {{"ids", {"s-窗口"}}, {"last", 0}});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  json expected = record;
  expected["total"] = 2;
  EXPECT_EQ(loaded.value, (json{{"sessions", {expected}}}));
}

// Sandboxed frames inside the app's page post archive commands to the bridge's handler
// directly, without the key and with a guessed one; a page of another origin in the main frame
// does so with the real key. None gets an answer, and nothing of theirs is saved.
TEST(Archive, FramesAndPagesOfOtherOriginsGetNothing) {
  LoopbackServer service([](const CapturedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                 .body = "<!doctype html><title>elsewhere</title>"};
  });
  ShellOptions options;
  options.keep_to_own_pages = false;
  TestWindow w(options);
  ASSERT_TRUE(w.wait_loaded());
  const std::string frame_script = R"js(
    const core = window.webkit.messageHandlers.core;
    const call = (message) => core.postMessage(message).then(
      (answer) => answer === undefined ? 'none' : answer, (e) => 'rejected: ' + e.message);
    const save = { sessions: [{ id: 'from-frame', title: '', createdAt: '', updatedAt: '',
                                messages: [{ role: 'user', content: 'x' }] }] };
    (async () => {
      parent.postMessage({
        save: await call(JSON.stringify({ cmd: 'archive_save', args: save })),
        guessedKey: await call(JSON.stringify({ key: '0'.repeat(32), cmd: 'archive_save', args: save })),
        exported: await call(JSON.stringify({ cmd: 'archive_export', args: {} })),
      }, '*');
    })();
  )js";
  const JsResult framed = w.js("const frameScript = " + json(frame_script).dump() + ";" + R"js(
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
    return reports;
  )js");
  ASSERT_TRUE(framed.ok) << framed.error;
  const json refused = {{"save", "none"}, {"guessedKey", "none"}, {"exported", "none"}};
  EXPECT_EQ(framed.value, (json{refused, refused}));

  const std::string elsewhere = service.url("/elsewhere");
  webkit_web_view_load_uri(w.view(), elsewhere.c_str());
  ASSERT_TRUE(spin_until([&] {
    return webkit_web_view_get_uri(w.view()) == elsewhere && !webkit_web_view_is_loading(w.view());
  }));
  ASSERT_FALSE(w.shell().showing_own_page());
  const JsResult foreign = w.js("const key = " + json(w.shell().bridge_key()).dump() + ";" + R"js(
    const message = JSON.stringify({ key, cmd: 'archive_save', args: { sessions: [
      { id: 'from-elsewhere', title: '', createdAt: '', updatedAt: '', messages: [] }] } });
    const answer = await window.webkit.messageHandlers.core.postMessage(message);
    return { bridge: typeof window.__PELLIX__, answer: answer === undefined ? 'none' : answer };
  )js");
  ASSERT_TRUE(foreign.ok) << foreign.error;
  EXPECT_EQ(foreign.value, (json{{"bridge", "undefined"}, {"answer", "none"}}));

  // Back on the app's page, the archive holds nothing of theirs.
  webkit_web_view_load_uri(w.view(), "pellix://localhost/index.html");
  ASSERT_TRUE(w.wait_loaded(3));
  const JsResult exported = invoke(w, "archive_export", json::object());
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.value, (json{{"sessions", json::array()}}));
}

// Two conversations made through the composer; the program closes; its page storage is deleted
// (a damaged or emptied store, another window's, a profile cleaned by hand). The next start takes
// both back from the archive and says so.
TEST(Archive, ARestartAfterPageStorageWasDeletedTakesTheConversationsBack) {
  LoopbackServer service(service_answer);
  const auto folder = scratch_folder("archive-restart");
  {
    TestWindow w(on_folder(shipped_pages(), folder), TestWindow::Storage::program);
    ASSERT_TRUE(open_shipped_page(w, service.url("")));
    const JsResult made = w.page_js(R"js(
      send('第一个会话的问题');
      await pause();
      await until(idle);
      document.getElementById('new-session').click();
      send('第二个会话');
      await pause();
      await until(idle);
      const ids = JSON.parse(localStorage.getItem('pellix.sessions.v1')).map((s) => s.id);
      // The archive answers a save once it is on disk; wait until both are there.
      const archived = async () => (await window.__PELLIX__.core.invoke('archive_load',
        { ids, last: 0 })).sessions.reduce((n, s) => n + s.messages.length, 0);
      for (let i = 0; i < 200 && (await archived()) < 4; i++) await pause();
      return { ids, archived: await archived() };
    )js");
    ASSERT_TRUE(made.ok) << made.error;
    ASSERT_EQ(made.value["archived"], 4);
  }
  std::filesystem::remove_all(folder / "data" / "localstorage");

  TestWindow w(on_folder(shipped_pages(), folder), TestWindow::Storage::program);
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  const std::string titles_shown =
      "[...document.querySelectorAll('#session-list .session-title')].map((n) => n.textContent)"
      ".join() === '第二个会话,第一个会话的问题'";
  ASSERT_TRUE(w.page_until(titles_shown));
  // Once more with the service address in place, so the message is not crowded out by the
  // first-run question of a page that lost its address with its storage.
  ASSERT_TRUE(
      w.js("localStorage.removeItem('pellix.sessions.v1'); location.reload(); return true;").ok);
  ASSERT_TRUE(w.wait_loaded(3));
  ASSERT_TRUE(
      w.page_until("document.getElementById('status-text').textContent"
                   ".startsWith('已从会话存档恢复')"));
  const JsResult back = w.js(R"js(
    return {
      status: document.getElementById('status-text').textContent,
      titles: [...document.querySelectorAll('#session-list .session-title')].map((n) => n.textContent),
      flow: [...document.querySelectorAll('#chat-box .bubble')].map((n) => n.textContent),
    };
  )js");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value["status"], "已从会话存档恢复 2 个会话(页面存储中缺少它们)");
  EXPECT_EQ(back.value["titles"], (json{"第二个会话", "第一个会话的问题"}));
  EXPECT_EQ(back.value["flow"], (json{"第二个会话", "收到"}));
}

// "全部会话" in the app lists the archive, every conversation, newest first, with its message
// count; one that is not in the working set opens with its messages from the archive.
TEST(Archive, AllConversationsListsTheArchiveAndOpensOneOfThem) {
  LoopbackServer service(service_answer);
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  json sessions = json::array();
  for (int i = 1; i <= 30; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-%02dT08:00:00.000Z", (i % 28) + 1);
    json messages = json::array();
    for (int m = 0; m < 3 + i; ++m)
      messages.push_back({{"role", m % 2 ? "assistant" : "user"},
                          {"content", "第" + std::to_string(i) + "个 · " + std::to_string(m)}});
    sessions.push_back({{"id", "a" + std::to_string(i)},
                        {"title", "存档会话" + std::to_string(i)},
                        {"createdAt", at},
                        {"updatedAt", at},
                        {"messages", messages}});
  }
  ASSERT_TRUE(invoke(w, "archive_save", {{"sessions", sessions}}).ok);
  const JsResult listed = w.page_js(R"js(
    document.getElementById('stab-sessions').click();
    document.getElementById('all-sessions-btn').click();
    const rows = () => [...document.querySelectorAll('#all-sessions-list .all-session-row')];
    await until(() => rows().length >= 30);
    return rows().map((r) => [r.querySelector('.all-session-title').textContent,
                              r.querySelector('.all-session-meta').textContent.split(' · ')[0]]);
  )js");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_GE(listed.value.size(), 30u);
  // a27 has the newest date (the 28th), then a26 (the 27th); a28's date wrapped to the 1st.
  EXPECT_EQ(listed.value[0], (json{"存档会话27", "30 条消息"}));
  EXPECT_EQ(listed.value[1], (json{"存档会话26", "29 条消息"}));
  const JsResult opened = w.page_js(R"js(
    [...document.querySelectorAll('#all-sessions-list .all-session-row')]
      .find((r) => r.textContent.startsWith('存档会话5')).click();
    await until(() => document.querySelectorAll('#chat-box .bubble').length === 8);
    return {
      closed: document.getElementById('all-sessions-overlay').classList.contains('hidden'),
      current: document.querySelector('#session-list .session-item.active .session-title').textContent,
      first: document.querySelector('#chat-box .bubble').textContent,
    };
  )js");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value,
            (json{{"closed", true}, {"current", "存档会话5"}, {"first", "第5个 · 0"}}));
}

// 搜索会话 in the app searches the archive's index: a two-character Chinese query finds the 25th
// conversation, which the page had not listed, and opens it at its message; a hit older than a
// conversation's last 200 messages opens with the conversation from a little before it.
TEST(Archive, SearchFindsAndOpensConversationsThePageHadNotListed) {
  LoopbackServer service(service_answer);
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  json sessions = json::array();
  for (int i = 1; i <= 30; ++i) {
    json messages = json::array();
    const int count = i == 7 ? 300 : 2;
    for (int m = 0; m < count; ++m) {
      std::string content = "普通内容 " + std::to_string(i) + "-" + std::to_string(m);
      if (i == 25 && m == 0) content = "讨论报销流程";
      if (i == 7 && m == 20) content = "很久以前提到的年度预算 budget";
      messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", content}});
    }
    sessions.push_back({{"id", "c" + std::to_string(i)},
                        {"title", "存档会话" + std::to_string(i)},
                        {"createdAt", "2026-12-01T08:00:00.000Z"},
                        {"updatedAt", "2026-12-01T08:" + std::to_string(10 + 30 - i) + ":00.000Z"},
                        {"messages", messages}});
  }
  ASSERT_TRUE(invoke(w, "archive_save", {{"sessions", sessions}}).ok);

  const auto search_and_open = [&](const std::string& query) {
    return w.page_js("const query = " + json(query).dump() + ";" + R"js(
      document.getElementById('message-input').focus();
      document.dispatchEvent(new KeyboardEvent('keydown',
        { key: 'F', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      const field = document.getElementById('search-input');
      await until(() => document.activeElement === field);
      const note = document.getElementById('search-note');
      note.textContent = '';
      field.value = query;
      field.dispatchEvent(new Event('input'));
      await until(() => note.textContent !== '');
      const groups = [...document.querySelectorAll('#search-results .search-group')]
        .map((g) => g.getAttribute('aria-label'));
      const marked = [...document.querySelectorAll('#search-results mark')].map((m) => m.textContent);
      const before = document.querySelector('#chat-box .message-target');
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      await until(() => document.querySelector('#chat-box .message-target') !== before &&
                        document.querySelector('#chat-box .message-target'));
      return {
        note: note.textContent, groups, marked,
        current: document.querySelector('#session-list .session-item.active .session-title').textContent,
        target: document.querySelector('#chat-box .message-target .bubble')?.textContent ?? null,
      };
    )js");
  };
  const JsResult found = search_and_open("报销");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value["groups"], json{"存档会话25"});
  EXPECT_EQ(found.value["marked"], json{"报销"});
  EXPECT_EQ(found.value["current"], "存档会话25");
  EXPECT_EQ(found.value["target"], "讨论报销流程");
  EXPECT_NE(found.value["note"].get<std::string>().find("个会话中找到 1 个会话"), std::string::npos)
      << found.value["note"];

  const JsResult old = search_and_open("budg");
  ASSERT_TRUE(old.ok) << old.error;
  EXPECT_EQ(old.value["current"], "存档会话7");
  EXPECT_EQ(old.value["target"], "很久以前提到的年度预算 budget");
}

}  // namespace
}  // namespace pellix::window_test

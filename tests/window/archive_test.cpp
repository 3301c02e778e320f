// The conversation archive as the page reaches it in the real window: what the shipped page
// saves is there for the next window on the same data folder, in the archive file beside its
// page storage; frames of other origins and pages that are not the app's get nothing from it.
#include <gtest/gtest.h>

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
  EXPECT_EQ(started.value,
            (json{{"movedAside", nullptr}, {"working", {"s-窗口"}}, {"path", file.string()}}));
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

}  // namespace
}  // namespace pellix::window_test

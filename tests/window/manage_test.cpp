// Managing conversations in the real window: a deletion outlives the page's own storage (the
// archive remembers it against a service that still lists the conversation), and a key typed
// into the window copies the last reply onto the system clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "gobject_ptr.h"
#include "harness.h"
#include "loopback_server.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

const json kListed = {
    {{"id", "svc-gone"}, {"title", "要删除的会话"}, {"updated", "2026-12-01T08:00:00.000Z"}},
    {{"id", "svc-kept"}, {"title", "留下的会话"}, {"updated", "2026-12-02T08:00:00.000Z"}},
};

// A service that keeps both conversations whatever the page deletes (it has no delete request),
// and answers every chat turn with 收到.
Reply keeping_service(const CapturedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string key = request.method + " " + path;
  if (key == "POST /api/chat") {
    return Reply{
        .headers = {{"Content-Type", "text/event-stream"}},
        .chunks = {"data: {\"delta\":\"收到\"}\n\n", "data: {\"delta\":\"\",\"done\":true}\n\n"}};
  }
  json body = {{"ok", true}};
  if (key == "GET /api/health") {
    body = {{"ok", true}, {"service", "pellix"}, {"version", "0.1.0"}};
  } else if (key == "GET /api/sessions") {
    body = {{"sessions", kListed}};
  } else if (path.starts_with("/api/sessions/")) {
    const std::string id = path.substr(path.rfind('/') + 1);
    body = {{"session",
             {{"id", id},
              {"title", id == "svc-gone" ? "要删除的会话" : "留下的会话"},
              {"messages", {{{"role", "user"}, {"content", "问题 " + id}}}}}}};
  }
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ShellOptions on_folder(const std::filesystem::path& folder) {
  ShellOptions options = shipped_pages();
  options.data_folder = folder.string();
  return options;
}

constexpr const char* kTitles =
    "[...document.querySelectorAll('#session-list .session-title')].map((n) => n.textContent)";

// Whether the deleted and the kept conversation are among `titles`.
std::pair<bool, bool> listed(const json& titles) {
  const auto has = [&](const char* title) {
    return std::find(titles.begin(), titles.end(), json(title)) != titles.end();
  };
  return {has("要删除的会话"), has("留下的会话")};
}

TEST(Manage, ADeletedConversationStaysGoneAfterARestartWithoutPageStorage) {
  LoopbackServer service(keeping_service);
  const auto folder = scratch_folder("manage-delete");
  {
    TestWindow w(on_folder(folder), TestWindow::Storage::program);
    ASSERT_TRUE(open_shipped_page(w, service.url("")));
    ASSERT_TRUE(w.page_until(std::string(kTitles) + ".includes('要删除的会话')"));
    const JsResult deleted = w.page_js(std::string("const titles = () => ") + kTitles + ";" + R"js(
      const row = [...document.querySelectorAll('#session-list .session-row')]
        .find((r) => r.querySelector('.session-title').textContent === '要删除的会话');
      row.querySelector('button[aria-label="删除"]').click();
      const bar = document.getElementById('undo-bar');
      await until(() => !bar.hidden);
      const said = document.getElementById('undo-text').textContent;
      // Closing the bar ends the chance to undo: the archive is told then.
      document.getElementById('undo-close').click();
      const remembered = async () => (await window.__PELLIX__.core.invoke('archive_start', {}))
        .deleted.includes('svc-gone');
      for (let i = 0; i < 200 && !(await remembered()); i++) await pause();
      return { said, titles: titles(), remembered: await remembered() };
    )js");
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_EQ(deleted.value["said"], "已删除「要删除的会话」");
    EXPECT_EQ(deleted.value["remembered"], true);
    EXPECT_EQ(listed(deleted.value["titles"]), (std::pair{false, true})) << deleted.value["titles"];
  }
  std::filesystem::remove_all(folder / "data" / "localstorage");

  TestWindow w(on_folder(folder), TestWindow::Storage::program);
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  // Both are listed by the service in one answer: once the kept one is back, the other was seen.
  ASSERT_TRUE(w.page_until(std::string(kTitles) + ".includes('留下的会话')"));
  const JsResult after = w.js(std::string("return ") + kTitles + ";");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(listed(after.value), (std::pair{false, true})) << after.value;
}

TEST(Manage, ControlShiftYCopiesTheLastReplyOntoTheClipboard) {
  LoopbackServer service(keeping_service);
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, service.url("")));
  ASSERT_EQ(w.page_js("send('你好'); await pause(); return await until(idle);").value, true);
  ASSERT_EQ(w.js("return document.querySelector('#chat-box .bubble.assistant').textContent;").value,
            "收到");
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
  spin_for(300ms);
  // A click puts the keyboard focus into the composer, as a user's would.
  const auto [x, y] = w.screen_point("message-input");
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  ASSERT_TRUE(spin_until(
      [&] { return w.js("return document.activeElement?.id;").value == "message-input"; }, 10s));

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  ASSERT_TRUE(xdotool({"key", "ctrl+shift+y"}));
  std::string copied;
  spin_until(
      [&] {
        const GCharPtr text(gtk_clipboard_wait_for_text(clipboard));
        copied = text ? text.get() : "";
        return copied == "收到";
      },
      10s);
  EXPECT_EQ(copied, "收到");
}

}  // namespace
}  // namespace pellix::window_test

// The command palette and the session export of the shipped page inside the real window: a key
// typed into the window reaches the page, and an export lands in the user's download folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "harness.h"
#include "page_table.h"

namespace pellix::window_test {
namespace {

using nlohmann::json;

// A loopback address where nothing listens: the page runs without a service.
std::string closed_loopback_base() {
  // The kernel picks the port: the zeroed address asks bind for port 0, and getsockname reads back
  // the number it chose. The socket never listens and is closed before returning, so a connection
  // to the address is refused at once instead of hanging. Nothing reserves the port afterwards.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::string read_file(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, the same as an empty file; the export
  // test's wait relies on that to keep polling.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Palette, ControlKTypedIntoTheWindowOpensIt) {
  TestWindow w(shipped_pages());
  ASSERT_TRUE(open_shipped_page(w, {{"pellix_service_base", closed_loopback_base()}}));
  // The pointer needs a window on the screen to hit, so the click waits for the mapping and a
  // short pause for the window manager.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w.window())); }));
  spin_for(300ms);
  // A click puts the keyboard focus into the page's composer, as a user's would.
  const auto [x, y] = w.screen_point("message-input");
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  // xdotool returns before the page has handled the click, so the shortcut is held back until the
  // composer really has the focus.
  ASSERT_TRUE(spin_until(
      [&] { return w.js("return document.activeElement?.id;").value == "message-input"; }, 10s));
  ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
  // Each call takes a fresh snapshot of the page, so the same lambda serves for polling and for
  // the full comparison.
  const auto palette = [&] {
    return w.js(R"js(
      return { open: !document.getElementById('palette-overlay').classList.contains('hidden'),
               focus: document.activeElement?.id ?? null,
               rows: document.querySelectorAll('#palette-items .palette-item').length,
               input: document.getElementById('message-input').value };
    )js");
  };
  ASSERT_TRUE(spin_until([&] { return palette().value["open"] == true; }, 10s));
  // The empty composer shows that the shortcut left no "k" behind, and the focus that typing now
  // goes to the palette.
  EXPECT_EQ(palette().value,
            (json{{"open", true}, {"focus", "palette-input"}, {"rows", 13}, {"input", ""}}));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(spin_until([&] { return palette().value["open"] == false; }, 10s));
}

TEST(Palette, ExportLandsInTheDownloadFolder) {
  const std::filesystem::path folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const json session = {{"id", "s-export"},
                        {"title", "周报 a/b"},
                        {"createdAt", "2026-08-16T00:00:00.000Z"},
                        {"updatedAt", "2026-08-16T00:00:00.000Z"},
                        {"messages",
                         {{{"role", "user"}, {"content", "写周报"}},
                          {{"role", "assistant"}, {"content", "好的:\n- 第一项"}}}}};
  TestWindow w(shipped_pages());
  // Page storage holds text only, so the session list is stored as serialized JSON.
  ASSERT_TRUE(open_shipped_page(w, {{"pellix_service_base", closed_loopback_base()},
                                    {"pellix.sessions.v1", json::array({session}).dump()}}));
  const JsResult chosen = w.js(R"js(
    document.getElementById('palette-btn').click();
    const row = [...document.querySelectorAll('#palette-items .palette-item')]
      .find((r) => r.textContent.includes('导出会话'));
    row.click();
    return document.getElementById('status-text').textContent;
  )js");
  ASSERT_TRUE(chosen.ok) << chosen.error;
  EXPECT_EQ(chosen.value, "已导出会话 周报 a/b");

  std::filesystem::path saved;
  ASSERT_TRUE(spin_until(
      [&] {
        // Iterating a missing folder would throw, so until it exists the poll just reports "not
        // yet".
        if (!std::filesystem::is_directory(folder)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
          if (entry.path().filename().string().starts_with("pellix-")) saved = entry.path();
        }
        // The name can appear before the content is written, so an empty file keeps the wait
        // going.
        return !saved.empty() && !read_file(saved).empty();
      },
      15s));
  std::smatch name;
  const std::string file_name = saved.filename().string();
  // The space and the slash of "周报 a/b" each become an underscore in the name; the captured digits
  // are the export time.
  ASSERT_TRUE(std::regex_match(file_name, name, std::regex("pellix-周报_a_b-(\\d+)\\.md")))
      << file_name;
  // The time line is the same moment as the file name's milliseconds.
  const JsResult iso = w.js("return new Date(" + name[1].str() + ").toISOString();");
  ASSERT_TRUE(iso.ok) << iso.error;
  EXPECT_EQ(read_file(saved),
            "# Pellix会话导出\n\n标题: 周报 a/b\n时间: " + iso.value.get<std::string>() +
                "\n\n## 用户\n\n写周报\n\n## Pellix\n\n好的:\n- 第一项\n");
}

}  // namespace
}  // namespace pellix::window_test

// Drives the real window under a test display: opens it on a test page table, runs script in the
// page, waits on the main loop, and moves the real pointer with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell.h"

namespace pellix {

// The table built from tests/window/pages (generated source).
PageTable window_test_pages();

namespace window_test {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds; false when `limit` passes first.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

// Keeps the main loop running for a while (pacing for the window manager, not a measurement).
void spin_for(std::chrono::milliseconds time);

struct JsResult {
  bool ok = false;
  nlohmann::json value;  // null for undefined
  std::string error;
};

// Runs an async function body in the page, e.g. "return await fetch(...).then(r => r.status)".
JsResult run_js(WebKitWebView* view, const std::string& body);

// Helpers for scripts that drive the shipped page, in front of the body that `page_js` runs:
//   pause()             one short wait (50 ms)
//   until(ok, tries)    pauses until ok() holds, at most `tries` times (600); gives ok()
//   idle()              no turn runs: the send button reads 发送 and the composer is open
//   send(text)          types `text` into the composer and presses Enter
//   lastWrap()          the flow's last reply wrap
//   replyText()         the last reply's text (its streamed text while it streams)
//   errorRows()         the texts of the flow's error rows
inline constexpr const char* kPageHelpers = R"js(
  const input = document.getElementById('message-input');
  const pause = () => new Promise((r) => setTimeout(r, 50));
  const until = async (ok, tries = 600) => {
    for (let i = 0; i < tries && !ok(); i++) await pause();
    return ok();
  };
  const idle = () => document.getElementById('send-btn').textContent === '发送' && !input.disabled;
  const send = (text) => {
    input.value = text;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  };
  const lastWrap = () => [...document.querySelectorAll('#chat-box > .assistant-wrap')].at(-1);
  const replyText = () => {
    const bubble = lastWrap()?.querySelector('.bubble.assistant');
    return (bubble?.querySelector('.stream-text') ?? bubble)?.textContent ?? '';
  };
  const errorRows = () => [...document.querySelectorAll('#chat-box .bubble.error')]
    .map((row) => row.textContent);
)js";

// A scratch folder under the test's home folder.
std::filesystem::path scratch_folder(const std::string& name);

class TestWindow {
 public:
  // scratch: a fresh storage folder of its own; program: the program's own persistent storage.
  enum class Storage { scratch, program };

  explicit TestWindow(ShellOptions options = {}, Storage storage = Storage::scratch);
  ~TestWindow();

  MainWindow& shell() { return *shell_; }
  WebKitWebView* view() { return shell_->view(); }
  GtkWindow* window() { return shell_->window(); }

  // Waits until the page has loaded `count` times since the window opened.
  bool wait_loaded(int count = 1);
  JsResult js(const std::string& body) { return run_js(view(), body); }
  // The same with the page helpers (kPageHelpers) in front.
  JsResult page_js(const std::string& body) { return js(kPageHelpers + body); }
  // Runs the main loop until the script expression `condition` holds in the page.
  bool page_until(const std::string& condition, std::chrono::milliseconds limit = 30s);

  // Calls `answer` with each dialog the program shows for the page (alert, confirm, prompt) once it
  // is on screen, for as long as the window lives; `answer` must respond to it (PageDialog).
  void answer_page_dialogs(std::function<void(GtkDialog*)> answer);

  // Addresses handed to the system's browser.
  const std::vector<std::string>& opened_externally() const { return *opened_; }

  // Centre of a page element in screen coordinates.
  std::pair<int, int> screen_point(const std::string& element_id);
  // The X window id, for xdotool.
  std::string xid();
  // The window's frame origin on the screen.
  std::pair<int, int> frame_origin();

 private:
  std::shared_ptr<std::vector<std::string>> opened_;
  int loads_ = 0;
  std::function<void(GtkDialog*)> answer_dialog_;
  guint dialog_watch_ = 0;
  std::unique_ptr<MainWindow> shell_;
};

// What a dialog the program shows for the page holds, and its answer.
struct PageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, in order
  std::optional<std::string> entry;  // a prompt's text field
  bool modal = false;
  GtkWindow* parent = nullptr;

  static PageDialog read(GtkDialog* dialog);
  // Types `text` into a prompt's field (when given) and presses the button labelled `button`.
  static void answer(GtkDialog* dialog, const std::string& button,
                     const std::optional<std::string>& text = std::nullopt);
};

// Options that open the shipped page (the product's own page table).
ShellOptions shipped_pages();

// Opens the shipped page in `w` and reloads it with `storage` (key → text) in page storage. Before
// an address is stored the page may ask for it; the question is cancelled, which stores nothing.
::testing::AssertionResult open_shipped_page(TestWindow& w, const nlohmann::json& storage);

// The same, pointing the page at the service at `base`.
::testing::AssertionResult open_shipped_page(TestWindow& w, const std::string& base);

// Runs xdotool with the arguments; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);

// The start of a script for `js`: runs `frame_script` in two sandboxed frames of opaque origins
// (one from srcdoc, one from a blob address), each of which posts one report to its parent, and
// waits until `reports` holds both. The rest of the script follows it.
std::string in_two_frames(const std::string& frame_script);

}  // namespace window_test
}  // namespace pellix

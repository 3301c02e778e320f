// Runs a measuring script in a WebKitGTK page and prints what it returns, for
// bench/stream-pacing.mjs and bench/search-keys.mjs. Two kinds of page:
//   --shell BASE: the real window with the shipped page, its service address set to BASE;
//   --page URL:   a plain WebKitGTK web view loading URL (the page in browser mode).
// The script (an async function body, read from the file given with --script) runs once the page
// has loaded; the program prints one line "RESULT <json>" with the script's value and the CPU time
// the web process spent while it ran. Needs a display (run it under tests/window/with-display.sh).
// With --shell, --data-folder DIR (after --script FILE) starts the window on DIR as its data folder
// (page storage, and the conversation archive at DIR/data/archive/conversations.sqlite3) instead of
// a fresh one, so a script can meet an archive made beforehand (bench/search-keys.mjs).
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "harness.h"

namespace pellix::window_test {
namespace {

// CPU time (user and system) of the web processes this program started, in milliseconds.
double web_process_cpu_ms() {
  const long ticks = sysconf(_SC_CLK_TCK);
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    // Fields after the command name, which sits in parentheses and may hold spaces.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::string skip;
    for (int field = 5; field < 14; ++field) rest >> skip;
    unsigned long user = 0, system = 0;
    rest >> user >> system;
    total += 1000.0 * static_cast<double>(user + system) / static_cast<double>(ticks);
  }
  return total;
}

bool answer_prompts_blank(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    webkit_script_dialog_prompt_set_text(dialog, "");
  }
  return TRUE;
}

// A plain web view in a window of the shipped window's size, loading `url`. It draws like the
// shell's view (software drawing, no GL compositing), so its figures stand for the window's.
class PlainPage {
 public:
  explicit PlainPage(const std::string& url)
      : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
        view_(WEBKIT_WEB_VIEW(webkit_web_view_new())) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 760);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "script-dialog", G_CALLBACK(answer_prompts_blank), nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                     }),
                     &loads_);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, url.c_str());
  }
  ~PlainPage() {
    g_signal_handlers_disconnect_by_data(view_, &loads_);
    gtk_widget_destroy(window_);
    spin_for(50ms);
  }
  PlainPage(const PlainPage&) = delete;
  PlainPage& operator=(const PlainPage&) = delete;

  WebKitWebView* view() const { return view_; }

  bool wait_loaded(int count) {
    return spin_until([&] { return loads_ >= count; }) &&
           run_js(view_,
                  "if (document.readyState !== 'complete')"
                  "  await new Promise((d) => window.addEventListener('load', d, {once: true}));"
                  "return true;")
               .ok;
  }

 private:
  int loads_ = 0;
  GtkWidget* window_;    // destroyed in the destructor
  WebKitWebView* view_;  // owned by the window
};

// The page's service address is the origin it was loaded from; stored like a user would.
bool open_plain_page(PlainPage& page, const std::string& url) {
  if (!page.wait_loaded(1)) return false;
  const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
  const JsResult stored =
      run_js(page.view(), "localStorage.setItem('pellix_service_base', " +
                              nlohmann::json(origin).dump() + "); location.reload(); return true;");
  return stored.ok && page.wait_loaded(2);
}

// Starts the script in the page and waits for its value, asking once a second: a measured run
// may take longer than one call into the page is allowed to.
JsResult run_long_script(WebKitWebView* view, const std::string& script) {
  const JsResult started = run_js(view, "window.__benchRun = (async () => {" + script +
                                            "})().then((value) => ({ value }),"
                                            " (error) => ({ error: String(error) }));"
                                            "return true;");
  if (!started.ok) return started;
  const auto end = std::chrono::steady_clock::now() + 10min;
  while (std::chrono::steady_clock::now() < end) {
    const JsResult polled = run_js(view,
                                   "return await Promise.race([window.__benchRun,"
                                   " new Promise((r) => setTimeout(() => r(null), 1000))]);");
    if (!polled.ok) return polled;
    if (polled.value.is_null()) continue;
    if (polled.value.contains("error")) return {false, {}, polled.value["error"]};
    return {true, polled.value["value"], {}};
  }
  return {false, {}, "the script did not finish in 10 minutes"};
}

int report(WebKitWebView* view, const std::string& script) {
  // Lets the page's start-up requests settle before the measured part.
  spin_for(500ms);
  const double cpu_before = web_process_cpu_ms();
  const JsResult result = run_long_script(view, script);
  const double cpu_ms = web_process_cpu_ms() - cpu_before;
  if (!result.ok) {
    std::cerr << "script failed: " << result.error << std::endl;
    return 1;
  }
  const nlohmann::json out = {{"value", result.value}, {"webProcessCpuMs", cpu_ms}};
  std::cout << "RESULT " << out.dump() << std::endl;
  return 0;
}

int run(const std::string& kind, const std::string& address, const std::string& script,
        const std::string& data_folder) {
  if (kind == "--shell") {
    ShellOptions options = shipped_pages();
    options.data_folder = data_folder;
    TestWindow w(std::move(options),
                 data_folder.empty() ? TestWindow::Storage::scratch : TestWindow::Storage::program);
    if (!open_shipped_page(w, address)) return 1;
    return report(w.view(), script);
  }
  PlainPage page(address);
  if (!open_plain_page(page, address)) {
    std::cerr << "the page did not load\n";
    return 1;
  }
  return report(page.view(), script);
}

// A home folder of its own, so the window's storage never touches the user's.
void use_scratch_home() {
  std::string home = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
  if (!g_mkdtemp(home.data())) std::abort();
  g_setenv("HOME", home.c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (std::filesystem::path(home) / "data").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (std::filesystem::path(home) / "cache").c_str(), TRUE);
  static std::string kept = home;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(kept, ignored);
  });
}

}  // namespace
}  // namespace pellix::window_test

int main(int argc, char** argv) {
  const bool folder_given = argc == 7 && std::string(argv[5]) == "--data-folder";
  if ((argc != 5 && !folder_given) ||
      (std::string(argv[1]) != "--shell" && std::string(argv[1]) != "--page") ||
      std::string(argv[3]) != "--script" || (folder_given && std::string(argv[1]) != "--shell")) {
    std::cerr << "usage: page_stream_bench --shell BASE|--page URL --script FILE"
                 " [--data-folder DIR, with --shell]\n";
    return 2;
  }
  const std::string data_folder =
      folder_given ? std::filesystem::absolute(argv[6]).string() : std::string();
  std::ifstream file(argv[4]);
  std::stringstream script;
  script << file.rdbuf();
  pellix::window_test::use_scratch_home();
  g_set_prgname("pellix-desktop");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "page_stream_bench needs a display\n";
    return 1;
  }
  return pellix::window_test::run(argv[1], argv[2], script.str(), data_folder);
}

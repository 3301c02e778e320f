// The window `main` and its web view: the GTK/WebKit side of the shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "commands.h"
#include "config.h"
#include "gobject_ptr.h"

namespace pellix {

// How a window is opened. The program uses the defaults; test programs supply their own page
// table, a scratch storage folder and a way to watch what leaves the window.
struct ShellOptions {
  PageTable pages;          // empty: the configuration's table
  std::string start_path;   // empty: the configuration's entry page
  std::string data_folder;  // empty: the web view's own persistent storage for this program
  std::function<void(const std::string& uri)> open_external;  // empty: the system's browser
  bool keep_to_own_pages = true;
  bool mock_capture_devices = false;
  // Set: the window belongs to this application from before it is first shown, so that the
  // application's marks (its id, for the desktop to match the window to its launcher) are on
  // the window from the start. Unset: a window of its own, as the tests open it.
  GtkApplication* application = nullptr;
};

// The primary-button press that a drag starts from.
struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

class MainWindow {
 public:
  MainWindow(const AppConfig& config, ShellOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* context() const { return context_.get(); }
  const AppConfig& config() const { return config_; }
  const ShellOptions& options() const { return options_; }
  const CommandTable& commands() const { return commands_; }

  // True while the view shows a page of the shell's own table (never the reserved path).
  bool showing_own_page() const;

  // Written into the bridge script only (see bridge.cpp): messages to the shell carry the first,
  // addresses on the passthrough's reserved path the second. New for every window.
  const std::string& bridge_key() const { return bridge_key_; }
  const std::string& passthrough_key() const { return passthrough_key_; }

  void open_external(const std::string& uri) const;
  // Starts a window drag from the last primary-button press on the view.
  void start_drag() const;
  void toggle_maximize() const;

  void remember_press(const Press& press) { last_press_ = press; }

  // A download's file name stays reserved from its choice until the download ends.
  bool download_name_reserved(const std::string& path) const {
    return downloads_in_flight_.contains(path);
  }
  void reserve_download_name(const std::string& path) { downloads_in_flight_.insert(path); }
  void release_download_name(const std::string& path) { downloads_in_flight_.erase(path); }

 private:
  const std::string bridge_key_;
  const std::string passthrough_key_;
  Press last_press_;
  std::set<std::string> downloads_in_flight_;
  AppConfig config_;
  ShellOptions options_;
  CommandTable commands_;
  GObjectPtr<WebKitWebContext> context_;
  GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels; destroyed with us
  WebKitWebView* view_ = nullptr;
};

// Pieces of MainWindow's set-up, one per file.
// The page scheme; the reserved path answers under `passthrough_key` only.
void register_page_scheme(WebKitWebContext* context, PageTable pages, std::string passthrough_key);
// Answers a request to the reserved service path of the page scheme.
void answer_service_request(WebKitURISchemeRequest* request, std::string_view passthrough_key);
// Ends a request of the page scheme with an error instead of an answer.
void fail_scheme_request(WebKitURISchemeRequest* request, GIOErrorEnum code,
                         const std::string& message);
void install_bridge(MainWindow& shell, WebKitUserContentManager* content);
WebKitWebView* create_web_view(MainWindow& shell, WebKitWebContext* context,
                               WebKitUserContentManager* content);
GObjectPtr<WebKitWebContext> create_web_context(const ShellOptions& options);
// The conversation archive's file, beside the web view's page storage.
std::filesystem::path archive_file(const ShellOptions& options);
// The page's alert, confirm and prompt become the program's own modal dialogs.
void answer_script_dialogs(MainWindow& shell);

// Runs a function on the main loop; callable from any thread.
void post_to_main_loop(std::function<void()> task);

// The program: builds the configuration, opens the window and runs until it is closed. A second
// start of the program hands over to the first, whose window comes to the front, and ends.
int run();

}  // namespace pellix

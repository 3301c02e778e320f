/*
 * Drives a real application window from test code on the GTK main loop. Waiting goes through
 * spin_until, which runs loop iterations until a condition holds or time runs out, so the page,
 * its dialogs and timers keep working meanwhile. run_js turns WebKit's asynchronous call into a
 * blocking one this way, and TestWindow counts finished loads so that a wait can name the load it
 * needs. Other helpers read and answer dialogs, find screen positions, run xdotool and prepare the
 * shipped pages.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

// Last: X11 defines macros (None, Bool) that clash with names in the headers above.
#include <gdk/gdkx.h>

namespace pellix::window_test {

// The condition is tested before the first iteration, so one that already holds succeeds even with
// a zero limit. It is called again after each iteration and must bear repeating.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A heartbeat so a blocking iteration never sleeps past the limit.
  const guint heartbeat = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(heartbeat);
  return met;
}

void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

bool TestWindow::page_until(const std::string& condition, std::chrono::milliseconds limit) {
  return spin_until(
      [&] {
        // The condition must be an expression. The !! turns an element or string into a plain
        // boolean for the comparison below, and a script error counts as not yet true.
        const JsResult r = js("return !!(" + condition + ");");
        return r.ok && r.value == true;
      },
      limit);
}

JsResult run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    JsResult result;
  };
  // The callback holds its own reference, so if the wait below times out, a late answer still
  // writes to live memory.
  auto state = std::make_shared<State>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the pointer released at the end of this call, so it is freed when the
        // callback returns.
        const std::unique_ptr<std::shared_ptr<State>> owned(
            static_cast<std::shared_ptr<State>*>(data));
        State& state = **owned;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          state.result.error = error ? error->message : "no value";
          if (error) g_error_free(error);
        } else {
          state.result.ok = true;
          // undefined has no JSON form, so value keeps its initial state while ok is true.
          if (!jsc_value_is_undefined(value)) {
            const GCharPtr text(jsc_value_to_json(value, 0));
            state.result.value = nlohmann::json::parse(text ? text.get() : "null");
          }
          g_object_unref(value);
        }
        state.done = true;
      },
      std::make_unique<std::shared_ptr<State>>(state).release());
  if (!spin_until([&] { return state->done; })) state->result.error = "script did not finish";
  return state->result;
}

// One counter serves all names, so two calls in a process get different folders, such as data-0
// and archive-1.
std::filesystem::path scratch_folder(const std::string& name) {
  static std::atomic<int> counter{0};
  auto path = std::filesystem::path(g_get_home_dir()) / "scratch" /
              (name + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path);
  return path;
}

TestWindow::TestWindow(ShellOptions options, Storage storage)
    : opened_(std::make_shared<std::vector<std::string>>()) {
  if (options.pages.empty()) options.pages = window_test_pages();
  // Scratch storage replaces a folder the caller set; a test that reopens a folder needs the other
  // mode.
  if (storage == Storage::scratch) options.data_folder = scratch_folder("data").string();
  if (!options.open_external) {
    // The lambda shares ownership of the list instead of capturing this, so it does not depend on
    // the TestWindow's lifetime.
    options.open_external = [opened = opened_](const std::string& uri) { opened->push_back(uri); };
  }
  shell_ = std::make_unique<MainWindow>(build_config(), std::move(options));
  g_signal_connect(shell_->view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   &loads_);
}

// The timer and the load handler hold raw pointers into this object, so both are removed before
// the members go. The last spin gives the loop time to handle what closing the shell left queued.
TestWindow::~TestWindow() {
  if (dialog_watch_) g_source_remove(dialog_watch_);
  if (shell_->view()) g_signal_handlers_disconnect_by_data(shell_->view(), &loads_);
  shell_.reset();
  spin_for(50ms);
}

// count is the total since the window was made, not the number of further loads: after
// open_shipped_page, which uses two, the next reload is awaited with 3.
bool TestWindow::wait_loaded(int count) {
  // The view reports a finished load before the document's load event; wait for that too, so
  // module scripts have run.
  return spin_until([&] { return loads_ >= count; }) &&
         js("if (document.readyState !== 'complete')"
            "  await new Promise((done) => window.addEventListener('load', done, { once: true }));"
            "return true;")
             .ok;
}

void TestWindow::answer_page_dialogs(std::function<void(GtkDialog*)> answer) {
  answer_dialog_ = std::move(answer);
  // A running timer picks up the new answer by itself, since it reads answer_dialog_ on each tick.
  if (dialog_watch_) return;
  // The page's dialog blocks its script, and with it any run_js the test is waiting in, so the
  // answer comes from the main loop rather than from the test's own code.
  dialog_watch_ = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<TestWindow*>(data);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
          auto* window = GTK_WINDOW(item->data);
          // Only visible dialogs belonging to this window are answered. One that the answer leaves
          // open is offered again on the next tick, 10 ms later.
          if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
              gtk_window_get_transient_for(window) == self->window()) {
            self->answer_dialog_(GTK_DIALOG(window));
          }
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
      },
      this);
}

namespace {

// Appends the widget and then its descendants, parents first. The pointers are borrowed and last
// only as long as the widgets do.
void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next) {
    collect_widgets(GTK_WIDGET(child->data), out);
  }
  g_list_free(children);
}

}  // namespace

PageDialog PageDialog::read(GtkDialog* dialog) {
  PageDialog seen;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog)) ?: "";
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  seen.parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  // Only GtkMessageDialog has the text property; g_object_get returns a copy that must be freed.
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    seen.message = text ? text : "";
    g_free(text);
  }
  std::vector<GtkWidget*> widgets;
  collect_widgets(GTK_WIDGET(dialog), widgets);
  for (GtkWidget* widget : widgets) {
    // A button without a label returns null here and is left out.
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
      seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
    }
    if (GTK_IS_ENTRY(widget)) seen.entry = gtk_entry_get_text(GTK_ENTRY(widget));
  }
  return seen;
}

void PageDialog::answer(GtkDialog* dialog, const std::string& button,
                        const std::optional<std::string>& text) {
  std::vector<GtkWidget*> widgets;
  collect_widgets(GTK_WIDGET(dialog), widgets);
  GtkWidget* pressed = nullptr;
  for (GtkWidget* widget : widgets) {
    if (text && GTK_IS_ENTRY(widget)) gtk_entry_set_text(GTK_ENTRY(widget), text->c_str());
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) == button) {
      pressed = widget;
    }
  }
  ASSERT_NE(pressed, nullptr) << "no button " << button;
  // Pressed only after the loop, so the entries are filled whatever the widget order, and the list
  // is no longer needed if the click closes the dialog.
  gtk_button_clicked(GTK_BUTTON(pressed));
}

// Adds three offsets: the element's centre in the view, the view in its toplevel, and the toplevel
// on the screen. With left 100, width 41, view offset 10 and origin 50, the centre 120.5 is cut to
// 120 and x becomes 180. Page pixels are added unscaled, which fits a zoom of 1.
std::pair<int, int> TestWindow::screen_point(const std::string& element_id) {
  const JsResult rect =
      js("const r = document.getElementById(" + nlohmann::json(element_id).dump() +
         ").getBoundingClientRect();"
         "return [r.left + r.width / 2, r.top + r.height / 2];");
  EXPECT_TRUE(rect.ok) << rect.error;
  int view_x = 0, view_y = 0, origin_x = 0, origin_y = 0;
  GtkWidget* top = GTK_WIDGET(window());
  gtk_widget_translate_coordinates(GTK_WIDGET(view()), top, 0, 0, &view_x, &view_y);
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  return {origin_x + view_x + static_cast<int>(rect.value[0].get<double>()),
          origin_y + view_y + static_cast<int>(rect.value[1].get<double>())};
}

std::string TestWindow::xid() {
  return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window()))));
}

// Unlike the origin used in screen_point, this includes the window manager's frame.
std::pair<int, int> TestWindow::frame_origin() {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window())), &frame);
  return {frame.x, frame.y};
}

// Returns the start of a script, to which the caller appends code that reads reports. Each frame
// must post exactly one message to its parent, or the await ends early or not at all. Without
// allow-same-origin both frames have an opaque origin. Reports come in order of arrival, not of
// frame.
std::string in_two_frames(const std::string& frame_script) {
  return "const frameScript = " + nlohmann::json(frame_script).dump() + ";" + R"js(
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
  )js";
}

// Blocks without running the main loop, so the caller must spin afterwards for the window to
// handle the input. Failing to start records a test failure; a non-zero exit only returns false.
bool xdotool(const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, &error);
  if (!ran) {
    ADD_FAILURE() << "xdotool: " << error->message;
    g_error_free(error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

ShellOptions shipped_pages() {
  ShellOptions options;
  options.pages = embedded_pages();
  return options;
}

::testing::AssertionResult open_shipped_page(TestWindow& w, const nlohmann::json& storage) {
  w.answer_page_dialogs([](GtkDialog* dialog) { PageDialog::answer(dialog, "取消"); });
  if (!w.wait_loaded()) return ::testing::AssertionFailure() << "the page did not load";
  // localStorage belongs to the page's origin, so the page must be loaded before it can be filled,
  // then reloaded so that its startup code sees the values. storage must be an object; setItem
  // stores its values as strings.
  const JsResult stored = w.js("const storage = " + storage.dump() + ";" + R"js(
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    location.reload();
    return true;
  )js");
  if (!stored.ok) return ::testing::AssertionFailure() << stored.error;
  if (!w.wait_loaded(2)) return ::testing::AssertionFailure() << "the page did not reload";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult open_shipped_page(TestWindow& w, const std::string& base) {
  return open_shipped_page(w, nlohmann::json{{"pellix_service_base", base}});
}

}  // namespace pellix::window_test

// The program's start: the configuration built, GTK opened without GL, the window run until it
// is closed; and the way any thread hands a task to the main loop.
#include <cstdio>
#include <memory>
#include <string>

#include "shell.h"
#include "startup.h"

namespace pellix {

// Always queued, never run in place: g_main_context_invoke would run the task on the calling
// thread whenever that thread can take the default context, which a worker thread can while the
// main thread is between loop iterations (at shut-down, or under a test's own loop).
void post_to_main_loop(std::function<void()> task) {
  using Task = std::function<void()>;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Task>(std::move(task)).release(),
      +[](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace {

// The window draws with the processor only (the web view never composites with GL), yet GDK
// loads and queries the GL driver at start-up to choose a GL-capable visual: a large share of the
// time to the first painted page. GDK reads the switch once, in gtk_init; it is not handed on to
// the web view's processes or to programs the shell opens. A GDK_GL the user set is kept.
bool init_gtk_without_gl() {
  const bool switch_ours = g_getenv("GDK_GL") == nullptr;
  if (switch_ours) g_setenv("GDK_GL", "disable", TRUE);
  int argc = 0;
  char** argv = nullptr;
  const bool opened = gtk_init_check(&argc, &argv);
  if (switch_ours) g_unsetenv("GDK_GL");
  return opened;
}

}  // namespace

int run() {
  auto built = build_on_startup_thread(build_config);
  if (const auto* failure = std::get_if<StartupFailure>(&built)) {
    std::fprintf(stderr, "%s\n", failure->message.c_str());
    return kStartupFailureStatus;
  }
  const AppConfig& config = std::get<AppConfig>(built);

  // The program's name names its storage folders and its window class (matched by the
  // .desktop file).
  g_set_prgname(std::string(config.identity.product_name).c_str());
  g_set_application_name(std::string(config.window.title).c_str());
  if (!init_gtk_without_gl()) {
    std::fprintf(stderr, "%s\n", app_start_failure("cannot open the display").c_str());
    return kStartupFailureStatus;
  }
  MainWindow shell(config, {});
  g_signal_connect(shell.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

}  // namespace pellix

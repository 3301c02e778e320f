// The program's start: the configuration built, GTK opened without GL, the one instance of the
// program on the session bus found or become, the window run until it is closed; and the way any
// thread hands a task to the main loop.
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

// The primary instance's window; the application's `activate` opens it, or presents it when a
// later start of the program hands over.
struct Instance {
  const AppConfig& config;
  std::unique_ptr<MainWindow> shell;
};

void on_activate(GtkApplication* application, gpointer data) {
  auto& instance = *static_cast<Instance*>(data);
  if (instance.shell && instance.shell->window()) {
    gtk_window_present(instance.shell->window());
    return;
  }
  ShellOptions options;
  options.application = application;
  instance.shell = std::make_unique<MainWindow>(instance.config, std::move(options));
}

// The window without an application, on GTK's own loop: for when a session bus is there but
// registering on it fails (it refuses the name, or does not answer). Each start then has a window
// of its own, as without a bus.
int run_alone(const AppConfig& config) {
  MainWindow shell(config, {});
  g_signal_connect(shell.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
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
  // .desktop file); the application id below does not change either.
  g_set_prgname(std::string(config.identity.product_name).c_str());
  g_set_application_name(std::string(config.window.title).c_str());
  // Before the application: GtkApplication's start-up initialises GTK too, but finds it open
  // (without GL), and a display that cannot be opened ends the program with its own status. GDK
  // also takes a launcher's start-up id here, which a second start hands on to the first.
  if (!init_gtk_without_gl()) {
    std::fprintf(stderr, "%s\n", app_start_failure("cannot open the display").c_str());
    return kStartupFailureStatus;
  }

  // One instance per user session (its session bus): the page storage is the user's, and two
  // windows on it would each save their own list of conversations over the other's. The application
  // id is the desktop entry's and the AppStream record's id. Without a session bus GApplication
  // registers as a lone instance by itself.
  const auto application = adopt(gtk_application_new(
      std::string(config.identity.identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GError* raw = nullptr;
  if (!g_application_register(G_APPLICATION(application.get()), nullptr, &raw)) {
    const GErrorPtr error(raw);
    g_warning("starting without the hand-over to a running instance: %s",
              error ? error->message : "unknown reason");
    return run_alone(config);
  }
  // Declared after the application, so the window goes before it.
  Instance instance{config, nullptr};
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &instance);
  // In a later start this sends `activate` to the first instance and returns 0.
  return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
}

}  // namespace pellix

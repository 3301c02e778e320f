// MainWindow: the window put together from the pieces in the other files (page scheme, bridge,
// web view, script dialogs), its settings and icon, and what the page asks of it: a drag, a
// maximise, an address opened in the system's browser.
#include <utility>

#include "access_key.h"
#include "archive_commands.h"
#include "error_texts.h"
#include "navigation.h"
#include "shell.h"

namespace pellix {
namespace {

// Keeps the latest primary-button press, because start_drag is called later from the page, when no
// GDK event is at hand, and the window system wants the button, root coordinates and time of the
// press that began the move.
gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    static_cast<MainWindow*>(data)->remember_press(
        {event->button, event->x_root, event->y_root, event->time});
  }
  return FALSE;  // the page still gets the press
}

// Runs while the window is still unshown, so size, position and state are already in place when it
// first appears.
void apply_settings(GtkWindow* window, const AppConfig& config) {
  const WindowSettings& settings = config.window;
  gtk_window_set_title(window, std::string(settings.title).c_str());
  gtk_window_set_role(window, std::string(settings.label).c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  // The mask names only the minimum size, so GTK ignores the other, zeroed fields.
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, settings.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorated);
  gtk_window_set_focus_on_map(window, settings.focused);
  // Asked for before the window is mapped, these two are remembered by GTK and take effect when it
  // appears.
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);

  // The bytes are borrowed, not copied: the icon data in config must stay in place for as long as
  // the icon is in use.
  const GBytesPtr icon_bytes(g_bytes_new_static(config.window_icon.data(), kWindowIconBytes));
  const auto icon =
      adopt(gdk_pixbuf_new_from_bytes(icon_bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                      kWindowIconSize, kWindowIconSize, kWindowIconSize * 4));
  // The window takes its own reference, so the local one may go at the end of this function.
  gtk_window_set_icon(window, icon.get());
}

}  // namespace

// The order matters: the options are completed first, then the context gets its page scheme and
// the content manager its bridge, and only then is the view built from both. Loading comes last,
// when every handler is connected.
MainWindow::MainWindow(const AppConfig& config, ShellOptions options)
    : bridge_key_(new_access_key()),
      passthrough_key_(new_access_key()),
      config_(config),
      options_(std::move(options)),
      commands_(make_command_table(post_to_main_loop)) {
  add_archive_commands(commands_, archive_file(options_), post_to_main_loop);
  // A link the user chose to open from the page's own dialog; the address is checked again here.
  commands_.add("open_external", [this](const nlohmann::json& args, Reply reply) {
    const auto url = args.is_object() ? args.find("url") : args.end();
    // Arguments that are no object, a missing url and a url that is not a string all end as
    // nullopt, and so get the same rejection as an address that is turned down. The string check
    // comes before get, which would throw on another type.
    const auto address = url != args.end() && url->is_string()
                             ? address_to_open(url->get<std::string>())
                             : std::nullopt;
    if (!address) return reply(std::string(error_texts::kNotOpenable));
    open_external(*address);
    // Says that the address was handed over; the launch itself may still fail later, which is only
    // logged.
    reply(JsonText{R"({"opened":true})"});
  });
  // Values passed in the options win; the configuration only fills what was left empty.
  if (options_.pages.empty()) options_.pages = config_.pages;
  if (options_.start_path.empty()) options_.start_path = config_.window.page;

  context_ = create_web_context(options_);
  register_page_scheme(context_.get(), options_.pages, passthrough_key_);
  const auto content = adopt(webkit_user_content_manager_new());
  install_bridge(*this, content.get());
  view_ = create_web_view(*this, context_.get(), content.get());
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_button_press), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (options_.application) gtk_window_set_application(GTK_WINDOW(window_), options_.application);
  apply_settings(GTK_WINDOW(window_), config_);
  answer_script_dialogs(*this);
  // The new view has a floating reference, which the window takes over here; from then on the view
  // lives and dies with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The user may close the window before we are destroyed.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     // With both pointers null, the destructor leaves the dead widgets alone,
                     // start_drag and toggle_maximize do nothing, and showing_own_page answers
                     // false.
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, own_page_uri(options_.start_path).c_str());
  if (config_.window.visible) gtk_widget_show_all(window_);
}

// Handlers go before the widget does: otherwise gtk_widget_destroy would call back into this
// half-destroyed object. The content manager is reached through the view, so it too has to be
// handled before the window is destroyed.
MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    gtk_widget_destroy(window_);
  }
  // Outside the window check, since the context still holds the download handler after the user
  // has closed the window.
  if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
}

bool MainWindow::showing_own_page() const {
  // The URI is null until something has been loaded, which counts as not our own page.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_own_page(uri);
}

// Does not judge the address itself; callers do that first. A handler given in the options
// replaces the system launch entirely.
void MainWindow::open_external(const std::string& uri) const {
  if (options_.open_external) {
    options_.open_external(uri);
    return;
  }
  // Asynchronous, so a slow launcher does not freeze the window. The callback gets no pointer to
  // this object and may therefore run after it is gone.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        GError* raw = nullptr;
        const bool launched = g_app_info_launch_default_for_uri_finish(result, &raw);
        // Takes ownership only after the finish call, which is what fills raw.
        const GErrorPtr error(raw);
        if (!launched) {
          g_warning("cannot open the address in the system's browser: %s",
                    error ? error->message : "unknown reason");
        }
      },
      nullptr);
}

void MainWindow::start_drag() const {
  // GDK numbers buttons from 1, so 0 means that no press has been remembered and there is nothing
  // to start a drag from.
  if (!window_ || last_press_.button == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             static_cast<gint>(last_press_.x_root),
                             static_cast<gint>(last_press_.y_root), last_press_.time);
}

void MainWindow::toggle_maximize() const {
  if (!window_) return;
  // Asks GTK for the state instead of keeping a flag, so a maximise done through the window
  // manager is taken into account.
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

}  // namespace pellix

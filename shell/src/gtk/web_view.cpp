// The web context and the web view: their settings, where navigation may go, new windows, the
// microphone permission and downloads.
#include <glib/gstdio.h>

#include <filesystem>
#include <string>

#include "navigation.h"
#include "shell.h"

namespace pellix {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* shell = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation verdict = judge_navigation(uri, webkit_navigation_action_is_user_gesture(action));
  // target=_blank never opens a second window of ours.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::allow) {
    verdict = Navigation::refuse;
  }
  if (!shell->options().keep_to_own_pages &&
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    verdict = Navigation::allow;
  }
  switch (verdict) {
    case Navigation::allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::open_externally:
      shell->open_external(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// window.open: web addresses go to the system's browser; the shell never opens a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const auto* shell = static_cast<MainWindow*>(data);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (shell->showing_own_page() && is_external_web_address(uri)) shell->open_external(uri);
  return nullptr;
}

// Dictation needs the microphone; nothing else is granted, and only to the shell's own pages.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  const auto* shell = static_cast<MainWindow*>(data);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = shell->showing_own_page() && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

std::filesystem::path download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder ? folder : g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<MainWindow*>(data);
  const std::filesystem::path folder = download_folder();
  g_mkdir_with_parents(folder.c_str(), 0755);
  const std::filesystem::path path = unique_download_path(
      folder, download_file_name(suggested ? suggested : ""), [shell](const auto& candidate) {
        std::error_code error;
        return std::filesystem::exists(candidate, error) ||
               shell->download_name_reserved(candidate.string());
      });
  shell->reserve_download_name(path.string());
  // Until the file is complete, its name stays reserved for this download.
  g_object_set_data_full(G_OBJECT(download), "pellix-path", g_strdup(path.c_str()), g_free);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path.c_str());
  return TRUE;
}

void on_download_ended(WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<MainWindow*>(data);
  if (const auto* path =
          static_cast<const char*>(g_object_get_data(G_OBJECT(download), "pellix-path"))) {
    shell->release_download_name(path);
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<MainWindow*>(data);
  if (webkit_download_get_web_view(download) != shell->view()) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), shell);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_ended), shell);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer data) {
                     on_download_ended(d, data);
                   }),
                   shell);
}

}  // namespace

GObjectPtr<WebKitWebContext> create_web_context(const ShellOptions& options) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (!options.data_folder.empty()) {
    const std::filesystem::path base = options.data_folder;
    data = adopt(webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                                 "base-cache-directory", (base / "cache").c_str(),
                                                 nullptr));
  }
  auto context = adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  // One document that never navigates away: no memory cache of pages to go back to.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitWebView* create_web_view(MainWindow& shell, WebKitWebContext* context,
                               WebKitUserContentManager* content) {
  const auto policies =
      adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  const auto settings = adopt(webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-mock-capture-devices",
      shell.options().mock_capture_devices ? TRUE : FALSE, "media-playback-requires-user-gesture",
      FALSE,
      // Nothing to go back to, engines the page never uses, and
      // no GL compositing: software drawing of this page costs
      // the web process far less memory.
      "enable-page-cache", FALSE, "enable-webgl", FALSE, "enable-webaudio", FALSE,
      "enable-html5-database", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "website-policies",
                                            policies.get(), "settings", settings.get(), nullptr));

  // The page's own requests to a service on this computer pass the cross-origin check; the
  // same-origin policy stays on for every other address.
  const char* loopback[] = {"http://127.0.0.1/*", "http://localhost/*", nullptr};
  webkit_web_view_set_cors_allowlist(view, loopback);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &shell);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &shell);
  return view;
}

}  // namespace pellix

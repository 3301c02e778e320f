// The bridge between the page and the shell: a script injected into the shell's own pages gives
// them `invoke` (the command table) and the passthrough's addresses, and moves the window by its
// drag regions; the shell answers only messages that carry the window's bridge key.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "access_key.h"
#include "error_texts.h"
#include "navigation.h"
#include "service_address.h"
#include "shell.h"

namespace pellix {
namespace {

constexpr const char* kCoreHandler = "core";
constexpr const char* kWindowHandler = "pellixWindow";

// Runs before the page's own scripts, in the top frame of the shell's pages only (never on the
// reserved path). The web view lets every frame of the page post to the handlers, so the shell
// answers only messages that carry the bridge key, and serves the reserved path only under the
// passthrough key; both are written into this script when it is injected, and frames of other
// origins cannot read them. `invoke` sends the call as JSON text, reads the answer from JSON text
// (one string crosses to the page and is parsed there, which is many times cheaper than the web
// view copying a large answer as an object graph) and turns the web view's Error rejection into
// the plain error text. Presses on an element that itself carries
// data-pellix-drag-region ("" or "true") arm a drag that starts with the first move while the
// primary button is held; starting on the press itself would swallow the second click of a double
// click, which toggles maximise.
constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.core) return;
  const core = handlers.core;
  const windowOps = handlers.pellixWindow;
  const key = '@BRIDGE_KEY@';
  const servicePrefix = '@SERVICE_PREFIX@';

  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ key, cmd: String(cmd), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return core.postMessage(message).then(
      (text) => {
        try {
          return JSON.parse(text);
        } catch {
          throw '@UNREADABLE@';
        }
      },
      (e) => {
        throw e instanceof Error ? e.message : String(e);
      },
    );
  };
  // The passthrough offer: the page address on the shell's reserved path that carries a request
  // to a service address (judged by the shell's host rule when it is sent).
  const passthrough = (url) => servicePrefix + encodeURIComponent(String(url));
  const windowOp = (op) => windowOps.postMessage(JSON.stringify({ key, op }));
  // Removable and replaceable, so the page's demo mode can hide the shell for a while and put
  // it back; the object itself stays frozen.
  Object.defineProperty(window, '__PELLIX__', {
    value: Object.freeze({ core: Object.freeze({ invoke }), passthrough }),
    configurable: true,
    writable: true,
  });

  const DRAG = 'data-pellix-drag-region';
  const marked = (el) =>
    el instanceof Element && el.hasAttribute(DRAG) && ['', 'true'].includes(el.getAttribute(DRAG));
  let armed = false;
  window.addEventListener('mousedown', (e) => {
    armed = false;
    if (e.button !== 0 || !marked(e.target)) return;
    if (e.detail === 2) {
      windowOp('toggle-maximize');
      return;
    }
    armed = true;
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!armed) return;
    armed = false;
    if (e.buttons & 1) windowOp('start-drag');
  }, true);
  window.addEventListener('mouseup', () => { armed = false; }, true);
})();)js";

std::string bridge_script(const MainWindow& shell) {
  std::string script(kBridgeScript);
  const auto fill = [&script](std::string_view mark, const std::string& text) {
    script.replace(script.find(mark), mark.size(), text);
  };
  fill("@BRIDGE_KEY@", shell.bridge_key());
  fill("@SERVICE_PREFIX@", service_path_prefix(shell.passthrough_key()));
  fill("@UNREADABLE@", std::string(error_texts::kUnreadableRecord));
  return script;
}

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// Holds a message's reply until the command answers; answers exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(share(context)) {}
  // A call dropped without an answer still gets one, on the main loop like every answer.
  ~PendingReply() {
    if (!reply_) return;
    post_to_main_loop([pending = std::make_shared<PendingReply>(std::move(*this))] {
      pending->finish(std::string(error_texts::kNoAnswer));
    });
  }
  PendingReply(PendingReply&&) = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void finish(CommandOutcome outcome) {
    if (!reply_) return;
    if (const auto* result = std::get_if<JsonText>(&outcome)) {
      const auto value = adopt(jsc_value_new_string(context_.get(), result->text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(),
                                                       std::get<std::string>(outcome).c_str());
    }
    reply_.reset();
    context_.reset();
  }

 private:
  struct Unref {
    void operator()(WebKitScriptMessageReply* reply) const {
      webkit_script_message_reply_unref(reply);
    }
  };
  std::unique_ptr<WebKitScriptMessageReply, Unref> reply_;
  GObjectPtr<JSCContext> context_;
};

// A message of the bridge script: JSON text carrying the bridge key. Anything else (another page,
// a frame of another origin posting to the handler itself) gives nothing.
std::optional<nlohmann::json> bridge_message(JSCValue* value, const MainWindow& shell) {
  // The handlers are visible to whatever the view shows; only the shell's own pages get answers.
  if (!shell.showing_own_page() || !jsc_value_is_string(value)) return std::nullopt;
  const GCharPtr text(jsc_value_to_string(value));
  auto message = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      !same_key(message["key"].get<std::string>(), shell.bridge_key())) {
    return std::nullopt;
  }
  return message;
}

gboolean on_core_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto* shell = static_cast<MainWindow*>(data);
  const auto message = bridge_message(value, *shell);
  if (!message) return FALSE;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!message->contains("cmd") || !(*message)["cmd"].is_string()) {
    pending->finish(std::string(error_texts::kInvalidCall));
    return TRUE;
  }
  const nlohmann::json args = message->value("args", nlohmann::json());
  shell->commands().invoke(
      (*message)["cmd"].get<std::string>(), args,
      [pending](CommandOutcome outcome) { pending->finish(std::move(outcome)); });
  return TRUE;
}

// Window operations need no answer: returning FALSE leaves the page's promise to resolve with
// undefined.
gboolean on_window_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer data) {
  const auto* shell = static_cast<MainWindow*>(data);
  if (!shell->config().window_drag_and_maximize) return FALSE;
  const auto message = bridge_message(value, *shell);
  if (!message) return FALSE;
  const std::string op = message->value("op", "");
  if (op == "start-drag") {
    shell->start_drag();
  } else if (op == "toggle-maximize") {
    shell->toggle_maximize();
  }
  return FALSE;
}

}  // namespace

void install_bridge(MainWindow& shell, WebKitUserContentManager* content) {
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const std::string reserved = std::string(kPageOrigin) + std::string(kServicePath) + "*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  const char* block[] = {reserved.c_str(), nullptr};
  const UserScriptPtr script(
      webkit_user_script_new(bridge_script(shell).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block));
  webkit_user_content_manager_add_script(content, script.get());

  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCoreHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::core", G_CALLBACK(on_core_message),
                   &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::pellixWindow",
                   G_CALLBACK(on_window_message), &shell);
}

}  // namespace pellix

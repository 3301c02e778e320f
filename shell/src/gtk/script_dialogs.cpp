// The page's alert, confirm and prompt as the program's own dialogs: titled with its name, with
// 取消/确定, modal to the window. WebKit's default draws them inside the view, titled with the
// page's address and with English buttons.
#include <memory>
#include <string>

#include "shell.h"

namespace pellix {
namespace {

constexpr const char* kCancelLabel = "取消";
constexpr const char* kOkLabel = "确定";

struct ScriptDialogUnref {
  void operator()(WebKitScriptDialog* dialog) const { webkit_script_dialog_unref(dialog); }
};

// The page waits until its dialog is answered; dropping the reference answers it as cancelled.
struct PendingDialog {
  std::unique_ptr<WebKitScriptDialog, ScriptDialogUnref> script;
  GtkEntry* entry = nullptr;  // a prompt's text field
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  const auto* pending = static_cast<PendingDialog*>(data);
  WebKitScriptDialog* script = pending->script.get();
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(script)) {
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, the page's prompt() returns null, as for its own Cancel.
      if (accepted)
        webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(pending->entry));
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(script, accepted);
      break;
    default:
      break;
  }
  webkit_script_dialog_close(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const auto* shell = static_cast<MainWindow*>(data);

  // The message is the page's text: passed as an argument, never as the format.
  GtkWidget* dialog = gtk_message_dialog_new(
      shell->window(),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(shell->config().window.title).c_str());
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), kOkLabel, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto pending = std::make_unique<PendingDialog>();
  pending->script.reset(webkit_script_dialog_ref(script));
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_text(pending->entry, webkit_script_dialog_prompt_get_default_text(script));
    gtk_entry_set_activates_default(pending->entry, TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), GTK_WIDGET(pending->entry));
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.get());
  g_object_set_data_full(
      G_OBJECT(dialog), "pellix-script-dialog", pending.release(),
      +[](gpointer p) { std::unique_ptr<PendingDialog>(static_cast<PendingDialog*>(p)); });
  gtk_widget_show_all(dialog);
  return TRUE;
}

}  // namespace

void answer_script_dialogs(MainWindow& shell) {
  g_signal_connect(shell.view(), "script-dialog", G_CALLBACK(on_script_dialog), &shell);
}

}  // namespace pellix

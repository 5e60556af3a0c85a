/*
 * Answers a page's script dialogs with GTK dialogs without blocking the main loop.
 * on_script_dialog() keeps a reference to the request in an Open, builds either a choice_dialog()
 * or a plain_dialog(), and returns while the page waits. The answer comes through on_response()
 * or, if the dialog is destroyed first, through on_destroy(); both call finish(), which answers
 * once. on_destroy() is the one place that releases the request and the Open.
 */
#include "shell/desktop/script_dialogs.h"

#include <gtk/gtk.h>

#include <vector>

#include "shell/desktop/choice_question.h"

namespace tervanholt::shell::desktop {

namespace {

// One open dialog: the page's request, held until the user answers or the
// dialog goes away with its window.
struct Open {
  WebKitScriptDialog* request = nullptr;  // a reference of our own
  GtkWidget* entry = nullptr;             // a prompt's text field
  std::vector<std::string> answers;       // by response id, for a choice
  // Filled in for a choice only, like `answers`.
  std::string cancel_answer;
  bool choice = false;
  bool answered = false;
};

// Called twice for a dialog the user answers, from the response and again from the destruction
// that follows; `answered` makes the first call win.
void finish(Open* open, gint response) {
  if (open->answered) return;
  open->answered = true;
  const auto type = webkit_script_dialog_get_dialog_type(open->request);
  if (open->choice) {
    // Button ids are indexes from 0, while GTK's own responses, such as closing the dialog, are
    // negative. With three buttons, 1 picks the second answer and GTK_RESPONSE_DELETE_EVENT gives
    // the cancel answer.
    const bool chose = response >= 0 && static_cast<std::size_t>(response) < open->answers.size();
    webkit_script_dialog_prompt_set_text(open->request,
                                         (chose ? open->answers[static_cast<std::size_t>(response)] : open->cancel_answer).c_str());
  } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    // A prompt left without OK answers null, as a browser's does.
    if (response == GTK_RESPONSE_OK) webkit_script_dialog_prompt_set_text(open->request, gtk_entry_get_text(GTK_ENTRY(open->entry)));
  } else if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(open->request, response == GTK_RESPONSE_OK);
  }
  // Lets the page continue; until this call its script stays waiting.
  webkit_script_dialog_close(open->request);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // Must come before the destruction, which runs on_destroy() and frees `data`; otherwise the
  // cancel answer would be sent in place of the user's.
  finish(static_cast<Open*>(data), response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the dialog goes with its window before an answer: the page gets
// the cancel answer and is not left waiting.
void on_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<Open*>(data);
  finish(open, GTK_RESPONSE_DELETE_EVENT);
  webkit_script_dialog_unref(open->request);
  delete open;
}

GtkWidget* message_dialog(WebKitWebView* view, GtkMessageType type, const std::string& title, const std::string& text,
                          const std::string& detail) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // gtk_widget_get_toplevel() returns the topmost widget even when that is no window, so a view
  // outside a window gets a dialog without a parent.
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  // The page's words are text, never markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

GtkWidget* choice_dialog(WebKitWebView* view, const std::string& title, const ChoiceQuestion& q, Open& open) {
  GtkWidget* dialog = message_dialog(view, GTK_MESSAGE_QUESTION, title, q.message, q.detail);
  std::vector<std::string> labels;
  for (const auto& b : q.buttons) labels.push_back(b.label);
  const auto mnemonics = mnemonic_labels(labels);
  for (std::size_t i = 0; i < q.buttons.size(); ++i) {
    // The response id is the button's index, which is also the position its id takes in `answers`;
    // finish() relies on the two staying in step.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonics[i].c_str(), static_cast<gint>(i));
    if (q.buttons[i].destructive)
      gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    open.answers.push_back(q.buttons[i].id);
  }
  // `cancel` must be a valid index into the buttons, as nothing here checks it.
  open.cancel_answer = q.buttons[q.cancel].id;
  open.choice = true;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(q.default_button));
  return dialog;
}

GtkWidget* plain_dialog(WebKitWebView* view, const std::string& title, WebKitScriptDialog* request, Open& open) {
  const std::string text = webkit_script_dialog_get_message(request);
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      GtkWidget* dialog = message_dialog(view, GTK_MESSAGE_INFO, title, text, "");
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return dialog;
    }
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      GtkWidget* dialog = message_dialog(view, GTK_MESSAGE_QUESTION, title, text, "");
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
      open.entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(open.entry), webkit_script_dialog_prompt_get_default_text(request));
      // Pressing Enter in the field then counts as the default response, OK.
      gtk_entry_set_activates_default(GTK_ENTRY(open.entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), open.entry);
      // Presenting the dialog does not show children added to it, so the field has to be shown
      // itself.
      gtk_widget_show(open.entry);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return dialog;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      GtkWidget* dialog = message_dialog(view, GTK_MESSAGE_QUESTION, title, "Leave this page?", text);
      // Leaving uses GTK_RESPONSE_OK because finish() treats that response as confirmed; staying
      // is the default, so a stray Enter does not lose the page.
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay", GTK_RESPONSE_CANCEL, "_Leave", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return dialog;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    default: {
      // The safe answer is the default.
      GtkWidget* dialog = message_dialog(view, GTK_MESSAGE_QUESTION, title, text, "");
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return dialog;
    }
  }
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) {
  const std::string& title = *static_cast<std::string*>(data);
  auto* open = new Open;
  // WebKit's own reference may end when this handler returns, long before the user answers.
  open->request = webkit_script_dialog_ref(request);
  std::optional<ChoiceQuestion> question;
  // Only a prompt can hand text back to the page, so a question with its own buttons arrives as
  // one, and its answer is the chosen button's id.
  if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    question = read_choice_question(webkit_script_dialog_get_message(request),
                                    webkit_script_dialog_prompt_get_default_text(request));
  }
  GtkWidget* dialog = question ? choice_dialog(view, title, *question, *open) : plain_dialog(view, title, request, *open);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  // From here the dialog's destruction frees `open`.
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), open);
  gtk_window_present(GTK_WINDOW(dialog));
  // TRUE stops WebKit from showing its own dialog.
  return TRUE;
}

}  // namespace

void show_script_dialogs_natively(WebKitWebView* view, const std::string& title) {
  // The handler gets its own copy of the title, deleted together with the signal connection.
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), new std::string(title),
                        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

}  // namespace tervanholt::shell::desktop

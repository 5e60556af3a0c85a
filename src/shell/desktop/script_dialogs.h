#pragma once
// The page's alert, confirm, prompt and leave-page questions as native
// dialogs of the program: titled with the program's name (not the page's
// address) and, for a question with its own buttons (choice_question.h),
// with the page's buttons. Each dialog is modal to the web view's window and
// does not block the main loop; the page waits for its answer.
#include <webkit2/webkit2.h>

#include <string>

namespace tervanholt::shell::desktop {

// From now on every script dialog of `view` is shown this way, for as long
// as the view lives.
void show_script_dialogs_natively(WebKitWebView* view, const std::string& title);

}  // namespace tervanholt::shell::desktop

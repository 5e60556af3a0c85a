#pragma once
// The IPC of one web view showing the application's pages: a script message
// handler with reply ("tervanholt") in that web view's content manager alone.
// Each message is one request {"id", "cmd", "args"}; it is dispatched through
// the shell core with this window's label and answered through the reply.
// Events and progress messages go the other way, into the page's transport.
// Everything here runs on the main thread.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/desktop/bytes_table.h"
#include "shell/desktop/gobject_ptr.h"
#include "shell/shell_core.h"

namespace tervanholt::shell::desktop {

class IpcChannel {
 public:
  // `on_app_page` says whether the web view shows an application page now;
  // messages from anything else are refused.
  IpcChannel(std::weak_ptr<ShellCore> core, std::string window, std::shared_ptr<BytesTable> bytes,
             std::function<bool()> on_app_page);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  // Registers the handler; false when the content manager refused it.
  bool install(WebKitUserContentManager* manager);
  // The web view that pushed messages go to (null once it is gone).
  void set_view(WebKitWebView* view) { view_ = view; }
  // Requests wait until the channel opens; those already waiting go first.
  void open();
  // One message for the page: {"event", "payload"} or {"channel", "message"}.
  void deliver(const Json& message);

 private:
  struct Waiting;
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void receive(std::unique_ptr<Waiting> request);

  std::weak_ptr<ShellCore> core_;
  std::string window_;
  std::shared_ptr<BytesTable> bytes_;
  std::function<bool()> on_app_page_;
  WebKitUserContentManager* manager_ = nullptr;
  gulong handler_id_ = 0;
  WebKitWebView* view_ = nullptr;
  bool open_ = false;
  std::vector<std::unique_ptr<Waiting>> waiting_;
};

}  // namespace tervanholt::shell::desktop

/*
 * Carries requests from one web view's page to the shell core, and answers and events back.
 * install() connects on_message() to the content manager's signal; on_message() pairs each text
 * message with its own Replier and hands it to receive(), which refuses it, holds it, rejects it
 * as malformed or invokes the core. Requests that arrive before open() sit in waiting_ and then go
 * through receive() again, so they pass the same checks as new ones. deliver() pushes the other
 * way and does nothing while no view is set.
 */
#include "shell/desktop/ipc_channel.h"

#include <fmt/format.h>

#include "base/log.h"
#include "shell/desktop/page_bridge.h"

namespace tervanholt::shell::desktop {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell::desktop"); }

// Runs in the page: hands one message to its transport, if it has loaded.
constexpr const char* kPushBody = "const ipc = window.__TERVANHOLT_IPC__; if (ipc) ipc.receive(message);";

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// Answers a request through its reply, once.
class Replier {
 public:
  // Takes its own references to the reply and the context, because the answer may come long after
  // the signal handler that received them has returned.
  Replier(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(ref_object(context)) {}
  void value(const Json& message) {
    const std::string text = base::dump_json(message);
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }
  void error(const std::string& text) { webkit_script_message_reply_return_error_message(reply_.get(), text.c_str()); }

 private:
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

void push_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  // `raw` is filled in by the finish call, so the owner of the error is made only afterwards.
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
  // A page that is reloading or gone misses the message, as a page without a
  // listener would.
  if (error) log().debug("a message did not reach the page: {}", error_text(error.get(), "unknown error"));
}

}  // namespace

struct IpcChannel::Waiting {
  std::string text;
  std::shared_ptr<Replier> replier;
};

IpcChannel::IpcChannel(std::weak_ptr<ShellCore> core, std::string window, std::shared_ptr<BytesTable> bytes,
                       std::function<bool()> on_app_page)
    : core_(std::move(core)), window_(std::move(window)), bytes_(std::move(bytes)), on_app_page_(std::move(on_app_page)) {}

// The signal connection holds a bare `this`; leaving it connected would let a later message call
// into a destroyed channel. The manager is not referenced here, so it must still be alive at this
// point.
IpcChannel::~IpcChannel() {
  if (manager_ && handler_id_) g_signal_handler_disconnect(manager_, handler_id_);
}

bool IpcChannel::install(WebKitUserContentManager* manager) {
  const std::string name(IPC_HANDLER_NAME);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr))
    return false;
  manager_ = manager;
  // The detail after "::" limits the signal to messages sent to this handler's name.
  const std::string signal = "script-message-with-reply-received::" + name;
  handler_id_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(&IpcChannel::on_message), this);
  return true;
}

gboolean IpcChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto request = std::make_unique<Waiting>();
  request->replier = std::make_shared<Replier>(reply, jsc_value_get_context(value));
  // Each path from here returns TRUE, which tells WebKit that the reply is taken care of, either
  // at once or later through the Replier.
  if (!jsc_value_is_string(value)) {
    request->replier->error("a request must be JSON text");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  request->text = text ? text.get() : "";
  static_cast<IpcChannel*>(self)->receive(std::move(request));
  return TRUE;
}

void IpcChannel::open() {
  // Set before the replay, or receive() would put every held request straight back into waiting_.
  // The list is moved out first, so the loop never walks a vector that receive() could change.
  open_ = true;
  auto waiting = std::move(waiting_);
  for (auto& request : waiting) receive(std::move(request));
}

void IpcChannel::receive(std::unique_ptr<Waiting> request) {
  // Checked first and again on replay: a request held while an application page was showing is
  // refused if the view shows something else by the time the channel opens.
  if (!on_app_page_()) {
    log().warn("refused a request from a page that is not the application's");
    request->replier->error("this page cannot call the program");
    return;
  }
  if (!open_) {
    waiting_.push_back(std::move(request));
    return;
  }
  // The locked pointer keeps the core alive for the whole invoke() call.
  auto core = core_.lock();
  if (!core) {
    request->replier->error("the program is ending");
    return;
  }
  auto parsed = base::parse_json_checked(request->text);
  if (!parsed) {
    request->replier->error("invalid request: " + parsed.error());
    return;
  }
  Json& v = parsed->value;
  // The order matters: the object test comes before any key lookup, and contains() before
  // operator[], which would otherwise insert a missing key. The id may be any JSON value except
  // null.
  if (!v.is_object() || !v.contains("cmd") || !v["cmd"].is_string() || !v.contains("id") || v["id"].is_null()) {
    request->replier->error("invalid request: it needs an \"id\" and a \"cmd\" text");
    return;
  }
  // Missing or null "args" reach the command as an empty object.
  base::CheckedJson args{Json::object(), base::duplicates_under(parsed->duplicate_keys, "/args")};
  if (v.contains("args") && !v["args"].is_null()) {
    if (!v["args"].is_object()) {
      request->replier->error("invalid request: \"args\" must be an object");
      return;
    }
    args.value = std::move(v["args"]);
  }
  Json id = v["id"];
  // The callback holds the replier, the bytes table and the id but not `this`, so an answer can
  // still be sent after the channel is destroyed. A request with id 7 is answered by {"id": 7,
  // "ok": ...} or the same with "err" or "bytesUrl".
  core->invoke(v["cmd"].get<std::string>(), std::move(args), window_,
               [replier = request->replier, bytes = bytes_, id](Answer a) {
                 Json m = Json::object();
                 m["id"] = id;
                 switch (a.kind) {
                   case Answer::Kind::Ok: m["ok"] = std::move(a.value); break;
                   case Answer::Kind::Err: m["err"] = std::move(a.value); break;
                   case Answer::Kind::Bytes: {
                     // Raw bytes would not survive the reply; the page fetches them once instead.
                     auto token = bytes->put(std::move(a.bytes));
                     if (token) m["bytesUrl"] = std::string(BYTES_PATH_PREFIX) + *token;
                     else m["err"] = "internal error: no random token for the answer";
                     break;
                   }
                 }
                 replier->value(m);
               });
}

void IpcChannel::deliver(const Json& message) {
  if (!view_) return;
  const std::string text = base::dump_json(message);
  // The JSON text travels as the argument named `message` of kPushBody instead of being pasted
  // into script source, so its quotes need no escaping. The page's receive() therefore gets text
  // from here, but parsed objects from the bridge script.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", text.c_str());
  webkit_web_view_call_async_javascript_function(view_, kPushBody, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, push_done, nullptr);
}

}  // namespace tervanholt::shell::desktop

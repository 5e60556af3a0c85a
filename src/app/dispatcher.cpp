/*
 * Looks up an incoming command by name, checks which window sent it, and runs its handler either
 * on the calling thread or as a runtime task. The row overloads hide each handler's argument types
 * inside closures that take only an Invocation; when called, these go through read_and_call, which
 * reads the arguments and gives the result to the send overload for its type. The table is built
 * in the constructor, and dispatch_command only reads it. For a task the Invocation is moved into
 * shared ownership, and from then on the answer goes through that moved object.
 */
#include "app/dispatcher.h"

#include <exception>
#include <tuple>
#include <utility>

#include "app/arguments.h"
#include "base/log.h"
#include "shell/errors.h"

namespace tervanholt::app {

namespace {

using commands::BytesResult;
using commands::CodeResult;
using commands::Result;

spdlog::logger& log() { return base::logger("tervanholt_lib::app::dispatcher"); }

// The handler's result type selects the send overload. Here the error is plain text, passed
// through lossy_utf8 before it is wrapped as a JSON string.
void send(shell::Invocation& inv, Result r) {
  if (r) inv.resolver.resolve(std::move(*r));
  else inv.resolver.reject(base::Json(base::lossy_utf8(r.error())));
}

// The error is handed on as it is, without the text conversion the other two overloads apply.
void send(shell::Invocation& inv, CodeResult r) {
  if (r) inv.resolver.resolve(std::move(*r));
  else inv.resolver.reject(std::move(r.error()));
}

// Only success differs from the plain Result form: the value goes out through resolve_bytes, while
// an error is still a JSON string.
void send(shell::Invocation& inv, BytesResult r) {
  if (r) inv.resolver.resolve_bytes(std::move(*r));
  else inv.resolver.reject(base::Json(base::lossy_utf8(r.error())));
}

template <class R, class... A, std::size_t... I>
void read_and_call(shell::Invocation& inv, const std::function<R(A...)>& handler,
                   const std::vector<std::string>& keys, std::index_sequence<I...>) {
  // Each slot starts empty and is filled by its own read, so an argument type needs no default
  // constructor.
  std::tuple<std::optional<A>...> values;
  // Arguments are read in table order; the first that fails ends the call.
  const bool ok = ((std::get<I>(values) = ArgReader<A>::read(inv, keys[I]), std::get<I>(values).has_value()) && ...);
  // Nothing is answered here, so a reader that gives no value must have rejected the invocation
  // itself. With no parameters the fold over && is true and the handler is called at once.
  if (!ok) return;
  // Every optional holds a value at this point, so the dereference is valid. The values are moved
  // out because the tuple is not used again.
  send(inv, handler(std::move(*std::get<I>(values))...));
}

// R and A are deduced from the handler's std::function type, which is why the table lists no
// argument types.
template <class R, class... A>
CommandRow row(std::string name, std::vector<std::string> keys, RunMode mode, ErrorForm form, Area area,
               std::function<R(A...)> handler) {
  CommandRow r;
  r.name = std::move(name);
  r.keys = std::move(keys);
  r.mode = mode;
  r.error_form = form;
  // Derived from the handler's result type, so it cannot disagree with the send overload that will
  // be chosen.
  r.answer_form = std::is_same_v<R, BytesResult> ? AnswerForm::Bytes : AnswerForm::Json;
  r.area = area;
  // Two keys for a two-parameter handler pass; one key would make read_and_call index past the end
  // of keys, so the program stops while building the table instead.
  if (r.keys.size() != sizeof...(A)) std::terminate();  // a table row out of step with its handler
  // The closure owns the handler and its own copy of the keys, so a copied row works without the
  // table it came from.
  r.run = [handler = std::move(handler), keys = r.keys](shell::Invocation& inv) {
    read_and_call(inv, handler, keys, std::index_sequence_for<A...>{});
  };
  return r;
}

// A task row whose handler takes its first steps as the call arrives.
template <class R, class... A>
CommandRow row(std::string name, std::vector<std::string> keys, RunMode mode, ErrorForm form, Area area,
               commands::OnArrival<std::function<R(A...)>> on_arrival) {
  // This overload leaves run empty, and dispatch_command calls run directly for Sync rows.
  if (mode != RunMode::Task) std::terminate();  // a sync row has nothing to do before it runs
  // The empty function only supplies R and A, so that the other overload fills the fields and
  // checks the key count.
  CommandRow r = row(std::move(name), std::move(keys), mode, form, area, std::function<R(A...)>{});
  // The closure just built wraps an empty handler and would throw if called, so it is dropped.
  r.run = nullptr;
  // Two stages: the outer closure calls on_arrival at dispatch and keeps the handler it gives; the
  // inner one reads the arguments and calls that handler later, inside the task.
  r.arrive = [on_arrival = std::move(on_arrival), keys = r.keys]() -> std::function<void(shell::Invocation&)> {
    return [handler = on_arrival(), keys](shell::Invocation& inv) {
      read_and_call(inv, handler, keys, std::index_sequence_for<A...>{});
    };
  };
  return r;
}

// An internal failure in the row's own error form: the {code, message} rows
// answer the transcription "engine" case, the others a text.
void reject_internal(const CommandRow& r, shell::Invocation& inv, const std::string& what) {
  // A handler may throw after its answer has gone out; a second answer must not follow.
  if (inv.resolver.answered()) return;
  // For example, "disk full" becomes "internal error: disk full", and in a CodeMessage row
  // "Transcription failed: internal error: disk full".
  const std::string text = what.empty() ? std::string("internal error") : "internal error: " + what;
  if (r.error_form == ErrorForm::CodeMessage) {
    base::Json j = base::Json::object();
    j["code"] = "engine";
    j["message"] = "Transcription failed: " + text;
    inv.resolver.reject(std::move(j));
    return;
  }
  // NeverFails rows end up here too: an exception in one of them is still answered with a text.
  inv.resolver.reject(base::Json(text));
}

// Runs a row's body; nothing thrown escapes.
void run_guarded(const CommandRow& r, const std::function<void(shell::Invocation&)>& body, shell::Invocation& inv) {
  try {
    body(inv);
  } catch (const std::exception& e) {
    log().error("command {} failed with an exception: {}", r.name, e.what());
    reject_internal(r, inv, e.what());
  } catch (...) {
    log().error("command {} failed with an exception", r.name);
    // The thrown object offers no text, so the empty string yields the bare "internal error".
    reject_internal(r, inv, "");
  }
}

}  // namespace

Dispatcher::Dispatcher(commands::Handlers h) {
  constexpr auto S = RunMode::Sync;
  constexpr auto T = RunMode::Task;
  constexpr auto Txt = ErrorForm::Text;
  constexpr auto Never = ErrorForm::NeverFails;
  constexpr auto Code = ErrorForm::CodeMessage;
  constexpr auto Rec = Area::Recording;
  constexpr auto Lib = Area::LibraryUpload;
  constexpr auto Tr = Area::Transcription;
  constexpr auto Core = Area::AppCore;
  // Columns: name, argument keys in the order of the handler's parameters, run mode, error form,
  // area, handler. Swapping two keys still passes the count check but feeds the wrong values to
  // the handler.
  rows_ = {
      row("get_status", {}, S, Never, Rec, h.get_status),
      row("get_progress", {}, S, Txt, Rec, h.get_progress),
      row("get_capabilities", {}, S, Txt, Rec, h.get_capabilities),
      row("get_platform_info", {}, S, Txt, Rec, h.get_platform_info),
      row("get_system_audio_capturing", {}, S, Never, Rec, h.get_system_audio_capturing),
      row("get_audio_level", {}, S, Never, Rec, h.get_audio_level),
      row("check_permissions", {}, S, Never, Rec, h.check_permissions),
      row("get_recovery_info", {"projectId"}, S, Txt, Rec, h.get_recovery_info),
      row("get_capture_error", {}, S, Never, Rec, h.get_capture_error),
      row("start_recording", {"sources", "projectId"}, T, Txt, Rec, h.start_recording),
      row("stop_recording", {}, T, Txt, Rec, h.stop_recording),
      row("pause_recording", {}, T, Txt, Rec, h.pause_recording),
      row("resume_recording", {}, T, Txt, Rec, h.resume_recording),
      row("cancel_recording", {}, T, Txt, Rec, h.cancel_recording),
      row("save_chunk", {}, T, Txt, Rec, h.save_chunk),
      row("stop_recording_for_recovery", {}, T, Txt, Rec, h.stop_recording_for_recovery),
      row("restart_microphone_capture", {}, T, Txt, Rec, h.restart_microphone_capture),
      row("recover_session", {"sessionId"}, T, Txt, Rec, h.recover_session),
      row("dismiss_recovery", {"sessionId"}, T, Txt, Rec, h.dismiss_recovery),
      row("request_permissions", {"sources"}, T, Txt, Rec, h.request_permissions),
      row("read_recording_file", {"filePath"}, T, Txt, Rec, h.read_recording_file),
      row("delete_recording_file", {"filePath"}, T, Txt, Rec, h.delete_recording_file),
      row("close_main_window", {"app"}, T, Txt, Rec, h.close_main_window),
      row("enqueue_upload", {"queue", "request"}, S, Txt, Lib, h.enqueue_upload),
      row("update_upload_auth_token", {"queue", "userId", "accessToken"}, S, Never, Lib, h.update_upload_auth_token),
      row("clear_upload_auth_tokens", {"queue"}, S, Never, Lib, h.clear_upload_auth_tokens),
      row("check_mom_idempotency", {"queue", "meetingId"}, S, Never, Lib, h.check_mom_idempotency),
      row("record_mom_triggered", {"queue", "meetingId"}, S, Txt, Lib, h.record_mom_triggered),
      row("retry_upload", {"queue", "entryId"}, S, Txt, Lib, h.retry_upload),
      row("cancel_upload", {"queue", "entryId"}, S, Txt, Lib, h.cancel_upload),
      row("get_upload_queue_entries", {"queue", "userId", "status"}, S, Txt, Lib, h.get_upload_queue_entries),
      row("get_upload_queue_stats", {"queue", "userId"}, S, Txt, Lib, h.get_upload_queue_stats),
      row("save_download", {"app", "fileName", "contents"}, S, Txt, Lib, h.save_download),
      row("get_local_retention", {"queue"}, T, Never, Lib, h.get_local_retention),
      row("set_local_retention", {"queue", "retention"}, T, Txt, Lib, h.set_local_retention),
      row("get_recordings_folder", {}, T, Txt, Lib, h.get_recordings_folder),
      row("reveal_recordings_folder", {"app"}, T, Txt, Lib, h.reveal_recordings_folder),
      row("get_meeting_local_recording", {"queue", "meetingId"}, T, Never, Lib, h.get_meeting_local_recording),
      row("mark_local_recording_processed", {"queue", "meetingId"}, T, Txt, Lib, h.mark_local_recording_processed),
      row("reveal_meeting_recording", {"app", "queue", "meetingId"}, T, Txt, Lib, h.reveal_meeting_recording),
      row("copy_meeting_recording_to_downloads", {"app", "queue", "meetingId"}, T, Txt, Lib,
          h.copy_meeting_recording_to_downloads),
      row("discard_recording_file", {"queue", "filePath"}, T, Txt, Lib, h.discard_recording_file),
      row("register_local_recording", {"queue", "meetingId", "userId", "filePath", "displayName"}, T, Txt, Lib,
          h.register_local_recording),
      row("save_meeting_markdown", {"queue", "meetingId", "suggestedStem", "contents"}, T, Txt, Lib,
          h.save_meeting_markdown),
      row("transcribe_recording", {"filePath", "speakers", "locale", "onProgress"}, T, Code, Tr,
          h.transcribe_recording),
      row("private_mode_status", {}, T, Never, Tr, h.private_mode_status),
      row("download_speaker_models", {"onProgress"}, T, Code, Tr, h.download_speaker_models),
      row("delete_speaker_models", {}, S, Code, Tr, h.delete_speaker_models),
      row("cancel_transcription", {}, S, Never, Tr, h.cancel_transcription),
      row("cancel_model_download", {}, S, Never, Tr, h.cancel_model_download),
      row("get_machine_id", {}, S, Txt, Core, h.get_machine_id),
      row("open_auth_window", {"app", "url"}, S, Txt, Core, h.open_auth_window),
      row("close_auth_window", {"app"}, S, Never, Core, h.close_auth_window),
      row("check_maintenance", {}, T, Txt, Core, h.check_maintenance),
      row("prepare_vault_key", {"app"}, S, Txt, Core, h.prepare_vault_key),
      row("legacy_vault_exists", {"app"}, S, Txt, Core, h.legacy_vault_exists),
      row("delete_legacy_vault", {"app"}, S, Txt, Core, h.delete_legacy_vault),
  };
  // Positions are stored rather than pointers, so they stay right when the dispatcher is copied.
  // emplace keeps the first entry, so a repeated name would leave the later row unreachable.
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].name, i);
  // The commands that change the recording engine's state run one after
  // another in the order they arrived, so a stop sent right after a start
  // never overtakes it. Reading and deleting files does not wait behind them.
  for (const char* name : {"start_recording", "stop_recording", "pause_recording", "resume_recording",
                           "cancel_recording", "save_chunk", "stop_recording_for_recovery", "restart_microphone_capture",
                           "recover_session", "dismiss_recovery", "request_permissions"}) {
    // at() throws for a name that has no row, so a misspelling here fails construction instead of
    // silently losing the ordering. The flag is read only for Task rows.
    rows_[index_.at(name)].in_order = true;
  }
}

bool Dispatcher::dispatch_command(shell::Invocation& inv) const {
  auto it = index_.find(inv.command);
  if (it == index_.end()) return false;
  const CommandRow& r = rows_[it->second];
  // Only the program's own main window may call its commands; the sign-in
  // window shows third-party pages.
  if (inv.window != "main") {
    log().warn("command {} refused for window {}", r.name, base::lossy_utf8(inv.window));
    inv.resolver.reject(base::Json(shell::caller_not_allowed_error(r.name, inv.window)));
    return true;
  }
  log().debug("command {}", r.name);
  // A Sync handler finishes before this returns, so it holds up the calling thread for as long as
  // it runs.
  if (r.mode == RunMode::Sync) {
    run_guarded(r, r.run, inv);
    return true;
  }
  // The runtime is reached through inv.app. Checking it before the arrival steps means none of
  // them is taken for a task that could not be started.
  if (!inv.app) {
    reject_internal(r, inv, "no application handle");
    return true;
  }
  std::function<void(shell::Invocation&)> body = r.run;
  if (r.arrive) {
    try {
      // Runs before the task is queued. Its exceptions need their own handlers because run_guarded
      // covers only the body it returns.
      body = r.arrive();
    } catch (const std::exception& e) {
      log().error("command {} failed as it arrived: {}", r.name, e.what());
      reject_internal(r, inv, e.what());
      return true;
    } catch (...) {
      log().error("command {} failed as it arrived", r.name);
      reject_internal(r, inv, "");
      return true;
    }
  }
  // inv is moved from here on and must not be used. Shared ownership lets the closure hold the
  // invocation while the catch below can still answer it, even after the closure has been moved
  // into a spawn call.
  auto task = std::make_shared<shell::Invocation>(std::move(inv));
  // The task keeps its own copy of the row, so it may outlive the dispatcher.
  try {
    // The closure's call is const, but that does not reach through the shared pointer, so the body
    // still gets an Invocation it can change.
    auto run = [row = r, body = std::move(body), task] { run_guarded(row, body, *task); };
    if (r.in_order) task->app->runtime().spawn_in_order(std::move(run));
    else task->app->runtime().spawn(std::move(run));
  } catch (const std::exception& e) {
    log().error("command {} could not start its task: {}", r.name, e.what());
    reject_internal(r, *task, e.what());
  }
  return true;
}

// The returned handler shares ownership, so the dispatcher lives at least as long as the handler
// does.
shell::IpcHandler ipc_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher](shell::Invocation& inv) { return dispatcher->dispatch_command(inv); };
}

}  // namespace tervanholt::app

#include "commands/recording.h"

#include <mutex>
#include <shared_mutex>

#include "audio/capture_errors.h"
#include "audio/live_recording.h"
#include "audio/permission_answers.h"
#include "commands/recording_engine.h"
#include "commands/recording_files.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::recording {

namespace {

using audio::RecordingEngine;
using audio::RecordingError;

// Getters of what the engine publishes under its inner locks (state, level,
// progress) or keeps constant: they never wait for the outer lock, so a stop
// or a recovery that encodes for a minute does not hold up the main thread.
// The state they read is already the outcome of that operation.
template <class Fn>
Result read_published(Fn&& fn) {
  auto in_use = recording_engine();
  return Json(fn(in_use.cell->engine()));
}

// Getters that look beyond the published state (the recordings folder, the
// permissions): the engine's outer lock shared for the read.
template <class Fn>
Result read_engine(Fn&& fn) {
  auto in_use = recording_engine();
  std::shared_lock lock(in_use.cell->lock());
  return Json(fn(in_use.cell->engine()));
}

// State-changing commands: the outer lock exclusive from before the engine
// call until after it returns; an engine error reaches the caller as its text.
template <class Fn>
auto change_engine(Fn&& fn) {
  auto in_use = recording_engine();
  std::unique_lock lock(in_use.cell->lock());
  return fn(in_use.cell->engine());
}

Result answer(const std::expected<void, RecordingError>& r) {
  if (!r) return std::unexpected(r.error().message());
  return Json(nullptr);
}

template <class T>
Result answer(const std::expected<T, RecordingError>& r) {
  if (!r) return std::unexpected(r.error().message());
  if constexpr (std::is_same_v<T, bool>) {
    return Json(*r);
  } else {
    return audio::to_json(*r);
  }
}

}  // namespace

Result get_status() {
  return read_published([](RecordingEngine& e) { return Json(std::string(audio::wire_word(e.state()))); });
}

Result get_progress() {
  return read_published([](RecordingEngine& e) { return audio::to_json(e.get_progress()); });
}

Result get_capabilities() {
  return read_published([](RecordingEngine& e) { return audio::to_json(e.get_capabilities()); });
}

Result get_platform_info() {
  return read_published([](RecordingEngine& e) { return audio::to_json(e.get_platform_info()); });
}

Result get_system_audio_capturing() {
  return read_published([](RecordingEngine& e) { return Json(e.system_audio_capturing()); });
}

Result get_audio_level() {
  return read_published([](RecordingEngine& e) { return audio::to_json(e.level()); });
}

Result check_permissions() {
  // Only asks what is decided already: nothing here prompts the user.
  auto in_use = recording_engine();
  std::shared_lock lock(in_use.cell->lock());
  return audio::to_json(audio::check_permissions(*in_use.captures));
}

Result get_recovery_info(std::optional<std::string> project_id) {
  return read_engine([&](RecordingEngine& e) {
    auto info = e.get_recovery_info(project_id);
    return info ? audio::to_json(*info) : Json(nullptr);
  });
}

Result get_capture_error() {
  auto text = audio::CAPTURE_ERRORS().pop();
  return text ? Json(base::lossy_utf8(*text)) : Json(nullptr);
}

Result start_recording(std::vector<audio::AudioSource> sources, std::optional<std::string> project_id) {
  return change_engine([&](RecordingEngine& e) {
    // The engine keeps a live session's project id; a refused start changes nothing.
    e.set_project_id(std::move(project_id));
    return answer(e.start(sources));
  });
}

Result stop_recording() {
  return change_engine([](RecordingEngine& e) { return answer(e.stop()); });
}

Result pause_recording() {
  return change_engine([](RecordingEngine& e) { return answer(e.pause()); });
}

Result resume_recording() {
  return change_engine([](RecordingEngine& e) { return answer(e.resume()); });
}

Result cancel_recording() {
  return change_engine([](RecordingEngine& e) { return answer(e.cancel()); });
}

Result save_chunk() {
  return change_engine([](RecordingEngine& e) { return answer(e.save_chunk()); });
}

Result stop_recording_for_recovery() {
  return change_engine([](RecordingEngine& e) { return answer(e.stop_for_recovery()); });
}

Result restart_microphone_capture() {
  return change_engine([](RecordingEngine& e) { return answer(e.restart_microphone_capture()); });
}

Result recover_session(std::string session_id) {
  return change_engine([&](RecordingEngine& e) { return answer(e.recover_session(session_id)); });
}

Result dismiss_recovery(std::string session_id) {
  return change_engine([&](RecordingEngine& e) { return answer(e.dismiss_recovery(session_id)); });
}

Result request_permissions(std::vector<audio::AudioSource> sources) {
  return change_engine([&](RecordingEngine& e) { return answer(e.request_permissions(sources)); });
}

BytesResult read_recording_file(std::string file_path) { return read_recording_bytes(file_path); }

Result delete_recording_file(std::string file_path) {
  auto done = delete_recording(file_path);
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

Result close_main_window(App app) {
  // Takes the engine lock itself and has released it before the window goes.
  audio::preserve_live_recording(*recording_engine().cell, "window closed");
  if (!app) return Json(nullptr);
  if (auto window = app->get_window("main")) window->close();
  return Json(nullptr);
}

}  // namespace tervanholt::commands::recording

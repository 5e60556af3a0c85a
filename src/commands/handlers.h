/*
 * Fixes the call signature of the commands, between the code that receives a call and the code
 * that carries it out. A member's parameters tell what its caller must supply: the App, the upload
 * Queue, a progress Channel, or values taken from the call itself. Since the members are
 * std::function objects, a function, a lambda or a test's stub fits equally, and the table can be
 * copied and changed member by member.
 */
#pragma once
// Every command handler, one member per command, so a test can replace any of
// them. default_handlers() binds the program's own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/types.h"
#include "commands/result.h"
#include "shell/app_handle.h"
#include "upload/enqueue_request.h"
#include "upload/local_retention.h"

namespace tervanholt::commands {

using OptText = std::optional<std::string>;
using Sources = std::vector<audio::AudioSource>;
using ByteList = std::vector<std::uint8_t>;
using Channel = shell::ProgressChannel;
using upload::EnqueueRequest;
using upload::LocalRetention;

// A task command whose first steps must happen as the call arrives, on the
// main thread and in arrival order, before its task starts (so that a command
// sent right after it cannot overtake them): the outer function runs then and
// answers the handler that the task calls.
template <class Handler>
using OnArrival = std::function<Handler()>;

// A default-constructed table is empty throughout, and calling an empty member throws
// std::bad_function_call. Start from default_handlers() and overwrite members, unless the test
// calls nothing but what it sets.
struct Handlers {
  // Recording
  std::function<Result()> get_status;
  std::function<Result()> get_progress;
  std::function<Result()> get_capabilities;
  std::function<Result()> get_platform_info;
  std::function<Result()> get_system_audio_capturing;
  std::function<Result()> get_audio_level;
  std::function<Result()> check_permissions;
  // The text is a project id and may be absent; the program's handler answers null when there is
  // nothing to recover.
  std::function<Result(OptText)> get_recovery_info;
  std::function<Result()> get_capture_error;
  // The second argument is the project id, which the program's handler gives to the engine before
  // it starts the sources.
  std::function<Result(Sources, OptText)> start_recording;
  std::function<Result()> stop_recording;
  std::function<Result()> pause_recording;
  std::function<Result()> resume_recording;
  std::function<Result()> cancel_recording;
  std::function<Result()> save_chunk;
  std::function<Result()> stop_recording_for_recovery;
  std::function<Result()> restart_microphone_capture;
  std::function<Result(std::string)> recover_session;
  std::function<Result(std::string)> dismiss_recovery;
  std::function<Result(Sources)> request_permissions;
  // Answers BytesResult where its neighbours answer Result, so its caller handles the success
  // value separately.
  std::function<BytesResult(std::string)> read_recording_file;
  std::function<Result(std::string)> delete_recording_file;
  std::function<Result(App)> close_main_window;
  // Library and upload
  std::function<Result(Queue, EnqueueRequest)> enqueue_upload;
  std::function<Result(Queue, std::string, std::string)> update_upload_auth_token;
  std::function<Result(Queue)> clear_upload_auth_tokens;
  std::function<Result(Queue, std::string)> check_mom_idempotency;
  std::function<Result(Queue, std::string)> record_mom_triggered;
  std::function<Result(Queue, std::string)> retry_upload;
  std::function<Result(Queue, std::string)> cancel_upload;
  std::function<Result(Queue, OptText, OptText)> get_upload_queue_entries;
  std::function<Result(Queue, OptText)> get_upload_queue_stats;
  std::function<Result(App, std::string, ByteList)> save_download;
  std::function<Result(Queue)> get_local_retention;
  std::function<Result(Queue, LocalRetention)> set_local_retention;
  std::function<Result()> get_recordings_folder;
  std::function<Result(App)> reveal_recordings_folder;
  std::function<Result(Queue, std::string)> get_meeting_local_recording;
  std::function<Result(Queue, std::string)> mark_local_recording_processed;
  std::function<Result(App, Queue, std::string)> reveal_meeting_recording;
  std::function<Result(App, Queue, std::string)> copy_meeting_recording_to_downloads;
  std::function<Result(Queue, std::string)> discard_recording_file;
  // Meeting id, user id, file path, then the optional display name. The compiler does not notice
  // two swapped texts, so keep the order of library::register_local_recording.
  std::function<Result(Queue, std::string, std::string, std::string, OptText)> register_local_recording;
  // Meeting id, suggested file stem, contents, in that order.
  std::function<Result(Queue, std::string, std::string, std::string)> save_meeting_markdown;
  // Transcription
  OnArrival<std::function<CodeResult(std::string, std::uint32_t, OptText, Channel)>> transcribe_recording;
  std::function<Result()> private_mode_status;
  // Takes two calls: download_speaker_models() runs the arrival steps and returns a handler, and
  // the task then calls that handler with its channel. Calling both inside the task would lose the
  // arrival order.
  OnArrival<std::function<CodeResult(Channel)>> download_speaker_models;
  std::function<CodeResult()> delete_speaker_models;
  std::function<Result()> cancel_transcription;
  std::function<Result()> cancel_model_download;
  // Application core
  std::function<Result()> get_machine_id;
  std::function<Result(App, std::string)> open_auth_window;
  std::function<Result(App)> close_auth_window;
  std::function<Result()> check_maintenance;
  std::function<Result(App)> prepare_vault_key;
  std::function<Result(App)> legacy_vault_exists;
  std::function<Result(App)> delete_legacy_vault;
};

// Builds a new table on each call, so replacing a member changes that copy alone.
Handlers default_handlers();

}  // namespace tervanholt::commands

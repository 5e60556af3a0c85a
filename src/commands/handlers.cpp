/*
 * Binds the commands to the program's own functions by plain assignment; nothing is started or
 * read here. The compiler checks that each function fits its member, but it cannot notice two
 * functions of the same signature bound to each other's members. A member left without a line here
 * stays empty, and calling it throws std::bad_function_call, so a new command needs both its
 * member and its line.
 */
#include "commands/handlers.h"

#include "commands/auth.h"
#include "commands/files.h"
#include "commands/library.h"
#include "commands/recording.h"
#include "commands/transcribe.h"
#include "commands/upload.h"

namespace tervanholt::commands {

Handlers default_handlers() {
  Handlers h;
  h.get_status = recording::get_status;
  h.get_progress = recording::get_progress;
  h.get_capabilities = recording::get_capabilities;
  h.get_platform_info = recording::get_platform_info;
  h.get_system_audio_capturing = recording::get_system_audio_capturing;
  h.get_audio_level = recording::get_audio_level;
  h.check_permissions = recording::check_permissions;
  h.get_recovery_info = recording::get_recovery_info;
  // Reading consumes: the handler pops the pending error text, so two callers polling it would
  // split the errors between them.
  h.get_capture_error = recording::get_capture_error;
  // From here to request_permissions the handlers hold the engine's outer lock exclusively, so
  // each waits until the one before it has returned.
  h.start_recording = recording::start_recording;
  h.stop_recording = recording::stop_recording;
  h.pause_recording = recording::pause_recording;
  h.resume_recording = recording::resume_recording;
  h.cancel_recording = recording::cancel_recording;
  h.save_chunk = recording::save_chunk;
  h.stop_recording_for_recovery = recording::stop_recording_for_recovery;
  h.restart_microphone_capture = recording::restart_microphone_capture;
  h.recover_session = recording::recover_session;
  h.dismiss_recovery = recording::dismiss_recovery;
  h.request_permissions = recording::request_permissions;
  h.read_recording_file = recording::read_recording_file;
  h.delete_recording_file = recording::delete_recording_file;
  // Preserves a live recording before it closes the window, so a replacement that only closes
  // would skip that step.
  h.close_main_window = recording::close_main_window;

  // The upload handlers get the queue as an argument instead of looking it up, so the caller
  // decides which queue they work on.
  h.enqueue_upload = upload::enqueue_upload;
  h.update_upload_auth_token = upload::update_upload_auth_token;
  h.clear_upload_auth_tokens = upload::clear_upload_auth_tokens;
  h.check_mom_idempotency = upload::check_mom_idempotency;
  h.record_mom_triggered = upload::record_mom_triggered;
  h.retry_upload = upload::retry_upload;
  h.cancel_upload = upload::cancel_upload;
  h.get_upload_queue_entries = upload::get_upload_queue_entries;
  h.get_upload_queue_stats = upload::get_upload_queue_stats;
  h.save_download = files::save_download;
  h.get_local_retention = library::get_local_retention;
  h.set_local_retention = library::set_local_retention;
  h.get_recordings_folder = library::get_recordings_folder;
  h.reveal_recordings_folder = library::reveal_recordings_folder;
  h.get_meeting_local_recording = library::get_meeting_local_recording;
  h.mark_local_recording_processed = library::mark_local_recording_processed;
  h.reveal_meeting_recording = library::reveal_meeting_recording;
  h.copy_meeting_recording_to_downloads = library::copy_meeting_recording_to_downloads;
  h.discard_recording_file = library::discard_recording_file;
  h.register_local_recording = library::register_local_recording;
  h.save_meeting_markdown = library::save_meeting_markdown;

  // Bound to a function that returns the handler, as is download_speaker_models below; the other
  // two kinds of step must not be merged into one call.
  h.transcribe_recording = transcribe::transcribe_recording;
  h.private_mode_status = transcribe::private_mode_status;
  h.download_speaker_models = transcribe::download_speaker_models;
  h.delete_speaker_models = transcribe::delete_speaker_models;
  h.cancel_transcription = transcribe::cancel_transcription;
  h.cancel_model_download = transcribe::cancel_model_download;

  h.get_machine_id = auth::get_machine_id;
  // The member takes the app and the URL alone, whereas the function in auth_window.h also wants
  // the loopback origin, so that one cannot be bound here directly.
  h.open_auth_window = auth::open_auth_window;
  h.close_auth_window = auth::close_auth_window;
  h.check_maintenance = auth::check_maintenance;
  h.prepare_vault_key = auth::prepare_vault_key;
  h.legacy_vault_exists = auth::legacy_vault_exists;
  h.delete_legacy_vault = auth::delete_legacy_vault;
  return h;
}

}  // namespace tervanholt::commands

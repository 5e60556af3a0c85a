/*
 * Runs private transcriptions and model downloads, and reports on or deletes the models. The two
 * long commands work in two steps: the outer function tries to take a slot at once, and the
 * handler it returns does the work later, answering busy when no slot was obtained. Deletion
 * claims the DOWNLOADING and TRANSCRIBING flags itself and answers busy if either is already set.
 * The cancel commands only raise a signal and answer without waiting for the work to end.
 */
#include "commands/transcribe.h"

#include <memory>

#include "audio/storage_dir.h"
#include "base/log.h"
#include "commands/private_mode.h"
#include "transcribe/breadcrumb.h"
#include "transcribe/cancel.h"
#include "transcribe/job.h"
#include "transcribe/model_download.h"
#include "transcribe/private_mode_status.h"
#include "transcribe/tmp_wav.h"
#include "transcribe/transcribe_slot.h"
#include "transcribe/validate.h"
#include "transcribe/worker_parent.h"

namespace tervanholt::commands::transcribe {

namespace {

namespace tr = tervanholt::transcribe;

Json busy() { return tr::TranscribeError::simple(tr::TranscribeError::Kind::Busy).to_json(); }

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::transcribe"); }

// The checks before the slot counts: the file, the recogniser and, for more
// than one speaker, the installed models. Answers the job to run.
std::expected<tr::Job, tr::TranscribeError> prepare_job(const PrivateModeSetup& setup, const std::string& file_path,
                                                        std::uint32_t speakers, std::optional<std::string> locale) {
  auto audio = tr::validate_recording(file_path, audio::storage_dir());
  if (!audio) return std::unexpected(audio.error());
  // The member is tested before it is called, so an unset one answers Unavailable just like a
  // recogniser that says no.
  if (!setup.speech_available || !setup.speech_available())
    return std::unexpected(tr::TranscribeError::simple(tr::TranscribeError::Kind::Unavailable));
  // Clamped before the comparison, so the model check and the job work with the same count.
  speakers = tr::clamp_speakers(speakers);
  if (speakers > 1) {
    for (const auto& status : tr::model_statuses(tr::models_dir(setup.private_mode), setup.models))
      if (!status.installed) return std::unexpected(tr::TranscribeError::simple(tr::TranscribeError::Kind::ModelMissing));
  }
  return tr::Job{std::move(*audio), std::move(locale), speakers};
}

}  // namespace

std::function<CodeResult(std::string, std::uint32_t, std::optional<std::string>, shell::ProgressChannel)>
transcribe_recording() {
  // Copies of the returned handler share this one slot instead of each holding its own. If the
  // handler is dropped without running, the slot is destroyed with the last copy.
  auto slot = std::make_shared<std::optional<tr::TranscribeSlot>>(tr::TranscribeSlot::take());
  return [slot](std::string file_path, std::uint32_t speakers, std::optional<std::string> locale,
                shell::ProgressChannel on_progress) -> CodeResult {
    const auto setup = private_mode_setup();
    auto job = prepare_job(setup, file_path, speakers, std::move(locale));
    if (!job) {
      // Not started: the slot goes back as it was, without a breadcrumb.
      slot->reset();
      return std::unexpected(job.error().to_json());
    }
    // Tested after the job, so a bad file or a missing model is reported as such even when the
    // slot was not obtained.
    if (!*slot) return std::unexpected(busy());

    const tr::WorkerLaunch launch{tr::SELF_EXE, tr::tmp_dir(setup.private_mode)};
    auto result = tr::run_worker(*job, launch, (*slot)->cancel(), [&](const tr::WorkerMessage::Progress& p) {
      Json message = Json::object();
      message["stage"] = p.stage;
      // JSON cannot express NaN or infinity, so the fraction goes through finite_number first.
      message["fraction"] = tr::finite_number(p.fraction);
      // A lost progress message must not stop the transcription.
      try {
        on_progress.send(std::move(message));
      } catch (...) {
      }
    });
    (*slot)->drop_cancel();
    // The log gets the error's message, the breadcrumb only its code.
    if (!result) {
      log().warn("private transcription failed: {}", result.error().message());
      tr::breadcrumb("private transcription failed", result.error().code());
    }
    (*slot)->release();
    // Tested a second time because release() has to come first on failure as well as on success.
    if (!result) return std::unexpected(result.error().to_json());
    return tr::to_json(*result);
  };
}
Result private_mode_status() {
  const auto setup = private_mode_setup();
  return tr::to_json(tr::private_mode_status(tr::models_dir(setup.private_mode), setup.models,
                                             setup.speech_available(), *setup.free_space));
}

std::function<CodeResult(shell::ProgressChannel)> download_speaker_models() {
  auto slot = std::make_shared<std::optional<tr::DownloadSlot>>(tr::DownloadSlot::take());
  return [slot](shell::ProgressChannel on_progress) -> CodeResult {
    // Nothing is checked ahead of the slot here, so a call without one answers busy before the
    // setup is read.
    if (!*slot) return std::unexpected(busy());
    const auto setup = private_mode_setup();
    const tr::DownloadSetup download{tr::models_dir(setup.private_mode), setup.models, setup.free_space, setup.clock,
                                     setup.http};
    auto r = tr::download_models(download, [&](const tr::ModelDownloadProgress& p) {
      // A lost progress message must not stop the download.
      try {
        on_progress.send(tr::to_json(p));
      } catch (...) {
      }
    });
    (*slot)->release();
    if (!r) return std::unexpected(r.error().to_json());
    return Json(nullptr);
  };
}

CodeResult delete_speaker_models() {
  auto& downloading = tr::DOWNLOADING();
  auto& transcribing = tr::TRANSCRIBING();
  // exchange(true) tests and claims in one step: it answers the old value, so false means this
  // call now owns the flag.
  if (downloading.exchange(true)) return std::unexpected(busy());
  // The first flag is already claimed at this point and has to be given back; left set, it would
  // make later deletions answer busy too.
  if (transcribing.exchange(true)) {
    downloading.store(false);
    return std::unexpected(busy());
  }
  // Clears both flags however the block below is left, by an exception too. The result is declared
  // outside that block so that it outlives the release.
  struct Release {
    std::atomic<bool>& transcribing;
    std::atomic<bool>& downloading;
    ~Release() {
      transcribing.store(false);
      downloading.store(false);
    }
  };
  std::expected<std::uint64_t, tr::TranscribeError> removed;
  {
    Release release{transcribing, downloading};
    const auto setup = private_mode_setup();
    removed = tr::delete_all(tr::models_dir(setup.private_mode), setup.models);
  }
  if (!removed) return std::unexpected(removed.error().to_json());
  return Json(*removed);
}

void remove_stale_worker_files() { tr::remove_stale_wavs(tr::tmp_dir(private_mode_setup().private_mode)); }

Result cancel_transcription() {
  auto& slot = tervanholt::transcribe::TRANSCRIBE_CANCEL();
  // Held across the test and the notify, so code taking the same mutex cannot clear the signal in
  // between.
  std::lock_guard lock(slot.mutex);
  if (slot.signal) slot.signal->notify();
  return Json(nullptr);
}

Result cancel_model_download() {
  tervanholt::transcribe::DOWNLOAD_CANCEL().store(true, std::memory_order_seq_cst);
  return Json(nullptr);
}

}  // namespace tervanholt::commands::transcribe

/*
 * Runs one recording session at a time: captures feed the mixer, a drain thread moves mixed audio
 * into the pending buffer, and stop encodes the chunk files and that buffer into one recording.
 * Session state sits in the shared core behind separate state, level, pending and mixer locks,
 * while the captures, the worker and the unfinished stop are plain members used without those
 * locks. Start and resume open the captures before the worker; pause and stop halt them before
 * joining it, so its last pass can still collect their audio. A failed stop is kept as a job for a
 * later stop or start.
 */
#include "audio/engine.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "audio/capture_errors.h"
#include "audio/drain.h"
#include "audio/engine_store.h"
#include "audio/opus_encoder.h"
#include "audio/permission_answers.h"
#include "audio/recording_file.h"
#include "audio/recovery.h"
#include "audio/session_id.h"
#include "audio/storage_dir.h"
#include "base/error_reporter.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::engine"); }

bool contains(const std::vector<AudioSource>& sources, AudioSource s) {
  return std::find(sources.begin(), sources.end(), s) != sources.end();
}

std::string sources_debug(const std::vector<AudioSource>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out += ", ";
    out += debug_word(sources[i]);
  }
  return out + "]";
}

std::string path_debug(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

std::int64_t unix_seconds(base::Clock::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

RecordingEngine::RecordingEngine(EngineDeps deps)
    : deps_(std::move(deps)), core_(std::make_shared<EngineCore>(deps_.clock, deps_.storage_dir)) {
  // A missing directory does not prevent construction; it is only logged here, and later writes
  // return their own errors.
  if (auto made = ensure_storage_dir(core_->storage_dir); !made)
    log().warn("Failed to create storage directory: {}", made.error());
}

RecordingEngine::~RecordingEngine() {
  // The drain thread is joined before the members go away. Each of these calls does nothing for a
  // part already released, so destruction after a stop or cancel is fine.
  release_sleep_inhibitor();
  stop_captures();
  join_worker();
}

void RecordingEngine::set_input_device_change_handler(std::function<void()> handler) {
  // spawn_worker copies the handler into the thread's context, so a new handler takes effect at
  // the next start or resume, not in a thread already running.
  on_input_device_change_ = std::move(handler);
}

void RecordingEngine::set_project_id(std::optional<std::string> project_id) {
  std::unique_lock lock(core_->state_lock);
  // A live session keeps the project it was started with; the call is then ignored without an
  // error.
  if (is_live(core_->state.state)) return;
  core_->state.project_id = std::move(project_id);
}

RecordingState RecordingEngine::state() const {
  std::shared_lock lock(core_->state_lock);
  return core_->state.state;
}

AudioLevel RecordingEngine::level() const {
  std::shared_lock lock(core_->level_lock);
  return core_->level;
}

bool RecordingEngine::system_audio_capturing() const {
  {
    std::shared_lock lock(core_->state_lock);
    if (!core_->state.system_enabled) return false;
  }
  // The state lock is already released here, so the two are never held together in this method.
  std::lock_guard lock(core_->mixer->lock);
  return !core_->mixer->lost.contains(SYSTEM_SOURCE);
}

std::expected<void, RecordingError> RecordingEngine::start(const std::vector<AudioSource>& sources) {
  using Kind = RecordingError::Kind;
  {
    std::shared_lock lock(core_->state_lock);
    if (is_live(core_->state.state)) return std::unexpected(RecordingError::simple(Kind::AlreadyRecording));
  }
  // The last stop failed: its in-memory tail reaches the disk before a new
  // session replaces the pending buffer, or nothing starts.
  if (unfinished_stop_) {
    // On failure unfinished_stop_ stays set and the pending buffer is left alone, so another start
    // or stop can try again.
    if (auto kept = keep_unfinished_tail(); !kept) return std::unexpected(kept.error());
    unfinished_stop_.reset();
    release_live_session(*core_);
  }
  // The permission questions go to the platform, so they are asked before the exclusive state lock
  // is taken and do not hold up readers of the state.
  const PermissionStatus microphone_permission = deps_.captures->microphone_permission();
  const bool bridge = deps_.captures->system_audio_available();
  const int bridge_code = bridge ? deps_.captures->system_audio_permission_code() : 0;

  const bool microphone = contains(sources, AudioSource::Microphone);
  // System audio joins only when it was requested, the bridge exists and its code is 2 (granted).
  // Otherwise the session starts without it instead of failing, and resume later reuses this
  // decision.
  const bool system_enabled = contains(sources, AudioSource::System) && bridge && bridge_code == 2;
  {
    std::unique_lock lock(core_->state_lock);
    // The state may have moved while the permissions were asked.
    if (is_live(core_->state.state)) return std::unexpected(RecordingError::simple(Kind::AlreadyRecording));
    // Only a clear denial refuses the start; an undecided permission goes on to the capture
    // itself.
    if (microphone && microphone_permission == PermissionStatus::Denied) {
      return std::unexpected(RecordingError::simple(Kind::PermissionDeniedMicrophone));
    }

    std::error_code ec;
    const fs::path canonical = fs::canonical(core_->storage_dir, ec);
    if (!ec) {
      // Recording is refused only when a figure was read and is below the minimum. If the path
      // cannot be resolved or the free space cannot be read, the start goes on.
      if (auto available = deps_.free_space->available_bytes(canonical); available && *available < MIN_FREE_BYTES) {
        log().warn("Refusing to record: {} bytes free under {}", *available, path_debug(core_->storage_dir));
        return std::unexpected(RecordingError::simple(Kind::StorageFull));
      }
    }

    // Created before any field changes, so a failure here leaves the previous state as it was.
    auto id = new_session_id();
    if (!id) return std::unexpected(RecordingError::failed(fmt::format("session id: {}", id.error())));

    const auto now = core_->clock->now();
    auto& s = core_->state;
    s.state = RecordingState::Recording;
    s.started = now;
    s.paused_at.reset();
    s.paused_total = {};
    s.microphone_enabled = microphone;
    s.system_enabled = system_enabled;
    s.session_id = *id;
    s.last_save = now;
    // These flags belong to one session. A limit_reached left over from the last one would
    // suppress the length-limit message and make the drain thread skip its last mix. Resume leaves
    // them alone, as it continues the same session.
    core_->system_has_signal.store(false);
    core_->limit_reached.store(false);
    core_->chunk_write_failing.store(false);
    // The pending lock is taken inside the state lock, as in cancel; code that needs both must
    // keep this order to avoid a deadlock.
    std::unique_lock pending(core_->pending_lock);
    core_->pending.clear();
  }

  // Runs without the state lock. On failure start_captures has already undone its own work, so
  // only the state needs changing.
  if (auto r = start_captures(microphone, system_enabled); !r) {
    log().error("Failed to start platform captures: {}", r.error().debug());
    std::unique_lock lock(core_->state_lock);
    core_->state.state = RecordingState::Error;
    return std::unexpected(r.error());
  }

  std::optional<std::string> session_id, project_id;
  {
    std::shared_lock lock(core_->state_lock);
    session_id = core_->state.session_id;
    project_id = core_->state.project_id;
  }
  // Written with duration 0 so that the session has its file before the first chunk; the drain
  // thread rewrites it after each chunk it saves. A failure is only logged and the recording goes
  // on.
  if (auto r = write_session(*core_, *session_id, project_id, 0); !r) {
    log().warn("Could not write the recovery session file at start: {}", r.error().message());
  }
  // Without its drain thread the session would save nothing: end it as a
  // failed start; its session file goes with the stale clean-up.
  if (auto r = spawn_worker(microphone); !r) {
    stop_captures();
    {
      std::unique_lock lock(core_->state_lock);
      core_->state.state = RecordingState::Error;
    }
    release_live_session(*core_);
    return r;
  }
  log().info("Recording started - sources: {}, system_audio: {}", sources_debug(sources), system_enabled);
  // Taken last, so a failed start never holds an inhibitor. It stays held through pauses, until
  // stop, cancel or destruction.
  acquire_sleep_inhibitor();
  return {};
}

std::expected<void, RecordingError> RecordingEngine::start_captures(bool microphone, bool system) {
  {
    const auto now = core_->clock->now();
    // The sources are registered before a capture starts, so the mixer already knows them when the
    // first samples arrive. Clearing the lost flags lets each new capture begin as present.
    std::lock_guard lock(core_->mixer->lock);
    if (microphone) {
      core_->mixer->mixer.add_source(MICROPHONE_SOURCE);
      core_->mixer->set_lost(MICROPHONE_SOURCE, false, now);
    }
    if (system) {
      core_->mixer->mixer.add_source(SYSTEM_SOURCE);
      core_->mixer->set_lost(SYSTEM_SOURCE, false, now);
    }
  }
  if (microphone) {
    auto capture = deps_.captures->microphone(microphone_sink(core_), microphone_outage(core_));
    if (auto r = capture->start(); !r) {
      // Leave nothing half-started: no stream keeps filling a buffer.
      stop_captures();
      return r;
    }
    // Stored only after a successful start, so a non-null microphone_ is a capture that was
    // started and has to be stopped.
    microphone_ = std::move(capture);
  }
  if (system) {
    if (!deps_.captures->system_audio_available()) {
      stop_captures();
      return std::unexpected(RecordingError::simple(RecordingError::Kind::SystemAudioUnavailable));
    }
    auto capture = deps_.captures->system(system_sink(core_), system_outage(core_));
    if (auto r = capture->start(); !r) {
      // This also stops a microphone started just above, so a session never runs on with half of
      // its sources.
      stop_captures();
      return r;
    }
    system_ = std::move(capture);
  }
  return {};
}

// Stops the streams but leaves their mixer sources in place, so that audio already delivered can
// still be mixed. Repeated calls find null pointers and do nothing.
void RecordingEngine::halt_captures() {
  if (microphone_) {
    (void)microphone_->stop();
    microphone_.reset();
  }
  if (system_) {
    (void)system_->stop();
    system_.reset();
  }
}

void RecordingEngine::stop_captures() {
  halt_captures();
  // Removing the sources and clearing the loss records keeps an outage of this run from being
  // counted as silence in the next start or resume.
  std::lock_guard lock(core_->mixer->lock);
  core_->mixer->mixer.remove_source(MICROPHONE_SOURCE);
  core_->mixer->mixer.remove_source(SYSTEM_SOURCE);
  core_->mixer->lost.clear();
  core_->mixer->all_lost_ended.reset();
}

std::expected<void, RecordingError> RecordingEngine::spawn_worker(bool watch_input_device) {
  // Set before the thread exists, because worker_loop tests it first and would otherwise leave its
  // loop at once.
  core_->running.store(true);
  if (worker_) {
    worker_->detach();
    worker_.reset();
  }
  DrainContext ctx{core_, deps_.captures, watch_input_device, on_input_device_change_};
  // The context shares ownership of the core and the capture factory, so both live as long as the
  // thread. It is moved out on the call, so the body can run only once; the thread supplies the
  // stop token.
  std::function<void(std::stop_token)> body = [ctx = std::move(ctx)](std::stop_token stop) mutable {
    worker_loop(std::move(ctx), stop);
  };
  try {
    if (deps_.start_thread) {
      worker_.emplace(deps_.start_thread(std::move(body)));
    } else {
      worker_.emplace(std::move(body));
    }
  } catch (const std::system_error& e) {
    // Puts the flag back, since no thread is there to drain. The caller must stop the captures it
    // has already started.
    core_->running.store(false);
    worker_.reset();
    log().error("Failed to spawn the drain thread: {}", e.what());
    return std::unexpected(RecordingError::failed(fmt::format("Failed to spawn the drain thread: {}", e.what())));
  }
  return {};
}

// The order matters: first the streams stop delivering, then the worker makes its last mix pass
// into the pending buffer, and only then are the mixer sources removed. Removing them before the
// join could cost the audio since the last pass.
void RecordingEngine::finish_captures() {
  halt_captures();
  join_worker();
  stop_captures();
}

// Must not be called on the drain thread, which cannot join itself; this is why the input-device
// handler, which runs there, must not wait for the engine.
void RecordingEngine::join_worker() {
  core_->running.store(false);
  if (!worker_) return;
  // Cuts short the worker's sleep between passes; clearing the flag alone would let it sleep out
  // its interval first.
  worker_->request_stop();
  if (worker_->joinable()) worker_->join();
  worker_.reset();
}

void RecordingEngine::acquire_sleep_inhibitor() {
  auto held = deps_.inhibitor->acquire("Tervanholt", "Tervanholt is recording audio");
  if (!held) {
    log().warn("Failed to acquire sleep inhibitor (recording continues): {}", held.error());
    return;
  }
  {
    std::lock_guard lock(inhibitor_mutex_);
    sleep_inhibitor_ = std::move(*held);  // the replaced one, if any, is released here
  }
  log().info("Sleep inhibitor acquired for recording");
}

void RecordingEngine::release_sleep_inhibitor() {
  std::unique_ptr<platform::HeldSleepInhibitor> held;
  {
    std::lock_guard lock(inhibitor_mutex_);
    // Moved out under the mutex and released after it, so the platform call does not run with the
    // mutex held. A second call finds nothing and returns.
    held = std::move(sleep_inhibitor_);
  }
  if (!held) return;
  held.reset();
  log().info("Sleep inhibitor released");
}

std::expected<void, RecordingError> RecordingEngine::pause() {
  {
    std::unique_lock lock(core_->state_lock);
    if (core_->state.state != RecordingState::Recording) {
      return std::unexpected(RecordingError::simple(RecordingError::Kind::NotRecording));
    }
    core_->state.state = RecordingState::Paused;
    // Taken before the captures are halted, so the time spent stopping them and joining the worker
    // counts as pause.
    core_->state.paused_at = core_->clock->now();
  }
  // Must come before the save below: the worker's last pass may still add to the pending buffer.
  finish_captures();
  std::optional<std::string> session_id, project_id;
  std::uint32_t duration = 0;
  {
    std::shared_lock lock(core_->state_lock);
    session_id = core_->state.session_id;
    project_id = core_->state.project_id;
    duration = recorded_seconds(*core_, core_->clock->now());
  }
  // A pause can last hours: what was recorded goes to disk now.
  if (session_id) {
    // A failed save does not fail the pause; it is logged and reported. A returned path marks
    // chunk writing as working again, while an empty one means nothing was pending and leaves the
    // failure status as it was.
    if (auto saved = save_pending(*session_id, project_id, duration); !saved) {
      log().warn("Could not save the recording at pause: {}", saved.error());
      report_chunk_write_failure(*core_, saved.error());
    } else if (*saved) {
      chunk_write_succeeded(*core_);
    }
  }
  log().info("Recording paused");
  return {};
}

std::expected<void, RecordingError> RecordingEngine::resume() {
  bool microphone = false, system = false;
  base::Clock::MonoTime resumed_at{};
  {
    std::unique_lock lock(core_->state_lock);
    auto& s = core_->state;
    if (s.state != RecordingState::Paused) {
      return std::unexpected(RecordingError::simple(RecordingError::Kind::NotRecording));
    }
    resumed_at = core_->clock->now();
    // Adds the finished pause to the total, never less than zero. If paused at 100 s and resumed
    // at 160 s, 60 s are added.
    if (s.paused_at) s.paused_total += std::max(resumed_at - *s.paused_at, base::Clock::Duration::zero());
    s.state = RecordingState::Recording;
    s.paused_at.reset();
    microphone = s.microphone_enabled;
    system = s.system_enabled;
  }
  auto r = start_captures(microphone, system);
  if (!r) {
    log().error("Failed to restart captures on resume: {}", r.error().debug());
  } else if (r = spawn_worker(microphone); !r) {
    stop_captures();
  }
  if (!r) {
    // Still paused, from the moment the resume was tried (its pause is
    // already counted), so the session can be resumed again or stopped.
    std::unique_lock lock(core_->state_lock);
    core_->state.state = RecordingState::Paused;
    // Continuing that case: after a failed resume at 160 s, a new one at 200 s adds 40 s, for 100
    // s in total. Keeping the old start of 100 s would count the first 60 s twice.
    core_->state.paused_at = resumed_at;
    return r;
  }
  log().info("Recording resumed");
  return {};
}

std::expected<void, RecordingError> RecordingEngine::cancel() {
  release_sleep_inhibitor();
  // Nothing is to be kept, so the sources go before the worker is joined, unlike in
  // finish_captures.
  stop_captures();
  join_worker();
  std::optional<std::string> session_id;
  {
    std::shared_lock lock(core_->state_lock);
    session_id = core_->state.session_id;
  }
  // Runs after the join, so the drain thread cannot write another chunk or session file once these
  // are removed.
  if (session_id) cleanup_recovery_files(core_->storage_dir, *session_id, "cancel");
  {
    std::unique_lock lock(core_->state_lock);
    core_->state.state = RecordingState::Idle;
    core_->state.started.reset();
    core_->state.session_id.reset();
    std::unique_lock pending(core_->pending_lock);
    // Cleared after the join as well, or the worker's last mix could refill the buffer.
    core_->pending.clear();
  }
  // Cancelling also gives up a stop that failed earlier, so a later stop has no job to retry.
  unfinished_stop_.reset();
  release_live_session(*core_);
  log().info("Recording cancelled");
  return {};
}

std::expected<PermissionsResult, RecordingError> RecordingEngine::request_permissions(
    const std::vector<AudioSource>& sources) {
  {
    std::unique_lock lock(core_->state_lock);
    // Asking mid-session would cut the state loose from the running captures.
    if (is_live(core_->state.state)) {
      return std::unexpected(RecordingError::simple(RecordingError::Kind::AlreadyRecording));
    }
    // The lock is dropped after this, since the question to the user may block for about a minute;
    // meanwhile readers of the state see that a request is running.
    core_->state.state = RecordingState::RequestingPermission;
  }
  auto& captures = *deps_.captures;
  // Both answers stay Unavailable when the sound server cannot be reached.
  PermissionsResult answer{PermissionStatus::Unavailable, PermissionStatus::Unavailable};
  // Without a sound server there is nothing to allow; nobody is asked.
  if (!captures.sound_server_unreachable()) {
    // A source that was not requested is only looked up, so the user is not prompted for it.
    answer.microphone = contains(sources, AudioSource::Microphone) ? captures.request_microphone_permission()
                                                                   : captures.microphone_permission();
    const bool bridge = captures.system_audio_available();
    if (contains(sources, AudioSource::System) && bridge) {
      // A refusal reads the code again, because a plain false cannot tell denied from undecided or
      // unavailable.
      answer.system_audio = captures.request_system_audio_permission()
                                ? PermissionStatus::Granted
                                : system_audio_status(captures.system_audio_permission_code());
    } else if (bridge) {
      answer.system_audio = system_audio_status(captures.system_audio_permission_code());
    }
  }
  {
    std::unique_lock lock(core_->state_lock);
    core_->state.state = RecordingState::Idle;
  }
  return answer;
}

RecordingProgress RecordingEngine::get_progress() const {
  std::shared_lock lock(core_->state_lock);
  const auto now = core_->clock->now();
  const auto duration = static_cast<std::uint32_t>(elapsed_seconds(core_->state, now));
  std::optional<std::int64_t> last_save;
  if (core_->state.last_save) {
    // The last save is kept on the monotonic clock, so its wall time is the present minus its age:
    // at Unix second 1,000 with a save 7 s ago the answer is 993. It is never below 0.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *core_->state.last_save).count();
    last_save = std::max<std::int64_t>(0, unix_seconds(core_->clock->utc_now()) - since);
  }
  return progress_for(duration, last_save);
}

RecordingCapabilities RecordingEngine::get_capabilities() const { return capabilities(*deps_.captures); }

PlatformInfo RecordingEngine::get_platform_info() const {
  const auto v = platform::read_os_version(*deps_.os_release);
  // Every supported Linux records system audio, so nothing is limited.
  return PlatformInfo{std::string(PLATFORM_TAG), v.name, fmt::format("{}.{}", v.major, v.minor), true, true, {}};
}

std::expected<void, RecordingError> RecordingEngine::restart_microphone_capture() {
  {
    std::shared_lock lock(core_->state_lock);
    // Nothing to do counts as success: a paused session opens a new capture on resume anyway.
    if (core_->state.state != RecordingState::Recording || !core_->state.microphone_enabled) return {};
  }
  log().info("Restarting microphone capture (default-device change)");
  // The old capture ends before its replacement is created, while the worker and any system
  // capture run on and the microphone's mixer source stays registered.
  if (microphone_) {
    (void)microphone_->stop();
    microphone_.reset();
  }
  {
    // The new capture tells of its own losses.
    const auto now = core_->clock->now();
    std::lock_guard lock(core_->mixer->lock);
    core_->mixer->set_lost(MICROPHONE_SOURCE, false, now);
  }
  auto capture = deps_.captures->microphone(microphone_sink(core_), microphone_outage(core_));
  if (auto r = capture->start(); !r) return r;
  microphone_ = std::move(capture);
  return {};
}

// Writes the pending audio first and the session file second. Only the audio counts for the
// result: a failed session file is logged. The path is empty when nothing was pending.
std::expected<std::optional<fs::path>, std::string> RecordingEngine::save_pending(
    const std::string& session_id, const std::optional<std::string>& project_id, std::uint32_t duration) {
  auto saved = save_pending_chunk(*core_, session_id);
  if (!saved) return std::unexpected(saved.error());
  if (auto r = write_session(*core_, session_id, project_id, duration); !r) {
    log().warn("Session metadata update failed: {}", r.error().message());
  }
  return saved->path;
}

std::expected<void, RecordingError> RecordingEngine::keep_unfinished_tail() {
  // The caller must have checked that unfinished_stop_ is set; it is dereferenced without a test.
  const auto& job = *unfinished_stop_;
  if (job.session_id.empty()) return {};
  if (auto saved = save_pending(job.session_id, job.project_id, job.duration); !saved) {
    return std::unexpected(RecordingError::failed(
        fmt::format("the unsaved audio of the last recording could not be written: {}", saved.error())));
  }
  return {};
}

std::expected<RecordingResult, RecordingError> RecordingEngine::stop() {
  bool live = false;
  UnfinishedStop job;
  {
    std::unique_lock lock(core_->state_lock);
    auto& s = core_->state;
    if (is_live(s.state)) {
      live = true;
      job.session_id = s.session_id.value_or(std::string());
      job.project_id = s.project_id;
      // Fixed at the first attempt and kept in the job, so retrying minutes later still gives the
      // recording its original duration.
      job.duration = recorded_seconds(*core_, core_->clock->now());
      // Needs both system audio in the session and a signal seen since start, so an enabled but
      // silent source does not count.
      job.has_system_audio = s.system_enabled && core_->system_has_signal.load();
      // Set before encoding and not taken back on failure; a retry is recognised by
      // unfinished_stop_, not by the state.
      s.state = RecordingState::Stopped;
    } else if (!unfinished_stop_) {
      return std::unexpected(RecordingError::simple(RecordingError::Kind::NotRecording));
    }
  }
  if (live) {
    release_sleep_inhibitor();
    // The worker is gone after this, so the pending buffer no longer grows while finish_stop saves
    // and encodes it.
    finish_captures();
    // Until the file is on disk the session's audio is kept, and a later stop
    // (or the exit handling) tries again.
    unfinished_stop_ = job;
  } else {
    log().info("Trying again to stop session {}", unfinished_stop_->session_id);
  }
  auto result = finish_stop(*unfinished_stop_);
  // A failed stop still holds audio in memory: its session stays live (locked
  // against other processes) until a later stop, recovery or dismissal.
  if (result) {
    unfinished_stop_.reset();
    release_live_session(*core_);
  }
  return result;
}

std::expected<RecordingResult, RecordingError> RecordingEngine::finish_stop(const UnfinishedStop& job) {
  const bool has_session = !job.session_id.empty();
  // Whatever happens below, the session's files then hold all of its audio;
  // if the tail cannot be written it stays in memory and is encoded from there.
  std::optional<fs::path> tail_chunk;
  if (has_session) {
    // On a retry this writes only what is still pending; a tail saved by an earlier attempt is
    // found again by the chunk listing below.
    if (auto saved = save_pending(job.session_id, job.project_id, job.duration); saved) {
      tail_chunk = *saved;
    } else {
      log().warn("Could not save the pending audio before encoding: {}", saved.error());
    }
  }

  std::vector<fs::path> chunks;
  // Set when chunks could not be listed or read. The recording is still written from what was
  // readable, but the session's files stay on disk.
  bool keep_recovery_files = false;
  if (has_session) {
    auto listed = list_session_chunks(core_->storage_dir, job.session_id);
    if (listed) {
      chunks = std::move(*listed);
    } else {
      log().error("Failed to list persisted chunks during stop: {}", listed.error().message());
      base::error_reporter().capture_message(
          fmt::format("persisted chunk listing failed during stop: {}", listed.error().message()),
          base::ReportLevel::Error);
      report_unrecovered_audio();
      keep_recovery_files = true;
      // The tail just written is still this stop's own audio.
      if (tail_chunk) chunks.push_back(*tail_chunk);
    }
  }

  OggOpusEncoder encoder(16'000, 1);
  std::expected<EncodedChunks, RecordingError> counts;
  {
    std::shared_lock lock(core_->pending_lock);
    // Encodes the chunk files together with what is left in memory; after a successful save the
    // tail comes from its chunk file instead.
    counts = encode_chunks(chunks, core_->pending, encoder);
  }
  // This and the error returns below leave before the clean-up, so the chunk files remain for the
  // next attempt.
  if (!counts) return std::unexpected(counts.error());
  if (counts->unreadable > 0) {
    log().error("{} recovery chunk(s) unreadable during stop", counts->unreadable);
    base::error_reporter().capture_message(
        fmt::format("{} persisted chunk(s) unreadable during stop", counts->unreadable), base::ReportLevel::Error);
    report_unrecovered_audio();
    keep_recovery_files = true;
  }
  auto bytes = encoder.finalize();
  if (!bytes) return std::unexpected(bytes.error());
  log().info("Encoded {} mono samples (16kHz) from {} chunk file(s) plus the in-memory tail", counts->samples,
             chunks.size());

  const std::uint64_t size = bytes->size();
  // A file of exactly the limit still passes. The check comes before writing, so an oversized
  // recording never reaches the disk as a finished file.
  if (size > MAX_FILE_BYTES) {
    log().error("File size {} bytes exceeds limit {} bytes", size, MAX_FILE_BYTES);
    return std::unexpected(RecordingError::file_size(size, MAX_FILE_BYTES));
  }
  auto path = write_new_recording(core_->storage_dir, "recording_", unix_seconds(core_->clock->utc_now()), *bytes);
  if (!path) return std::unexpected(RecordingError::failed(path.error()));
  log().info("Recording stopped - duration: {}s, size: {} bytes, saved to {}", job.duration, size,
             path_debug(*path));

  // Only after the recording has been written may the chunks go; until then they are the session's
  // copy on disk.
  if (has_session && !keep_recovery_files) cleanup_recovery_files(core_->storage_dir, job.session_id, "stop");

  RecordingResult result;
  result.data = base::path_text(*path);
  result.metadata.duration = job.duration;
  result.metadata.has_system_audio = job.has_system_audio;
  result.metadata.file_size_bytes = size;
  return result;
}

}  // namespace tervanholt::audio

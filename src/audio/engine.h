#pragma once
// RecordingEngine: the one recording engine of the process. It owns the
// captures, the mixer, the pending buffer, the level meter, the session state
// and the sleep inhibitor; it starts, pauses, resumes, cancels and stops
// sessions and turns a stopped session's recovery chunks plus its unsaved tail
// into one Ogg/Opus file in the recordings folder.
//
// Every operation but the getters runs with the engine's outer lock held
// exclusively (EngineCell). The getters of the published state (state(),
// level(), system_audio_capturing(), get_progress(), get_capabilities(),
// get_platform_info()) take only inner locks, each for a copy, so they can be
// called without the outer lock and never wait while an operation encodes;
// get_recovery_info() runs with the outer lock held shared. The drain thread
// and the capture callbacks take only inner locks.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture_factory.h"
#include "audio/engine_state.h"
#include "audio/error.h"
#include "audio/recorder.h"
#include "audio/types.h"
#include "base/clock.h"
#include "platform/free_space.h"
#include "platform/os_version.h"
#include "platform/sleep_inhibitor.h"

namespace tervanholt::audio {

// The recorder operations the recording commands call.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  virtual std::expected<void, RecordingError> start(const std::vector<AudioSource>& sources) = 0;
  virtual std::expected<RecordingResult, RecordingError> stop() = 0;
  virtual std::expected<void, RecordingError> pause() = 0;
  virtual std::expected<void, RecordingError> resume() = 0;
  virtual std::expected<void, RecordingError> cancel() = 0;
  virtual RecordingProgress get_progress() const = 0;
  virtual RecordingCapabilities get_capabilities() const = 0;
  virtual PlatformInfo get_platform_info() const = 0;
  virtual std::expected<PermissionsResult, RecordingError> request_permissions(
      const std::vector<AudioSource>& sources) = 0;
  virtual std::expected<void, RecordingError> save_chunk() = 0;
  virtual std::expected<RecordingResult, RecordingError> recover_session(const std::string& session_id) = 0;
  virtual std::expected<void, RecordingError> dismiss_recovery(const std::string& session_id) = 0;
  virtual std::optional<RecoveryInfo> get_recovery_info(const std::optional<std::string>& project_id) const = 0;
};

// Everything the engine reaches outside itself.
struct EngineDeps {
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<CaptureFactory> captures;
  std::shared_ptr<platform::FreeSpaceQuery> free_space;
  std::shared_ptr<platform::SleepInhibitor> inhibitor;
  std::shared_ptr<platform::OsReleaseSource> os_release;
  std::filesystem::path storage_dir;
  // Starts the drain thread; empty means std::jthread. Tests make it fail.
  std::function<std::jthread(std::function<void(std::stop_token)>)> start_thread;
};

inline constexpr std::uint64_t MIN_FREE_BYTES = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t MAX_FILE_BYTES = 209'715'200;    // 200 MiB
inline constexpr std::string_view PLATFORM_TAG = "webkitgtk-linux";

class RecordingEngine : public AudioRecorder {
 public:
  // Creates the recordings folder (missing parents too, mode 0777 before the
  // umask); a failure is logged and the engine is made all the same.
  explicit RecordingEngine(EngineDeps deps);
  // Stops the captures and the drain thread; recovery files stay.
  ~RecordingEngine() override;
  RecordingEngine(const RecordingEngine&) = delete;
  RecordingEngine& operator=(const RecordingEngine&) = delete;

  std::expected<void, RecordingError> start(const std::vector<AudioSource>& sources) override;
  // Ends a live session and writes its recording. A stop that fails keeps all
  // of the session's audio (on disk, or its unsaved tail in memory) and can be
  // tried again: the next stop() finishes it, even though the state already
  // reads stopped.
  std::expected<RecordingResult, RecordingError> stop() override;
  // Writes what was recorded so far as a chunk, so a crash during a long
  // pause loses nothing; a failed write keeps the samples and tells the user.
  std::expected<void, RecordingError> pause() override;
  std::expected<void, RecordingError> resume() override;
  std::expected<void, RecordingError> cancel() override;
  RecordingProgress get_progress() const override;
  // Without a reachable sound server: no source, and a limitation that says so.
  RecordingCapabilities get_capabilities() const override;
  PlatformInfo get_platform_info() const override;
  // Refused with AlreadyRecording while a session is live. Without a
  // reachable sound server both read unavailable and nobody is asked.
  std::expected<PermissionsResult, RecordingError> request_permissions(
      const std::vector<AudioSource>& sources) override;

  // Save points and crash recovery.
  // Writes the pending audio as a chunk and rewrites the session file; nothing
  // while no session is live. A failed chunk write loses nothing.
  std::expected<void, RecordingError> save_chunk() override;
  // The newest kept session with chunk files (never the live one), filtered by
  // project id when one is given.
  std::optional<RecoveryInfo> get_recovery_info(const std::optional<std::string>& project_id) const override;
  // Writes a kept session as "recovered_{unix seconds}.ogg"; its recovery
  // files go only once every chunk was read and the file is on disk.
  std::expected<RecordingResult, RecordingError> recover_session(const std::string& session_id) override;
  std::expected<void, RecordingError> dismiss_recovery(const std::string& session_id) override;
  // Ends a live session and keeps its audio as a recoverable session: true
  // when one was live, false when not. The unsaved tail of a failed stop is
  // written as a chunk here too, so it stays recoverable. `reason`, when
  // given, goes into the session file ("keptBecause") for the next start.
  std::expected<bool, RecordingError> stop_for_recovery(std::optional<std::string_view> reason = std::nullopt);
  // Refuses an id that names the live session.
  std::expected<void, RecordingError> ensure_not_live(const std::string& session_id) const;

  // Replaces the microphone capture after a change of the default input
  // device; does nothing unless a session records the microphone right now.
  std::expected<void, RecordingError> restart_microphone_capture();

  // Stored by the start command before start(), only while no session is live.
  void set_project_id(std::optional<std::string> project_id);

  RecordingState state() const;
  AudioLevel level() const;
  // Whether the session captures system audio: it records the system source,
  // and that capture has not lost its output device or its sound server.
  bool system_audio_capturing() const;

  // Called on the drain thread when the default input device changed; the
  // engine's owner installs it (it must not wait for the engine).
  void set_input_device_change_handler(std::function<void()> handler);

  // Shared with the drain thread, the recovery operations and tests.
  const std::shared_ptr<EngineCore>& core() const { return core_; }
  const std::filesystem::path& storage_dir() const { return core_->storage_dir; }

 private:
  std::expected<void, RecordingError> start_captures(bool microphone, bool system);
  // Stops the captures: nothing more is delivered, and what they delivered
  // stays in the mixer for the drain thread's last pass.
  void halt_captures();
  // Stops the captures and drops the mixer's sources with what they hold.
  void stop_captures();
  // The end of a take that keeps its audio: the captures stop, the drain
  // thread mixes what they delivered since its last pass and ends.
  void finish_captures();
  std::expected<void, RecordingError> spawn_worker(bool watch_input_device);
  void join_worker();
  void acquire_sleep_inhibitor();
  void release_sleep_inhibitor();
  // A save point: the pending audio goes to disk as a chunk of the session and
  // the session file is rewritten. Answers the chunk written (none when
  // nothing was pending), or the chunk's write error; the samples then stay in
  // the pending buffer and the session file is not touched. A failed session
  // file rewrite is only logged.
  std::expected<std::optional<std::filesystem::path>, std::string> save_pending(
      const std::string& session_id, const std::optional<std::string>& project_id, std::uint32_t duration);

  // A stop whose file is not on disk yet: what its result will say.
  struct UnfinishedStop {
    std::string session_id;
    std::optional<std::string> project_id;
    std::uint32_t duration = 0;
    bool has_system_audio = false;
  };
  // Everything of a stop after the session ended: the tail to disk, the
  // encoding, the file, the clean-up.
  std::expected<RecordingResult, RecordingError> finish_stop(const UnfinishedStop& job);
  // Writes the in-memory tail of the unfinished stop as a chunk of its
  // session, so that nothing of it lives only in memory any more.
  std::expected<void, RecordingError> keep_unfinished_tail();
  // Forgets the unfinished stop of `session_id` (and its tail) once its
  // session was recovered or dismissed.
  void drop_unfinished_stop(const std::string& session_id);
  bool holds_unfinished_stop(const std::string& session_id) const;
  // Keeps other processes from making `session_id` live while it is read or
  // removed; nothing when another process records it right now.
  std::optional<SessionClaim> claim_session(const std::string& session_id) const;

  EngineDeps deps_;
  std::shared_ptr<EngineCore> core_;
  std::unique_ptr<AudioCapture> microphone_;
  std::unique_ptr<AudioCapture> system_;
  std::optional<std::jthread> worker_;
  std::function<void()> on_input_device_change_;
  std::mutex inhibitor_mutex_;
  std::unique_ptr<platform::HeldSleepInhibitor> sleep_inhibitor_;
  // Used only under the outer lock, like every operation that changes the engine.
  std::optional<UnfinishedStop> unfinished_stop_;
};

}  // namespace tervanholt::audio

// The engine's state machine, driven through fake captures.
#include <functional>

#include <fmt/format.h>

#include "engine_rig.h"

using namespace engine_test;
using Kind = RecordingError::Kind;

namespace {

// The order matters: the microphone is started first, and the test for a failing later capture
// relies on that.
const std::vector<AudioSource> kBoth{AudioSource::Microphone, AudioSource::System};

// Brings a fresh engine into a state.
void reach(Rig& rig, RecordingState state) {
  // The assertions here return only from this helper, so a failed setup is recorded but the
  // calling test carries on.
  auto& e = rig.engine();
  switch (state) {
    case RecordingState::Idle: break;
    case RecordingState::Recording: ASSERT_TRUE(e.start(kBoth)); break;
    case RecordingState::Paused:
      ASSERT_TRUE(e.start(kBoth));
      ASSERT_TRUE(e.pause());
      break;
    case RecordingState::Stopped:
      ASSERT_TRUE(e.start(kBoth));
      ASSERT_TRUE(e.stop());
      break;
    case RecordingState::Error:
      // Error is reached through a start that fails in the capture itself. A start refused by the
      // checks before it would leave the engine Idle.
      rig.captures->fail_next(CaptureKind::Microphone, RecordingError::initialization("no device"));
      ASSERT_FALSE(e.start(kBoth));
      break;
    // RequestingPermission exists only while a request is running, so it cannot be set up as a
    // resting state.
    default: FAIL() << "unreachable setup";
  }
  ASSERT_EQ(e.state(), state);
}

enum class Op { Start, Stop, Pause, Resume, Cancel, RequestPermissions };

const char* op_name(Op op) {
  switch (op) {
    case Op::Start: return "start";
    case Op::Stop: return "stop";
    case Op::Pause: return "pause";
    case Op::Resume: return "resume";
    case Op::Cancel: return "cancel";
    case Op::RequestPermissions: return "request_permissions";
  }
  // The switch has no default, so compilers can warn when an operation is added without a name.
  // This return only covers a value outside the enum.
  return "?";
}

// Reduces the results of all operations to one comparable type: empty for success, otherwise the
// kind of error. The lambda is generic because the operations return different value types on
// success.
std::optional<Kind> run(RecordingEngine& e, Op op) {
  auto err = [](auto r) -> std::optional<Kind> {
    if (r) return std::nullopt;
    return r.error().kind;
  };
  switch (op) {
    case Op::Start: return err(e.start(kBoth));
    case Op::Stop: return err(e.stop());
    case Op::Pause: return err(e.pause());
    case Op::Resume: return err(e.resume());
    case Op::Cancel: return err(e.cancel());
    case Op::RequestPermissions: return err(e.request_permissions(kBoth));
  }
  return std::nullopt;
}

}  // namespace

// Covers each pairing of the five resting states with the six operations, 30 rows in all. In the
// rows with an error the state stays as it was; a new state or operation needs its own rows here.
TEST(EngineTransitions, Table) {
  using S = RecordingState;
  // An empty optional, equal to what run() returns for a success.
  const std::optional<Kind> ok;
  struct Row {
    S from;
    Op op;
    std::optional<Kind> error;
    S to;
  } rows[] = {
      {S::Idle, Op::Start, ok, S::Recording},
      {S::Idle, Op::Stop, Kind::NotRecording, S::Idle},
      {S::Idle, Op::Pause, Kind::NotRecording, S::Idle},
      {S::Idle, Op::Resume, Kind::NotRecording, S::Idle},
      {S::Idle, Op::Cancel, ok, S::Idle},
      {S::Idle, Op::RequestPermissions, ok, S::Idle},

      {S::Recording, Op::Start, Kind::AlreadyRecording, S::Recording},
      {S::Recording, Op::Stop, ok, S::Stopped},
      {S::Recording, Op::Pause, ok, S::Paused},
      {S::Recording, Op::Resume, Kind::NotRecording, S::Recording},
      {S::Recording, Op::Cancel, ok, S::Idle},
      {S::Recording, Op::RequestPermissions, Kind::AlreadyRecording, S::Recording},

      {S::Paused, Op::Start, Kind::AlreadyRecording, S::Paused},
      {S::Paused, Op::Stop, ok, S::Stopped},
      {S::Paused, Op::Pause, Kind::NotRecording, S::Paused},
      {S::Paused, Op::Resume, ok, S::Recording},
      {S::Paused, Op::Cancel, ok, S::Idle},
      {S::Paused, Op::RequestPermissions, Kind::AlreadyRecording, S::Paused},

      {S::Stopped, Op::Start, ok, S::Recording},
      {S::Stopped, Op::Stop, Kind::NotRecording, S::Stopped},
      {S::Stopped, Op::Pause, Kind::NotRecording, S::Stopped},
      {S::Stopped, Op::Resume, Kind::NotRecording, S::Stopped},
      {S::Stopped, Op::Cancel, ok, S::Idle},
      {S::Stopped, Op::RequestPermissions, ok, S::Idle},

      {S::Error, Op::Start, ok, S::Recording},
      {S::Error, Op::Stop, Kind::NotRecording, S::Error},
      {S::Error, Op::Pause, Kind::NotRecording, S::Error},
      {S::Error, Op::Resume, Kind::NotRecording, S::Error},
      {S::Error, Op::Cancel, ok, S::Idle},
      {S::Error, Op::RequestPermissions, ok, S::Idle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} from {}", op_name(row.op), wire_word(row.from)));
    // A fresh rig per row, so no row depends on what an earlier one left behind.
    Rig rig;
    reach(rig, row.from);
    const auto project_before = rig.core().state.project_id;
    EXPECT_EQ(run(rig.engine(), row.op), row.error);
    EXPECT_EQ(rig.engine().state(), row.to);
    // A live session owns its captures and drain thread exactly while live.
    const bool live = is_live(row.to);
    // Pausing releases the microphone and ends the drain thread, so both are expected only in
    // Recording. The inhibitor is held for the whole live session: from Paused it still counts 1,
    // from Stopped 0.
    const bool recording = row.to == S::Recording;
    EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), recording ? 1 : 0);
    EXPECT_EQ(rig.core().running.load(), recording);
    EXPECT_EQ(rig.inhibitor->held.load(), live ? 1 : 0);
    // A refused operation must leave the session's data alone too. A second start during a take,
    // for example, may not replace the project id before it is turned down.
    if (row.error) {
      EXPECT_EQ(rig.core().state.project_id, project_before);
    }
  }
}

TEST(EngineTransitions, PermissionRequestPassesThroughRequestingPermission) {
  Rig rig;
  std::optional<RecordingState> seen;
  // The state is sampled from inside the request, since it is Idle again once the call returns.
  // `seen` starts empty, so a hook that never ran fails the comparison as well.
  rig.captures->during_request = [&] { seen = rig.engine().state(); };
  auto r = rig.engine().request_permissions({AudioSource::Microphone});
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, RecordingState::RequestingPermission);
  EXPECT_EQ(rig.engine().state(), RecordingState::Idle);
  // Both statuses are reported although only the microphone was asked for; the empty list further
  // down gives both as well.
  EXPECT_EQ(*r, (PermissionsResult{PermissionStatus::Granted, PermissionStatus::Granted}));

  rig.captures->bridge_code = 1;
  rig.captures->microphone_status = PermissionStatus::Prompt;
  EXPECT_EQ(*rig.engine().request_permissions({}),
            (PermissionsResult{PermissionStatus::Prompt, PermissionStatus::Denied}));
  // The bridge code is still 1 here, so this also shows that a missing bridge takes precedence
  // over a refusal: Unavailable, not Denied.
  rig.captures->bridge_available = false;
  EXPECT_EQ(rig.engine().request_permissions({AudioSource::System})->system_audio, PermissionStatus::Unavailable);
}

TEST(EngineTransitions, LaterCaptureFailingStopsTheOnesAlreadyStarted) {
  Rig rig;
  // System is the second source to start, so the microphone is already running when this failure
  // comes and has to be undone.
  rig.captures->fail_next(CaptureKind::System, RecordingError::simple(Kind::PermissionDeniedSystemAudio));
  auto r = rig.engine().start(kBoth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::PermissionDeniedSystemAudio);
  EXPECT_EQ(rig.engine().state(), RecordingState::Error);
  const auto records = rig.captures->records();
  // The failed attempt is recorded too, which makes two records, with the microphone at index 0.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0]->stopped);  // the microphone had started
  EXPECT_EQ(rig.captures->running(CaptureKind::Microphone), 0);
  std::lock_guard lock(rig.core().mixer->lock);
  // A source left in the mixer would carry over into the next start, so the undo has to remove it
  // as well as stop the capture.
  EXPECT_TRUE(rig.core().mixer->mixer.sources().empty());
  EXPECT_FALSE(rig.core().running.load());
  EXPECT_EQ(rig.inhibitor->held.load(), 0);
}

// These refusals come before anything is opened or written, so the engine stays Idle with no
// session id, no capture and no file. A capture that fails later leads to Error instead.
TEST(EngineTransitions, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::vector<AudioSource> sources;
    Kind error;
  } cases[] = {
      {"microphone denied", [](Rig& r) { r.captures->microphone_status = PermissionStatus::Denied; },
       {AudioSource::Microphone}, Kind::PermissionDeniedMicrophone},
      {"2,147,483,647 bytes free", [](Rig& r) { r.free_space->available = 2'147'483'647; }, kBoth,
       Kind::StorageFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    auto r = rig.engine().start(c.sources);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.error);
    EXPECT_EQ(rig.engine().state(), RecordingState::Idle);
    EXPECT_FALSE(rig.core().state.session_id.has_value());
    EXPECT_TRUE(rig.captures->records().empty());
    EXPECT_TRUE(names_in(rig.folder()).empty());
  }
}

// The least free space for a start is 2 * 1024^3 = 2,147,483,648 bytes: exactly that much passes
// and one byte less is refused. An unknown amount lets the start go ahead, unlike a known 0.
TEST(EngineTransitions, FreeSpaceBoundaryAndSkippedGuard) {
  struct Case {
    std::optional<std::uint64_t> available;
    bool starts;
  } cases[] = {
      {2'147'483'647, false}, {2'147'483'648, true}, {0, false}, {std::nullopt, true}};
  for (const auto& c : cases) {
    Rig rig;
    rig.free_space->available = c.available;
    EXPECT_EQ(rig.engine().start({AudioSource::Microphone}).has_value(), c.starts)
        << c.available.value_or(0);
    // The guard asks about the canonical recordings folder.
    EXPECT_EQ(rig.free_space->asked, fs::canonical(rig.folder()));
  }
}

TEST(EngineTransitions, PromptMicrophonePassesTheEngineButTheCaptureRefuses) {
  Rig rig;
  // Only Denied is refused up front. Prompt leaves the decision to the capture, so the same error
  // kind arrives later and the state ends as Error, not Idle.
  rig.captures->microphone_status = PermissionStatus::Prompt;
  rig.captures->fail_next(CaptureKind::Microphone, RecordingError::simple(Kind::PermissionDeniedMicrophone));
  auto r = rig.engine().start({AudioSource::Microphone});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::PermissionDeniedMicrophone);
  EXPECT_EQ(rig.engine().state(), RecordingState::Error);
}

// How the end of the program reaches the model download and the
// transcription slot: a silent server is not waited for once the stall limit
// is set, and work that starts after the cancel for exit is cancelled as it
// begins.
#include <gtest/gtest.h>

#include <chrono>

#include "model_rig.h"
#include "support/eventually.h"
#include "transcribe/cancel.h"
#include "transcribe/transcribe_slot.h"

using namespace tervanholt;
using namespace tervanholt::test;
using namespace std::chrono_literals;
using transcribe::TranscribeError;
using Kind = TranscribeError::Kind;

namespace {

// The process-wide flags as a fresh program has them, before and after.
struct FreshFlags {
  FreshFlags() { reset(); }
  ~FreshFlags() { reset(); }
  static void reset() {
    transcribe::DOWNLOAD_CANCEL() = false;
    transcribe::PRIVATE_MODE_CLOSED() = false;
    transcribe::DOWNLOAD_STALL_LIMIT_MS() = 0;
  }
};

}  // namespace

// Virtual time: the silence is measured on the download's clock, from the
// last piece that arrived.
TEST(ModelDownloadStallLimit, CancelsOnceTheServerHasBeenSilentForTheLimit) {
  FreshFlags fresh;
  transcribe::DOWNLOAD_STALL_LIMIT_MS() = 3000;
  ModelRig rig;
  rig.serve(0, {{}, Serve::StallMidBody, 1000});
  BackgroundDownload download(rig);
  ASSERT_TRUE(test_support::eventually([&] { return rig.server.stalled() == 1; }));
  ASSERT_TRUE(test_support::eventually([&] {
    const auto p = rig.progress_seen();
    return !p.empty() && p.back().received == 1000;
  }));
  rig.clock->advance(2999ms);
  // The transfer loop looks at the silence every 100 ms of real time.
  EXPECT_FALSE(test_support::eventually([&] { return download.finished(); }, 300ms)) << "cancelled too early";
  rig.clock->advance(1ms);
  const auto& result = download.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  // What arrived stays for the next download to resume.
  EXPECT_TRUE(read_file(rig.partial_file(0)) == rig.seg.substr(0, 1000));
}

TEST(CancelForExit, CancelsTheRunningWorkAndEveryLaterStart) {
  FreshFlags fresh;
  // A transcription that runs when the program starts to end.
  auto running = transcribe::TranscribeSlot::take();
  ASSERT_TRUE(running);
  transcribe::cancel_for_exit();
  EXPECT_TRUE(running->cancel().try_consume());
  EXPECT_TRUE(transcribe::DOWNLOAD_CANCEL().load());
  running->release();

  // A transcription whose command was already on its way.
  auto late = transcribe::TranscribeSlot::take();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->cancel().try_consume());
  late->release();

  // A download likewise: taking the slot does not clear the cancel.
  ModelRig rig;
  auto slot = transcribe::DownloadSlot::take();
  ASSERT_TRUE(slot);
  auto result = rig.download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  slot->release();
}

// What the parent writes to its log about the worker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "capture/log_capture.h"
#include "transcribe/worker_log.h"
#include "transcribe/worker_parent.h"
#include "worker_rig.h"

namespace tervanholt::test {
namespace {

// Both tests capture the log of one target while the parent's reading code runs, then compare what
// was recorded. The first feeds a pipe straight to the standard error reader, with no child
// involved. The second runs a whole scripted child and looks at how lines that are not protocol
// messages are logged.
constexpr const char* TARGET = "tervanholt_lib::commands::transcribe";

TEST(WorkerLog, EachLineOfTheChildsStandardErrorIsRelayedAtDebugLevel) {
  testing::LogCapture log(TARGET);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  // The writer needs its own thread: the text is larger than a pipe's default capacity, so writing
  // it all before reading would block. The lambda owns the write end, and its closing gives the
  // reader its end of file.
  std::thread writer([w = base::UniqueFd(fds[1])] {
    const std::string text = "first\r\nsecond\n" + std::string(100'000, 'x') + "\n\xff tail";
    base::write_all(w.get(), text.data(), text.size());
  });
  transcribe::read_worker_lines(std::move(read_end));
  writer.join();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), "debug [transcribe-worker] first");
  EXPECT_EQ(lines[1].substr(0, lines[1].find_last_not_of("\r\n") + 1), "debug [transcribe-worker] second");
  // A very long line is cut, not kept whole.
  EXPECT_EQ(lines[2].find_last_not_of("\r\n") + 1,
            std::string("debug [transcribe-worker] ").size() + transcribe::MAX_WORKER_LOG_LINE);
  EXPECT_EQ(lines[3].substr(0, lines[3].find_last_not_of("\r\n") + 1), "debug [transcribe-worker] \xEF\xBF\xBD tail");
}

TEST(WorkerLog, ALineOffTheProtocolIsNotedWithoutItsText) {
  testing::LogCapture log(TARGET);
  WorkerHome home;
  transcribe::CancelSignal cancel;
  auto r = transcribe::run_worker({home.recording(), "junk", 1}, {}, cancel, [](const auto&) {});
  ASSERT_TRUE(r) << r.error().message();
  // The "junk" child sends five odd-looking lines, but the fifth is a valid progress message with
  // an extra key, so four are noted.
  EXPECT_EQ(log.count("debug [transcribe-worker] non-protocol line ignored"), 4u);
  EXPECT_EQ(log.count("hello"), 0u);
  EXPECT_EQ(log.count("nope"), 0u);
}

}  // namespace
}  // namespace tervanholt::test

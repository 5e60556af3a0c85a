/*
 * Sends worker messages through real stdio streams and compares the bytes that arrive with the
 * complete expected output, so key order, number format and the closing newline all count.
 * Temporary files serve where only the content matters. A non-blocking pipe shows whether a line
 * has left the stdio buffer, and one file shared by several threads shows whether a line is
 * written as a unit.
 */
#include "transcribe/worker_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tervanholt::transcribe {
namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed tmpfile reaches ASSERT_TRUE
// without fclose being handed null.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string contents(std::FILE* f) {
  // Rewinding also writes out anything still buffered and allows the switch from writing to
  // reading. Tests that use this helper therefore cannot tell whether the line was flushed; the
  // pipe test does that.
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(WorkerMessage, LineTable) {
  LocalTranscript t{"Hello", {{0.0, 1.5, "Hello", "Speaker 1"}}, 2.0, "apple-speech", "en-US", 1};
  struct Case {
    WorkerMessage message;
    // In the raw strings \n stays a backslash and a letter, while the message given to error()
    // holds a real newline. The escape keeps one message on one line.
    const char* line;
  } cases[] = {
      {WorkerMessage::progress("decoding", 0), R"({"type":"progress","stage":"decoding","fraction":0.0})"},
      {WorkerMessage::progress("transcribing", 0.25), R"({"type":"progress","stage":"transcribing","fraction":0.25})"},
      {WorkerMessage::progress("x", std::nan("")), R"({"type":"progress","stage":"x","fraction":0.0})"},
      {WorkerMessage::error("engine", "--audio needs a value"),
       R"({"type":"error","code":"engine","message":"--audio needs a value"})"},
      {WorkerMessage::error("decode", "line\nbreak \"q\""),
       R"({"type":"error","code":"decode","message":"line\nbreak \"q\""})"},
      {WorkerMessage::done(t),
       R"({"type":"done","transcript":{"text":"Hello","segments":[{"start":0.0,"end":1.5,"text":"Hello",)"
       R"("speaker":"Speaker 1"}],"durationSeconds":2.0,"engine":"apple-speech","locale":"en-US","speakerCount":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    File f(std::tmpfile());
    ASSERT_TRUE(f);
    write_worker_message(c.message, f.get());
    EXPECT_EQ(contents(f.get()), std::string(c.line) + "\n");
  }
}

// Values outside 0 to 1, infinities included, go to the nearer end: 7.0 gives 1.0 and -0.5 gives
// 0.0. NaN has no nearer end and compares false with everything, so it needs its own case and
// gives 0.0.
TEST(WorkerMessage, EmitProgressLimitsTheFraction) {
  struct Case {
    double in;
    const char* fraction;
  } cases[] = {{-0.5, "0.0"}, {0.5, "0.5"}, {1.0, "1.0"}, {7.0, "1.0"}, {-INFINITY, "0.0"}, {INFINITY, "1.0"},
               {std::nan(""), "0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    File f(std::tmpfile());
    ASSERT_TRUE(f);
    emit_progress("speakers", c.in, f.get());
    EXPECT_EQ(contents(f.get()), std::string(R"({"type":"progress","stage":"speakers","fraction":)") + c.fraction + "}\n");
  }
}

TEST(WorkerMessage, LineIsFlushedAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  File writer(fdopen(fds[1], "w"));
  ASSERT_TRUE(writer);
  // With full buffering and 64 KiB of room, a line this short reaches the pipe only through an
  // explicit flush. setvbuf has to come before the first write to the stream.
  std::setvbuf(writer.get(), nullptr, _IOFBF, 1 << 16);
  emit_progress("decoding", 1, writer.get());
  char buf[128] = {};
  // O_NONBLOCK makes an empty pipe return -1 here instead of hanging the test while the writer is
  // still open.
  const auto n = read(fds[0], buf, sizeof buf);  // nothing there yet if the line were still buffered
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"type\":\"progress\",\"stage\":\"decoding\",\"fraction\":1.0}\n");
}

TEST(WorkerMessage, LinesFromSeveralThreadsNeverInterleave) {
  File f(std::tmpfile());
  ASSERT_TRUE(f);
  const std::string stage(2000, 's');  // longer than one stdio buffer chunk
  {
    // jthread joins when destroyed, so the end of this block guarantees that the lines are written
    // before the file is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) emit_progress(stage, 0.5, f.get());
      });
  }
  const std::string expected = R"({"type":"progress","stage":")" + stage + R"(","fraction":0.5})" + "\n";
  const auto all = contents(f.get());
  // Four threads with 50 lines each make 200. Checking the total first keeps the fixed stride
  // below within whole lines.
  ASSERT_EQ(all.size(), expected.size() * 200);
  for (std::size_t pos = 0; pos < all.size(); pos += expected.size())
    ASSERT_EQ(all.compare(pos, expected.size(), expected), 0) << "at byte " << pos;
}

}  // namespace
}  // namespace tervanholt::transcribe

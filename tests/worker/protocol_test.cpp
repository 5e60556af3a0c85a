// Reading the worker's lines, and the exit-status texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "scripted_worker.h"
#include "transcribe/exit_status.h"
#include "transcribe/worker_message_read.h"

namespace tervanholt::test {
namespace {

using transcribe::read_worker_message;
using transcribe::WorkerMessage;

// These tests check the line reader and the exit status text as plain functions, with no process
// started. Accepted lines are compared with messages built directly, and written messages are read
// back to show that writer and reader agree. Refused lines must give no message at all, which is
// what lets the parent skip them.
TEST(ReadWorkerMessage, ReadsEachCaseWithTypeAnywhereAndExtraKeys) {
  EXPECT_EQ(read_worker_message(R"({"type":"progress","stage":"decoding","fraction":0})"),
            WorkerMessage::progress("decoding", 0));
  EXPECT_EQ(read_worker_message(R"({"fraction":1,"x":null,"stage":"speakers","type":"progress"})"),
            WorkerMessage::progress("speakers", 1));
  EXPECT_EQ(read_worker_message(R"({"code":"io","type":"error","message":"File error"})"),
            WorkerMessage::error("io", "File error"));
  // The done message is dumped from the writer's own JSON, so this also covers the nested
  // transcript and its segments.
  const auto done = transcribe::to_json(WorkerMessage::done(scripted_transcript()));
  EXPECT_EQ(read_worker_message(done.dump()), WorkerMessage::done(scripted_transcript()));
  // What the writer writes, the reader reads.
  for (const auto& m : {WorkerMessage::progress("preparing", 0.5), WorkerMessage::error("engine", "x")})
    EXPECT_EQ(read_worker_message(transcribe::to_json(m).dump()), m);
}

// Most lines are one step away from a valid message: a capital letter in the type, a missing
// field, a number given as a string or text after the object. The line with two "type" keys has
// every field of both a progress and an error, so only the repeated key can be the reason to
// refuse it.
TEST(ReadWorkerMessage, RefusesEverythingElse) {
  for (const char* line : {
           "hello",
           "",
           "[]",
           "{}",
           R"({"type":"Progress","stage":"a","fraction":0})",
           R"({"type":"progress","stage":"a"})",
           R"({"type":"progress","stage":"a","fraction":"0.5"})",
           R"({"type":"progress","stage":1,"fraction":0.5})",
           R"({"type":"error","code":"io"})",
           R"({"type":"done"})",
           R"({"type":"done","transcript":{"text":"x"}})",
           R"({"type":7})",
           R"({"type":"progress","type":"error","stage":"a","fraction":0,"code":"c","message":"m"})",
           R"({"type":"progress","stage":"a","fraction":0} trailing)",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(read_worker_message(line));
  }
}

// The inputs are raw wait statuses, not exit codes. The exit code sits in the second byte, so 1 <<
// 8 is exit code 1. A signal sits in the low seven bits with 0x80 as the core dump flag, so
// SIGSEGV | 0x80 is 11 + 128 = 139.
TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
  EXPECT_EQ(transcribe::exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(transcribe::exit_status_text(0), "exit status: 0");
  EXPECT_EQ(transcribe::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(transcribe::exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace tervanholt::test

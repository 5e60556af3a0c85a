/*
 * This is the child's side of the parent tests: it enters worker mode, parses the job from its
 * arguments and plays the scenario named by the job's locale. Messages go to the stream that
 * become_worker returns, while stdout and stderr are used only to make noise. Every scenario ends
 * by exiting, dying or hanging, so control never returns to the test runner. A second entry point
 * acts as a parent that runs a hanging worker, for tests that kill the parent.
 */
#include "scripted_worker.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "transcribe/job.h"
#include "transcribe/models.h"
#include "transcribe/tmp_wav.h"
#include "transcribe/worker_entry.h"
#include "transcribe/worker_message.h"
#include "transcribe/worker_parent.h"

namespace tervanholt::test {

namespace fs = std::filesystem;
using transcribe::WorkerMessage;

namespace {

// _exit does not flush stdio buffers, so whatever is still buffered must be flushed first. The
// stream is null when worker mode could not be entered.
[[noreturn]] void end(std::FILE* out, int code) {
  std::fflush(nullptr);
  if (out) std::fflush(out);
  ::_exit(code);
}

[[noreturn]] void hang(std::FILE* out) {
  std::fflush(out);
  // pause returns after a handled signal, so it is called in a loop.
  for (;;) ::pause();
}

// Writes the text exactly as given and adds no line end, so that a scenario can send broken or
// unfinished lines.
void line(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

std::vector<std::string> open_fds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  // Listing the folder opens a descriptor of its own, which would show up in the result; it is
  // left out by number.
  const std::string own = std::to_string(::dirfd(dir));
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != own) fds.push_back(name);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// What the child saw of its start, as a done line's text.
std::string start_report(int argc, char** argv, int protocol_fd) {
  base::Json report = base::Json::object();
  report["fds"] = open_fds();
  std::error_code ec;
  // With an error code given, a link that cannot be read yields an empty string instead of an
  // exception.
  report["stdin"] = fs::read_symlink("/proc/self/fd/0", ec).string();
  std::vector<std::string> args(argv + 1, argv + argc);
  report["args"] = args;
  report["protocol_fd"] = protocol_fd;
  const char* parent = std::getenv(std::string(transcribe::WORKER_PARENT_ENV).c_str());
  report["parent"] = parent ? std::stol(parent) == ::getppid() : false;
  return report.dump();
}

}  // namespace

// The parent tests compare whole transcripts with this value, so the child and the expectations
// share one source.
transcribe::LocalTranscript scripted_transcript() {
  return {"Hello there.", {{0.5, 1.75, "Hello there.", "Speaker 1"}}, 2.0, "apple-speech", "en-US", 1};
}

void run_scripted_worker(int argc, char** argv) {
  // This comes before anything else, because even the error about bad arguments needs the protocol
  // stream.
  std::FILE* out = transcribe::become_worker();
  if (!out) end(nullptr, 1);
  const std::vector<std::string> args(argv, argv + argc);
  auto job = transcribe::Job::from_args(args);
  if (!job) {
    transcribe::write_worker_message(WorkerMessage::error("engine", job.error()), out);
    end(out, 2);
  }
  // The locale is free to carry the scenario name, since no speech engine runs here.
  const std::string scenario = job->locale.value_or("done");
  const auto done = [&] { transcribe::write_worker_message(WorkerMessage::done(scripted_transcript()), out); };
  const auto progress = [&](const char* stage, double f) { transcribe::emit_progress(stage, f, out); };

  if (scenario == "done") {
    progress("decoding", 0);
    progress("decoding", 1);
    progress("transcribing", 0.5);
    done();
    end(out, 0);
  }
  if (scenario == "done-then-exit-1") {
    done();
    end(out, 1);
  }
  if (scenario == "silent-exit-1") end(out, 1);
  if (scenario == "sigkill") {
    std::fflush(out);
    ::raise(SIGKILL);
  }
  if (scenario == "junk") {
    // Four lines are refused: plain text, an unknown type, a progress without a fraction and an
    // array. The fifth has its keys in an unusual order and an extra one, yet is valid.
    line(out, "hello\n");
    line(out, "{\"type\":\"nope\",\"stage\":\"x\"}\n");
    line(out, "{\"type\":\"progress\",\"stage\":\"decoding\"}\n");
    line(out, "[1,2]\n");
    line(out, "{\"fraction\":0.25,\"stage\":\"decoding\",\"extra\":[1],\"type\":\"progress\"}\n");
    done();
    end(out, 0);
  }
  if (scenario == "last-line-wins") {
    // Neither the first error nor the done line may settle the outcome, as a later message follows
    // each of them.
    transcribe::write_worker_message(WorkerMessage::error("hash_mismatch", "checksum"), out);
    done();
    transcribe::write_worker_message(WorkerMessage::error("decode", "no audio in file"), out);
    end(out, 0);
  }
  if (scenario == "crlf-and-no-final-newline") {
    progress("decoding", 0);
    std::string text = base::dump_json(transcribe::to_json(WorkerMessage::progress("decoding", 1)));
    // The reader has to cope with a carriage return here, and with a last line ended only by the
    // end of the stream below.
    line(out, text + "\r\n");
    line(out, base::dump_json(transcribe::to_json(WorkerMessage::done(scripted_transcript()))));
    end(out, 0);
  }
  if (scenario == "stdout-noise") {
    // What a library prints must not reach the protocol, even without a line end.
    std::fputs("noise from a library", stdout);
    // Flushing first keeps the buffered text ahead of the direct write that follows.
    std::fflush(stdout);
    ::write(STDOUT_FILENO, "more noise ", 11);
    done();
    end(out, 0);
  }
  if (scenario == "stderr-flood") {
    const std::string text(1000, 'x');
    for (int i = 0; i < 1024; ++i) std::fprintf(stderr, "%d %s\n", i, text.c_str());
    std::fflush(stderr);
    done();
    end(out, 0);
  }
  if (scenario == "invalid-utf8") {
    // The bytes 0xff and 0xfe never occur in UTF-8. The parent test expects an error in spite of
    // the done line after them.
    line(out, "\xff\xfe\n");
    done();
    end(out, 0);
  }
  if (scenario == "report-start") {
    transcribe::write_worker_message(
        WorkerMessage::done({start_report(argc, argv, ::fileno(out)), {}, 0, "apple-speech", "", 0}), out);
    end(out, 0);
  }
  if (scenario == "hang-decoding") {
    // As a child that was killed while its WAV file existed.
    const fs::path tmp = transcribe::tmp_dir(transcribe::private_mode_dir());
    fs::create_directories(tmp);
    // The variable stays alive until the process is killed, because hang never returns and so its
    // destructor never runs.
    const auto wav = transcribe::JobWav::create(tmp);
    // Sent only after the WAV exists, since the test takes this message as the sign that it can
    // count the files.
    progress("decoding", 0);
    hang(out);
  }
  if (scenario == "close-and-hang") {
    progress("decoding", 0);
    done();
    // Closing the stream ends the output while the process lives on, which separates the end of
    // output from the end of the child.
    std::fclose(out);
    for (;;) ::pause();
  }
  if (scenario == "report-pid-and-hang") {
    // The process id travels as the stage name, for example "pid:1234", so no extra message type
    // is needed.
    progress(("pid:" + std::to_string(::getpid())).c_str(), 0);
    hang(out);
  }
  transcribe::write_worker_message(WorkerMessage::error("engine", "unknown scenario " + scenario), out);
  end(out, 1);
}

void run_orphan_parent(const std::string& audio) {
  transcribe::CancelSignal cancel;
  const transcribe::Job job{audio, "report-pid-and-hang", 1};
  (void)transcribe::run_worker(job, {}, cancel, [](const WorkerMessage::Progress& p) {
    std::printf("%s\n", p.stage.c_str());
    // Standard output is fully buffered when it is a pipe, and this process then waits on a
    // hanging worker, so without the flush the test would never get the line.
    std::fflush(stdout);
  });
  ::_exit(3);
}

}  // namespace tervanholt::test

/*
 * Runs one worker child from start to reaping and turns what it printed, or how it ended, into a
 * single outcome. run_worker spawns the child, supervise reads its output through LineReader and
 * then waits for its exit, and run_worker finally kills, reaps and clears up whatever the outcome
 * was. The cancel signal is watched in both phases, reading and waiting. Standard error is drained
 * separately by the log relay.
 */
#include "transcribe/worker_parent.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/os_error.h"
#include "transcribe/exit_status.h"
#include "transcribe/tmp_wav.h"
#include "transcribe/worker_log.h"
#include "transcribe/worker_message_read.h"

namespace tervanholt::transcribe {

namespace {

using Outcome = std::expected<LocalTranscript, TranscribeError>;

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::transcribe"); }

TranscribeError cancelled() { return TranscribeError::simple(TranscribeError::Kind::Cancelled); }

// Replacing invalid bytes changes the text, so only valid text comes back equal.
bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

// Reads the child's protocol lines and keeps the outcome they name.
class LineReader {
 public:
  // The signal and the callback are kept by reference and must outlive the reader; the descriptor
  // stays the caller's to close.
  LineReader(int fd, CancelSignal& cancel, const std::function<void(const WorkerMessage::Progress&)>& progress)
      : fd_(fd), cancel_(cancel), progress_(progress) {}

  // Until the end of the output: nothing; a cancel: cancelled; a read error
  // or a line that is not UTF-8: io.
  std::expected<void, TranscribeError> run() {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{cancel_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(TranscribeError::io(base::os_error_text(errno)));
      }
      // Looked at before the output, so a cancel wins over a done line that is already waiting. If
      // there turns out to be nothing to consume, reading goes on.
      if ((fds[0].revents & POLLIN) && cancel_.try_consume()) return std::unexpected(cancelled());
      // A closed pipe may report POLLHUP without POLLIN. It still has to be read, because the 0
      // from read is what ends the loop.
      if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(TranscribeError::io(base::os_error_text(errno)));
      }
      if (n == 0) break;
      if (auto fed = feed(std::string_view(buffer, static_cast<std::size_t>(n))); !fed) return fed;
    }
    // A last line without a newline still counts, unless it is the tail of one being skipped.
    if (!line_.empty() && !skipping_) return take_line();
    return {};
  }

  std::optional<Outcome>& outcome() { return outcome_; }

 private:
  std::expected<void, TranscribeError> feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!skipping_) {
        // Tested before appending, so line_ never exceeds the limit however the line is split into
        // chunks. An overlong line is dropped whole, since a cut JSON line could not be parsed.
        if (line_.size() + piece.size() > MAX_PROTOCOL_LINE) {
          log().debug("[transcribe-worker] non-protocol line ignored");
          line_.clear();
          line_.shrink_to_fit();
          skipping_ = true;
        } else {
          line_.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      // This newline ends the skipped line, and what follows it is read normally again.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (auto taken = take_line(); !taken) return taken;
    }
    return {};
  }

  std::expected<void, TranscribeError> take_line() {
    std::string line = std::move(line_);
    // A moved-from string has an unspecified value; clearing it gives the next line an empty
    // start.
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Unlike a line that merely fails to parse, this ends the run.
    if (!valid_utf8(line)) return std::unexpected(TranscribeError::io("stream did not contain valid UTF-8"));
    auto message = read_worker_message(line);
    if (!message) {
      // Neither the line nor the reader's reason: either may carry anything.
      log().debug("[transcribe-worker] non-protocol line ignored");
      return {};
    }
    if (auto* p = std::get_if<WorkerMessage::Progress>(&message->value)) {
      progress_(*p);
    } else if (auto* e = std::get_if<WorkerMessage::Error>(&message->value)) {
      // A later error or done line replaces an earlier outcome.
      outcome_ = std::unexpected(TranscribeError::from_code(e->code, std::move(e->message)));
    } else if (auto* d = std::get_if<WorkerMessage::Done>(&message->value)) {
      outcome_ = std::move(d->transcript);
    }
    return {};
  }

  int fd_;
  CancelSignal& cancel_;
  const std::function<void(const WorkerMessage::Progress&)>& progress_;
  std::string line_;
  bool skipping_ = false;
  // Empty until an error or done line arrives, which is different from holding an error.
  std::optional<Outcome> outcome_;
};

Outcome supervise(WorkerProcess& child, CancelSignal& cancel,
                  const std::function<void(const WorkerMessage::Progress&)>& progress) {
  base::UniqueFd err = child.take_stderr();
  // Started before standard output is read: otherwise a child blocked on a full error pipe would
  // never finish its output.
  if (err) relay_worker_lines(std::move(err));
  const base::UniqueFd out = child.take_stdout();
  if (!out) return std::unexpected(TranscribeError::with_detail(TranscribeError::Kind::EngineCrashed, "no output pipe"));

  LineReader reader(out.get(), cancel, progress);
  if (auto read = reader.run(); !read) return std::unexpected(read.error());

  // The output has closed, but the child may still hang: the cancel holds.
  for (;;) {
    // An empty status means that the wait was broken off for the cancel descriptor, not that the
    // child ended.
    auto status = child.wait_unless(cancel.fd());
    if (!status) return std::unexpected(TranscribeError::from(status.error()));
    if (!*status) {
      if (cancel.try_consume()) return std::unexpected(cancelled());
      continue;
    }
    // The line outranks the exit status: a done line counts even if the child then exits with 1.
    // Without a line, even exit code 0 is reported as EngineCrashed.
    if (reader.outcome()) return std::move(*reader.outcome());
    return std::unexpected(TranscribeError::with_detail(TranscribeError::Kind::EngineCrashed, exit_status_text(**status)));
  }
}

}  // namespace

std::expected<LocalTranscript, TranscribeError> run_worker(
    const Job& job, const WorkerLaunch& launch, CancelSignal& cancel,
    const std::function<void(const WorkerMessage::Progress&)>& progress) {
  // poll ignores a negative descriptor, so a cancel would go unnoticed; refused before a child
  // exists.
  if (cancel.fd() < 0) return std::unexpected(TranscribeError::io("no descriptor for the cancel signal"));
  auto child = WorkerProcess::spawn(launch.executable, job.to_args());
  if (!child) return std::unexpected(child.error());
  Outcome outcome = supervise(*child, cancel, progress);
  // After a cancel or a read error the child may still be running, so this comes before the
  // clean-up on every path.
  child->kill_and_reap();
  // The child is gone, and with it the lock on its WAV file: a file it left
  // (killed, say) is stale now, while other jobs' files stay locked.
  if (!launch.tmp.empty()) remove_stale_wavs(launch.tmp);
  return outcome;
}

}  // namespace tervanholt::transcribe

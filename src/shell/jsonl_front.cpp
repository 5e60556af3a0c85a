#include "shell/jsonl_front.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::shell {

namespace {

std::string base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Owns the protocol stream; writes whole lines.
class ProtocolWriter {
 public:
  explicit ProtocolWriter(int fd) : fd_(fd) {}
  void line(const Json& value) { write(base::dump_json(value) + '\n'); }

  // {"id": ID, KEY: VALUE}, the id written as the request's own text.
  void answer(const std::string& id_text, std::string_view key, const Json& value) {
    write(fmt::format("{{\"id\":{},\"{}\":{}}}\n", id_text, key, base::dump_json(value)));
  }

 private:
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    // A failure means the reader went away; nothing more can be said.
    base::write_all(fd_.get(), text.data(), text.size());
  }


  base::UniqueFd fd_;
  std::mutex mutex_;
};

class JsonlFrontend : public Frontend {
 public:
  explicit JsonlFrontend(std::shared_ptr<ProtocolWriter> writer) : writer_(std::move(writer)) {}
  void deliver_event(const std::string& event, const Json& payload) override {
    Json j = Json::object();
    j["event"] = event;
    j["payload"] = payload;
    writer_->line(j);
  }
  // The protocol stream stands for the page of the window "main": events
  // meant for another window alone are not written.
  void deliver_event_to(const std::string& label, const std::string& event, const Json& payload) override {
    if (label == "main") deliver_event(event, payload);
  }
  void deliver_progress(std::uint64_t channel, const Json& message) override {
    Json j = Json::object();
    j["channel"] = channel;
    j["message"] = message;
    writer_->line(j);
  }
  // Not an event of the program: the protocol stream carries none.
  void window_closed(const std::string& label) override {
    base::logger("tervanholt::shell").info("window {} closed", base::lossy_utf8(label));
  }

 private:
  std::shared_ptr<ProtocolWriter> writer_;
};

// Counts invocations sent and not yet answered. Once closed (the front is
// ending) it takes no more.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  bool closed = false;
  bool add() {
    std::lock_guard lock(mutex);
    if (closed) return false;
    ++count;
    return true;
  }
  void done() {
    {
      std::lock_guard lock(mutex);
      --count;
    }
    cv.notify_all();
  }
  // Closes, then waits until every invocation taken was answered.
  void close_and_wait_zero() {
    std::unique_lock lock(mutex);
    closed = true;
    cv.wait(lock, [&] { return count == 0; });
  }
};

// Splits standard input into lines, reading it in large blocks. A line longer
// than MAX_LINE_BYTES is skipped to its end and reported as TooLong.
class LineReader {
 public:
  enum class Got { Line, TooLong, End };

  Got next(std::string& line) {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        const bool skipped = std::exchange(skipping_, false);
        if (!skipped) line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (skipped) return Got::TooLong;
        return Got::Line;
      }
      if (buffer_.size() > MAX_LINE_BYTES) skipping_ = true;
      if (skipping_) buffer_.clear();
      scanned_ = buffer_.size();
      if (eof_) {
        if (std::exchange(skipping_, false)) return Got::TooLong;
        if (buffer_.empty()) return Got::End;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Got::Line;
      }
      char block[1 << 16];
      const ssize_t n = ::read(0, block, sizeof block);
      if (n > 0) {
        buffer_.append(block, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking input handed down by the caller: wait for more.
        pollfd p{0, POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        if (n < 0) base::logger("tervanholt::shell").error("reading standard input failed: {}", base::os_error_text(errno));
        eof_ = true;
      }
    }
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

// The request line's own fields, or why it cannot be run.
struct Request {
  std::string command;
  std::string window = "main";
  base::CheckedJson args;
};

// The request's "id" as JSON text to answer with: a number exactly as it was
// sent (also beyond 64 bits), anything else as its JSON form; "null" without one.
std::string id_text(const base::CheckedJson& parsed) {
  const auto& v = parsed.value;
  if (!v.is_object()) return "null";
  const auto it = v.find("id");
  if (it == v.end()) return "null";
  if (parsed.number_text && it->is_number()) return *parsed.number_text;
  return base::dump_json(*it);
}

std::expected<Request, std::string> read_request(base::CheckedJson& parsed) {
  auto& v = parsed.value;
  Request r;
  if (!v.is_object() || !v.contains("cmd") || !v["cmd"].is_string()) {
    return std::unexpected(std::string("invalid request line: \"cmd\" must be a string"));
  }
  if (!v.contains("id") || v["id"].is_null()) {
    return std::unexpected(std::string("invalid request line: \"id\" is missing"));
  }
  r.command = v["cmd"].get<std::string>();
  if (v.contains("window") && !v["window"].is_null()) {
    if (!v["window"].is_string()) return std::unexpected(std::string("invalid request line: \"window\" must be a string"));
    r.window = v["window"].get<std::string>();
  }
  r.args.value = Json::object();
  if (v.contains("args") && !v["args"].is_null()) {
    if (!v["args"].is_object()) return std::unexpected(std::string("invalid request line: \"args\" must be an object"));
    r.args.value = std::move(v["args"]);
  }
  r.args.duplicate_keys = base::duplicates_under(parsed.duplicate_keys, "/args");
  return r;
}

}  // namespace

int run_jsonl_front(IpcHandler handler, std::function<void(const std::shared_ptr<ShellCore>&)> setup,
                    std::function<void(const std::shared_ptr<ShellCore>&)> input_ended) {
  // A reader that goes away must not end the program: writes then fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard streams closed by the caller would be taken by the next file
  // opened (a log line could then reach the protocol stream): fill them first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return 1;
  }
  const int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return 1;
  // Whatever a library prints goes to standard error, never into the protocol.
  if (::dup2(2, 1) < 0) return 1;
  auto writer = std::make_shared<ProtocolWriter>(proto);
  auto loop = std::make_shared<base::PlainMainLoop>();
  auto core = ShellCore::create(loop, std::make_shared<JsonlFrontend>(writer), Paths::from_process_env(),
                                std::make_shared<ThreadRuntime>());
  core->set_ipc_handler(std::move(handler));
  std::optional<ExitRequest> ended;
  core->set_exit_handler([&ended, loop](ExitRequest request) {
    ended = request;
    loop->quit();
  });
  if (setup) loop->post([&] { setup(core); });

  auto outstanding = std::make_shared<Outstanding>();
  std::thread reader([core, writer, outstanding, loop, input_ended = std::move(input_ended)] {
    std::string line;
    LineReader input;
    for (;;) {
      const auto got = input.next(line);
      if (got == LineReader::Got::End) break;
      auto fail = [&](const std::string& id, const std::string& why) { writer->answer(id, "err", why); };
      if (got == LineReader::Got::TooLong) {
        fail("null", fmt::format("invalid request line: longer than {} bytes", MAX_LINE_BYTES));
        continue;
      }
      // A blank line is not a request either: it gets the same answer as any
      // other line that cannot be run, so a client never waits for it.
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        fail("null", "invalid request line: the line is blank");
        continue;
      }
      std::expected<Request, std::string> request = std::unexpected(std::string());
      std::string id = "null";
      try {
        auto parsed = base::parse_json_checked(line, "id");
        if (!parsed) {
          fail("null", "invalid request line: " + parsed.error());
          continue;
        }
        id = id_text(*parsed);
        request = read_request(*parsed);
      } catch (const std::exception& e) {  // out of memory for a huge request
        request = std::unexpected(std::string("invalid request line: ") + e.what());
      }
      if (!request) {
        fail(id, request.error());
        continue;
      }
      if (!outstanding->add()) break;
      core->invoke(request->command, std::move(request->args), request->window,
                   [writer, outstanding, id = std::move(id)](Answer a) {
                     switch (a.kind) {
                       case Answer::Kind::Ok: writer->answer(id, "ok", a.value); break;
                       case Answer::Kind::Err: writer->answer(id, "err", a.value); break;
                       case Answer::Kind::Bytes: writer->answer(id, "bytes", Json(base64(a.bytes))); break;
                     }
                     outstanding->done();
                   });
    }
    // Posted after every invocation read: it runs once they were dispatched.
    if (input_ended) loop->post([core, input_ended] { input_ended(core); });
    // Every invocation already taken is answered, then the loop ends.
    outstanding->close_and_wait_zero();
    loop->quit();
  });
  loop->run();
  core->set_exit_handler(nullptr);
  if (ended) {
    // Asked to end: input may never close, so the reader is left behind.
    reader.detach();
    // A restarted program speaks the protocol on the same stream.
    if (ended->restart && ::dup2(proto, 1) < 0) return 1;
    return ended->code;
  }
  reader.join();
  return 0;
}

}  // namespace tervanholt::shell

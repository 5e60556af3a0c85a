#include "shell/jsonl_front.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/log.h"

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
  void line(const Json& value) {
    std::string text = base::dump_json(value);
    text += '\n';
    std::lock_guard lock(mutex_);
    // A failure means the reader went away; nothing more can be said.
    base::write_all(fd_.get(), text.data(), text.size());
  }

 private:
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
  void deliver_progress(std::uint64_t channel, const Json& message) override {
    Json j = Json::object();
    j["channel"] = channel;
    j["message"] = message;
    writer_->line(j);
  }
  void window_closed(const std::string& label) override {
    Json j = Json::object();
    j["event"] = "window-closed";
    j["payload"] = label;
    writer_->line(j);
  }

 private:
  std::shared_ptr<ProtocolWriter> writer_;
};

// Counts invocations sent and not yet answered.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    {
      std::lock_guard lock(mutex);
      --count;
    }
    cv.notify_all();
  }
  void wait_zero() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count == 0; });
  }
};

// Splits standard input into lines, reading it in large blocks.
class LineReader {
 public:
  bool next(std::string& line) {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      char block[1 << 16];
      const ssize_t n = ::read(0, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof_ = true;
      else buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

int run_jsonl_front(IpcHandler handler, std::function<void(const std::shared_ptr<ShellCore>&)> setup) {
  // A reader that goes away must not end the program: writes then fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return 1;
  ::dup2(2, 1);
  auto writer = std::make_shared<ProtocolWriter>(proto);
  auto loop = std::make_shared<base::PlainMainLoop>();
  auto core = ShellCore::create(loop, std::make_shared<JsonlFrontend>(writer), Paths::from_process_env(),
                                std::make_shared<ThreadRuntime>());
  core->set_ipc_handler(std::move(handler));
  if (setup) loop->post([&] { setup(core); });

  auto outstanding = std::make_shared<Outstanding>();
  std::thread reader([core, writer, outstanding, loop] {
    std::string line;
    LineReader input;
    while (input.next(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = base::parse_json_checked(line);
      Json id = nullptr;
      if (parsed && parsed->value.is_object() && parsed->value.contains("id")) id = parsed->value["id"];
      auto fail = [&](const std::string& why) {
        Json j = Json::object();
        j["id"] = id;
        j["err"] = why;
        writer->line(j);
      };
      if (!parsed) {
        fail("invalid request line: " + parsed.error());
        continue;
      }
      auto& v = parsed->value;
      if (!v.is_object() || !v.contains("cmd") || !v["cmd"].is_string()) {
        fail("invalid request line: \"cmd\" must be a string");
        continue;
      }
      std::string window = "main";
      if (v.contains("window")) {
        if (!v["window"].is_string()) {
          fail("invalid request line: \"window\" must be a string");
          continue;
        }
        window = v["window"].get<std::string>();
      }
      base::CheckedJson args{v.contains("args") ? v["args"] : Json::object(), {}};
      if (args.value.is_null()) args.value = Json::object();
      for (const auto& d : parsed->duplicate_keys)
        if (d.rfind("/args/", 0) == 0) args.duplicate_keys.push_back(d.substr(5));
      outstanding->add();
      core->invoke(v["cmd"].get<std::string>(), std::move(args), window, [writer, outstanding, id](Answer a) {
        Json j = Json::object();
        j["id"] = id;
        switch (a.kind) {
          case Answer::Kind::Ok: j["ok"] = std::move(a.value); break;
          case Answer::Kind::Err: j["err"] = std::move(a.value); break;
          case Answer::Kind::Bytes: j["bytes"] = base64(a.bytes); break;
        }
        writer->line(j);
        outstanding->done();
      });
    }
    outstanding->wait_zero();
    loop->quit();
  });
  loop->run();
  reader.join();
  return 0;
}

}  // namespace tervanholt::shell

#include "envelope_receiver.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#if defined(TERVANHOLT_TSAN)
// cpp-httplib is a prebuilt library without ThreadSanitizer instrumentation:
// its worker threads' locking is invisible, so the memory functions it calls
// look racy. Reports from our own code stay on.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace tervanholt::test {

struct EnvelopeReceiver::Impl {
  httplib::Server server;
  int port = -1;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<ReceivedEnvelope> received;
  std::deque<int> statuses;
};

std::optional<ParsedEnvelope> parse_envelope(const std::string& body) {
  ParsedEnvelope e;
  const auto first = body.find('\n');
  if (first == std::string::npos) return std::nullopt;
  const auto second = body.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto header = base::parse_json_checked(std::string_view(body).substr(0, first));
  auto item = base::parse_json_checked(std::string_view(body).substr(first + 1, second - first - 1));
  if (!header || !item || !item->value.contains("length") || !item->value["length"].is_number_unsigned())
    return std::nullopt;
  const auto length = item->value["length"].get<std::size_t>();
  if (second + 1 + length > body.size()) return std::nullopt;
  e.header = header->value;
  e.item = item->value;
  e.payload = body.substr(second + 1, length);
  auto event = base::parse_json_checked(e.payload);
  if (!event) return std::nullopt;
  e.event = event->value;
  return e;
}

EnvelopeReceiver::EnvelopeReceiver() : impl_(std::make_unique<Impl>()) {
  impl_->server.Post(R"(/api/\d+/envelope/)", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mutex);
    impl->received.push_back({req.path, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
    int status = 200;
    if (!impl->statuses.empty()) {
      status = impl->statuses.front();
      impl->statuses.pop_front();
    }
    res.status = status;
    res.set_content("{}", "application/json");
    impl->arrived.notify_all();
  });
  impl_->server.set_keep_alive_timeout(1);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("envelope receiver: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    impl->server.listen_after_bind();
  });
  // stop() does nothing before the accept loop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EnvelopeReceiver::~EnvelopeReceiver() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string EnvelopeReceiver::dsn() const {
  return "http://" + std::string(PUBLIC_KEY) + "@127.0.0.1:" + std::to_string(impl_->port) + "/42";
}

void EnvelopeReceiver::answer_next(std::vector<int> statuses) {
  std::lock_guard lock(impl_->mutex);
  impl_->statuses.insert(impl_->statuses.end(), statuses.begin(), statuses.end());
}

std::vector<ReceivedEnvelope> EnvelopeReceiver::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

bool EnvelopeReceiver::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

}  // namespace tervanholt::test

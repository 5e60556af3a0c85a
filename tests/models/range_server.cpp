/*
 * Runs a small HTTP or HTTPS server on the loopback address, in a thread of its own, and answers
 * each GET by the behaviour scripted for its path. The constructor binds the port and starts the
 * listening thread, whose handlers all end up in State::answer. That function logs the request,
 * copies the route under the mutex and then works on the copy, so tests can change routes, read
 * the log or end stalls while an answer is in progress. Stalled answers sleep on a condition
 * variable until release() sets a flag that is not cleared again. The destructor must release them
 * before it stops and joins the server.
 */
#include "range_server.h"

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "support/process.h"

#if defined(TERVANHOLT_TSAN)
// cpp-httplib is a prebuilt library without ThreadSanitizer instrumentation:
// its worker threads' locking is invisible, so the memory functions it calls
// look racy. Reports from our own code stay on.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace tervanholt::test {

namespace {

// Upper bound for one stall; a test that waits longer than this sees the answer go on without
// release().
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
constexpr const char* OCTETS = "application/octet-stream";

// "bytes=N-" → N.
std::optional<std::size_t> open_range_start(const std::string& value) {
  constexpr std::string_view prefix = "bytes=";
  // The last character must be '-', so "bytes=0-99" and "bytes=-500" give nothing, and the caller
  // treats them as if no range had been asked. A bare "bytes=" fails here too, which keeps the
  // length computed below from wrapping.
  if (value.rfind(prefix, 0) != 0 || value.empty() || value.back() != '-') return std::nullopt;
  // For "bytes=1000-" the length is 11 - 6 - 1 = 4, which leaves "1000".
  const std::string digits = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(digits));
}

}  // namespace

struct RangeServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string scheme;
  // Guards routes, seen, stalled and released. The server, port and scheme are set in the
  // constructor before the listening thread starts and are only read as members afterwards.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::vector<SeenRequest> seen;
  std::size_t stalled = 0;
  bool released = false;

  // Waits until released (bounded, so a forgotten stall ends by itself).
  void stall() {
    // The mutex is not recursive, so callers must not hold it. The wait gives it up, so other
    // requests and stalled() keep working meanwhile. Once released is set, later stalls return at
    // once, because the predicate is tested before sleeping.
    std::unique_lock lock(mutex);
    ++stalled;
    cv.wait_for(lock, STALL_LIMIT, [&] { return released; });
    --stalled;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // Byte ranges are this server's own business: switch off the library's.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    Route route;
    {
      std::lock_guard lock(mutex);
      // Logged before the lookup, so requests for unknown paths appear in requests() as well.
      seen.push_back({req.path, range});
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        return;
      }
      // A copy, because route() may replace the entry as soon as the lock is gone, and stall()
      // below needs to take the same mutex.
      route = it->second;
    }
    const std::string& body = route.body;
    const auto start = range ? open_range_start(*range) : std::nullopt;
    switch (route.serve) {
      case Serve::Ranges:
        if (!start) {
          res.status = 200;
          res.set_content(body, OCTETS);
        } else if (*start >= body.size()) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        } else {
          res.status = 206;
          // The end is inclusive: start 1000 of 3000 bytes gives "bytes 1000-2999/3000" and a body
          // of 2000 bytes.
          res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(body.size() - 1) +
                                              "/" + std::to_string(body.size()));
          res.set_content(body.substr(*start), OCTETS);
        }
        return;
      case Serve::RefuseRange:
        if (start) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        } else {
          res.status = 200;
          res.set_content(body, OCTETS);
        }
        return;
      case Serve::IgnoreRange:
        res.status = 200;
        res.set_content(body, OCTETS);
        return;
      case Serve::NotFound:
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      case Serve::OneByteTooMany:
        res.status = 200;
        // The announced length counts the extra byte, 3001 for a 3000-byte file, so the transfer
        // itself ends normally and only the expected size or digest shows the difference.
        res.set_content(body + "!", OCTETS);
        return;
      case Serve::ShortBody:
        res.status = 200;
        // Expects a body of at least 100 bytes. A 3000-byte file goes out as a complete answer of
        // 2900.
        res.set_content(body.substr(0, body.size() - 100), OCTETS);
        return;
      case Serve::CutOff:
        res.status = 200;
        // The provider runs after this handler has returned, when the local route is gone, so it
        // captures its own copy of the body. Returning false aborts the answer: of 3000 announced
        // bytes, 1500 are sent.
        res.set_content_provider(body.size(), OCTETS, [body](std::size_t, std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size() / 2);
          return false;
        });
        return;
      case Serve::WrongRange:
        if (!start) {
          res.status = 200;
          res.set_content(body, OCTETS);
        } else {
          // The header truthfully describes the shifted body: a request from 1000 gets "bytes
          // 1001-2999/3000" with 1999 bytes. The client can notice only by comparing the start
          // with the one it asked for.
          const std::size_t from = *start + 1;
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                              "/" + std::to_string(body.size()));
          res.set_content(body.substr(from), OCTETS);
        }
        return;
      case Serve::PartialAlways:
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes 10-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        res.set_content(body.substr(10), OCTETS);
        return;
      case Serve::StallBeforeHead:
        // Nothing is sent before the handler returns, so the client does not even get a status
        // line until the stall ends, and then it gets 503.
        stall();
        res.status = 503;
        return;
      case Serve::StallMidBody: {
        res.status = 200;
        const std::size_t first = route.stall_after;
        res.set_content_provider(body.size(), OCTETS,
                                 [this, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // The piece is written before stall() raises the counter, so a
                                   // test that sees stalled() == 1 knows it has already been
                                   // handed to the connection.
                                   if (offset == 0) sink.write(body.data(), first);
                                   stall();
                                   return false;
                                 });
        return;
      }
      case Serve::Redirect:
        res.status = 302;
        res.set_header("Location", route.location);
        res.set_content("moved elsewhere", "text/plain");  // a body the client must not take for the file
        return;
    }
  }
};

RangeServer::RangeServer(std::optional<TlsFiles> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->server = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
    state_->scheme = "https";
  } else {
    state_->server = std::make_unique<httplib::Server>();
    state_->scheme = "http";
  }
  // The handler and thread use a plain pointer. A shared_ptr in the handler would make State own
  // itself through its server; the join in the destructor keeps the pointer valid.
  auto* state = state_.get();
  state_->server->Get(".*", [state](const httplib::Request& req, httplib::Response& res) { state->answer(req, res); });
  // Binding happens here rather than in the thread, so the port is known before any caller asks
  // for url().
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // Waits in steps of 1 ms, at most 5000 of them, for the thread to enter its accept loop.
  for (int i = 0; i < 5000 && !state_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RangeServer::~RangeServer() {
  // Comes first: the listening call returns only after its workers are done, so a stalled one
  // would hold up the join for as long as 30 seconds.
  release();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void RangeServer::route(const std::string& path, Route route) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier route for the path; answers already under way keep their copy.
  state_->routes[path] = std::move(route);
}

std::string RangeServer::url(const std::string& path) const {
  return state_->scheme + "://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::vector<SeenRequest> RangeServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t RangeServer::stalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->stalled;
}

void RangeServer::release() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so a stall that has just tested the flag and is about to sleep cannot
    // miss the notification.
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::optional<TlsFiles> make_test_certificate(const std::string& folder) {
  TlsFiles files{folder + "/cert.pem", folder + "/key.pem"};
  // The key is written without a passphrase so that the server can load it unattended. The address
  // is also given as an IP alternative name, which clients compare when the URL holds an IP
  // address. Being self-signed, the certificate can serve as the client's CA file too.
  const pid_t pid = test_support::spawn_quiet(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", files.key, "-out", files.certificate},
      {}, {});
  if (pid < 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return files;
}

}  // namespace tervanholt::test

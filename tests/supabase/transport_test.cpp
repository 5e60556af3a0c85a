// Requests that get no usable answer, and files that cannot be sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "support/eventually.h"
#include "upload/status.h"

namespace tervanholt::upload {
namespace {

using namespace std::chrono_literals;
using test::BackendRoute;
using test::ScriptedAnswer;

// A listening socket on 127.0.0.1 owned by the test.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd_, 1) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

void expect_retriable_http_without_secrets(const UploadError& e, const std::string& origin) {
  EXPECT_EQ(e.kind, UploadError::Kind::Http) << e.message();
  EXPECT_EQ(e.category(), ErrorCategory::Retriable) << e.message();
  EXPECT_NE(e.message().find(origin), std::string::npos) << e.message();
  for (const char* secret : {TOKEN, "/rest/", "/storage/", "/functions/", "meeting-files", "sb_publishable_"}) {
    EXPECT_EQ(e.message().find(secret), std::string::npos) << e.message();
  }
}

TEST_F(SupabaseTest, TimeOutIsARetriableHttpErrorNamingOnlyTheServer) {
  auto config = loopback_config(backend_);
  config.request_timeout = 300ms;
  config.upload_stall_limit = 300ms;
  const SupabaseClient client(config);
  const auto file = write_file("rec.ogg", "bytes");
  backend_.script(BackendRoute::MeetingLookup, ScriptedAnswer{200, "[]", 5s});
  backend_.script(BackendRoute::ObjectUpload, ScriptedAnswer{200, "{}", 5s});

  const auto lookup = client.meeting_exists(TOKEN, "m-1");
  ASSERT_FALSE(lookup.has_value());
  expect_retriable_http_without_secrets(lookup.error(), backend_.base_url());
  EXPECT_NE(lookup.error().message().find("timed out"), std::string::npos) << lookup.error().message();

  const auto upload = client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file);
  ASSERT_FALSE(upload.has_value());
  expect_retriable_http_without_secrets(upload.error(), backend_.base_url());
}

TEST_F(SupabaseTest, RefusedConnectionIsARetriableHttpError) {
  const LoopbackSocket closed(false);  // bound, not listening: connections are refused
  auto config = loopback_config(backend_);
  config.base_url = closed.url();
  const SupabaseClient client(config);
  const auto file = write_file("rec.ogg", "bytes");

  const auto errors = {
      client.meeting_exists(TOKEN, "m-1").error(),
      client.validate_upload(TOKEN, "p-1", 1).error(),
      client.find_object(TOKEN, "f", "a.ogg").error(),
      client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file).error(),
      client.update_sync_status(TOKEN, "m-1", "synced").error(),
  };
  for (const auto& e : errors) expect_retriable_http_without_secrets(e, closed.url());
}

TEST_F(SupabaseTest, OversizedAnswerIsNotReadIntoMemory) {
  backend_.script(BackendRoute::ObjectList, ScriptedAnswer{200, std::string(MAX_ANSWER_BYTES + 1, ' ')});
  const auto r = client_.find_object(TOKEN, "f", "a.ogg");
  ASSERT_FALSE(r.has_value());
  expect_retriable_http_without_secrets(r.error(), backend_.base_url());
}

TEST_F(SupabaseTest, FileThatCannotBeOpenedIsFileNotFoundAndNothingIsSent) {
  const auto missing = dir_ / "missing.ogg";
  const auto r = client_.upload_object(TOKEN, "f/a.ogg", "audio/ogg", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "File not found: " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(r.error().category(), ErrorCategory::Permanent);

  const auto folder = client_.upload_object(TOKEN, "f/a.ogg", "audio/ogg", dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "File not found: " + dir_.string() + ": Is a directory (os error 21)");

  // A NUL would end the name early and send another file.
  write_file("a.ogg", "bytes");
  const auto cut = client_.upload_object(TOKEN, "f/a.ogg", "audio/ogg", dir_ / std::string("a.ogg\0x", 7));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, UploadError::Kind::FileNotFound);

  const auto fifo = dir_ / "fifo.ogg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = client_.upload_object(TOKEN, "f/a.ogg", "audio/ogg", fifo);  // must not wait for a writer
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().kind, UploadError::Kind::FileNotFound);
  EXPECT_TRUE(backend_.requests().empty());
}

// A file cut short while it is being sent: the transfer stops and the failure
// is the file's (permanent), not a retriable HTTP error. The server here reads
// a first part of the body, truncates the file, then drains the rest.
TEST_F(SupabaseTest, FileEndingDuringTheTransferIsAnIoError) {
  const auto path = dir_ / "big.ogg";
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, std::uint64_t{64} << 20);  // sparse, so cheap to make

  const LoopbackSocket server(true);
  std::thread serve([&] {
    const int conn = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::size_t received = 0;
    bool truncated = false;
    char buffer[65536];
    pollfd p{conn, POLLIN, 0};
    while (::poll(&p, 1, 20'000) > 0) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      if (!truncated && received > (std::size_t{1} << 20)) {
        std::filesystem::resize_file(path, 4096);
        truncated = true;
      }
    }
    ::close(conn);
  });

  auto config = loopback_config(backend_);
  config.base_url = server.url();
  const auto r = SupabaseClient(config).upload_object(TOKEN, "f/big.ogg", "audio/ogg", path);
  serve.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UploadError::Kind::Io) << r.error().message();
  EXPECT_EQ(r.error().category(), ErrorCategory::Permanent);
  EXPECT_TRUE(r.error().message().starts_with("IO error: " + path.string() + ": the file ended after "))
      << r.error().message();
  EXPECT_FALSE(r.error().message().ends_with(": the file ended after 0 of 67108864 bytes"))
      << r.error().message();
}

// A raw HTTP server on 127.0.0.1 for answers the loopback backend cannot
// give: each connection is handed to the test's handler on the server's
// thread and closed after it.
class RawServer {
 public:
  using Handler = std::function<void(int conn)>;
  explicit RawServer(Handler handler) : socket_(true), handler_(std::move(handler)), thread_([this] { serve(); }) {}
  ~RawServer() {
    stopping_ = true;
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return socket_.url(); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd listening{socket_.fd(), POLLIN, 0};
      if (::poll(&listening, 1, 100) <= 0) continue;
      const int conn = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handler_(conn);
      ::close(conn);
    }
  }

  LoopbackSocket socket_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads a request's head; `body` gets the body bytes that came with it.
std::string read_head(int conn, std::string& body) {
  std::string request;
  char buffer[4096];
  pollfd p{conn, POLLIN, 0};
  while (::poll(&p, 1, 5'000) > 0) {
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = request.find("\r\n\r\n"); end != std::string::npos) {
      body = request.substr(end + 4);
      return request.substr(0, end);
    }
  }
  return request;
}

std::size_t content_length(const std::string& head) {
  const auto at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// Reads up to n more bytes, in pieces of at most `piece` with `pause`
// before each; the count read.
std::size_t drain(int conn, std::size_t n, std::size_t piece = 65536,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::vector<char> buffer(piece);
  std::size_t got = 0;
  pollfd p{conn, POLLIN, 0};
  while (got < n) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t r = ::recv(conn, buffer.data(), std::min(piece, n - got), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void send_text(int conn, const std::string& text) { (void)::send(conn, text.data(), text.size(), MSG_NOSIGNAL); }

std::string answer(int status, const std::string& body, bool closing = true) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// A sparse file: large without costing disk.
std::filesystem::path sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
  return path;
}

// A status line followed by a broken connection is no answer: the server
// promises 100 bytes of body, sends three and closes. Whatever the status,
// each request fails as a retriable HTTP error, so an upload answered this
// way is tried again instead of counting as stored.
TEST_F(SupabaseTest, AnAnswerCutShortIsNoAnswer) {
  std::atomic<int> status{200};
  std::mutex mutex;
  std::string last_head;
  RawServer server([&](int conn) {
    std::string body;
    const std::string head = read_head(conn, body);
    drain(conn, content_length(head) - std::min(body.size(), content_length(head)));
    {
      std::lock_guard lock(mutex);
      last_head = head;
    }
    send_text(conn, "HTTP/1.1 " + std::to_string(status.load()) +
                        " X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
  });
  auto config = loopback_config(backend_);
  config.base_url = server.url();
  const SupabaseClient client(config);
  const auto file = write_file("rec.ogg", "bytes");

  for (const int s : {200, 201, 401, 404, 409, 500}) {
    SCOPED_TRACE(s);
    status = s;
    for (const auto& e : {client.meeting_exists(TOKEN, "m-1").error(), client.validate_upload(TOKEN, "p", 1).error(),
                          client.find_object(TOKEN, "f", "a.ogg").error(),
                          client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file).error(),
                          client.update_sync_status(TOKEN, "m-1", "synced").error()}) {
      expect_retriable_http_without_secrets(e, server.url());
    }
  }
  // An empty MIME type goes out as an empty Content-Type.
  (void)client.upload_object(TOKEN, "f/a.ogg", "", file);
  std::lock_guard lock(mutex);
  EXPECT_NE(last_head.find("\r\nContent-Type:\r\n"), std::string::npos) << last_head;
}

// A backend, or a proxy on the way, that answers before it has read the
// file. A success then counts only when the whole file went out after it; a
// refusal stands as given.
TEST_F(SupabaseTest, AnEarlyAnswerToAnUploadCountsOnlyWhenTheWholeFileWasSent) {
  const std::uint64_t size = std::uint64_t{32} << 20;
  const auto file = sparse_file(dir_ / "big.ogg", size);
  struct Case {
    const char* name;
    int status;
    bool closing;         // the answer ends the connection
    bool reads_the_rest;  // else the server closes at once
    std::string expected;
  };
  const Case cases[] = {
      {"200, then closed", 200, true, false, "HTTP error"},
      {"201, then closed", 201, true, false, "HTTP error"},
      {"200 ending the connection, the rest read", 200, true, true, "HTTP error"},
      {"200 keeping the connection, the rest read", 200, false, true, "stored"},
      {"409", 409, true, true, "exists"},
      {"413", 413, true, true, "Storage upload failed: 413 Payload Too Large - too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> read{0};
    std::optional<RawServer> server;
    server.emplace([&](int conn) {
      std::string body;
      const std::string head = read_head(conn, body);
      send_text(conn, answer(c.status, c.status == 413 ? "too big" : "{}", c.closing));
      if (!c.reads_the_rest) return;
      std::this_thread::sleep_for(100ms);  // the client sees the answer with the file only begun
      read = body.size() + drain(conn, content_length(head) - body.size());
    });
    const std::string url = server->url();
    auto config = loopback_config(backend_);
    config.base_url = url;
    const auto r = SupabaseClient(config).upload_object(TOKEN, "f/big.ogg", "audio/ogg", file);
    server.reset();  // the server has read what it was going to
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
      if (c.expected == "HTTP error") expect_retriable_http_without_secrets(r.error(), url);
    } else {
      EXPECT_EQ(*r == UploadOutcome::Stored ? "stored" : "exists", c.expected);
    }
    if (c.expected == "stored") EXPECT_EQ(read, size);
  }
}

// The upload has no limit on its whole length: a server that takes the file
// slowly, for many times the stall limit and far longer than the small
// requests may take, gets all of it.
TEST_F(SupabaseTest, ASlowButSteadyUploadIsNeverCutOff) {
  const std::uint64_t size = std::uint64_t{3} << 20;
  const auto file = sparse_file(dir_ / "long.ogg", size);
  std::atomic<std::size_t> read{0};
  RawServer server([&](int conn) {
    // A small receive buffer, so the pace below is the link's.
    const int small = 16384;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string body;
    const std::string head = read_head(conn, body);
    read = body.size() + drain(conn, content_length(head) - body.size(), 16384, 20ms);
    send_text(conn, answer(200, "{}"));
  });
  auto config = loopback_config(backend_);
  config.base_url = server.url();
  config.request_timeout = 200ms;
  config.upload_stall_limit = 1s;
  const auto r = SupabaseClient(config).upload_object(TOKEN, "f/long.ogg", "audio/ogg", file);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, UploadOutcome::Stored);
  EXPECT_EQ(read, size);
}

// A server that stops taking the file: the upload ends once nothing has
// moved for the stall limit, as a retriable HTTP error.
TEST_F(SupabaseTest, AStalledUploadEndsAfterTheStallLimit) {
  const auto file = sparse_file(dir_ / "big.ogg", std::uint64_t{32} << 20);
  std::atomic<bool> client_done{false};
  RawServer server([&](int conn) {
    std::string body;
    (void)read_head(conn, body);
    (void)drain(conn, 1 << 20);
    (void)test_support::eventually([&] { return client_done.load(); }, 30s);
  });
  auto config = loopback_config(backend_);
  config.base_url = server.url();
  config.upload_stall_limit = 1s;
  const auto r = SupabaseClient(config).upload_object(TOKEN, "f/big.ogg", "audio/ogg", file);
  client_done = true;
  ASSERT_FALSE(r.has_value());
  expect_retriable_http_without_secrets(r.error(), server.url());
  EXPECT_NE(r.error().message().find("nothing was sent or received for 1 s"), std::string::npos)
      << r.error().message();
}

// One client carries requests from several threads at once.
TEST_F(SupabaseTest, SharedClientCarriesConcurrentRequests) {
  backend_.add_meeting("m-1");
  std::atomic<int> found{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (client_.meeting_exists(TOKEN, "m-1") == true) ++found;
        }
      });
    }
  }
  EXPECT_EQ(found, 60);
  EXPECT_EQ(backend_.requests().size(), 60u);
}

}  // namespace
}  // namespace tervanholt::upload

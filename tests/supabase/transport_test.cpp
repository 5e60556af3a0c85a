// Requests that get no usable answer, and files that cannot be sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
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
  config.upload_timeout = 300ms;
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

// A server that sends its status line, promises a body of 100 bytes, sends
// three and closes. It keeps the last request's head as it came.
class CutShortServer {
 public:
  CutShortServer() : socket_(true), thread_([this] { serve(); }) {}
  ~CutShortServer() {
    stopping_ = true;
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return socket_.url(); }
  std::string last_head() const {
    std::lock_guard lock(mutex_);
    return last_head_;
  }
  std::atomic<int> status{200};

 private:
  void serve() {
    while (!stopping_) {
      pollfd listening{socket_.fd(), POLLIN, 0};
      if (::poll(&listening, 1, 100) <= 0) continue;
      const int conn = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Read the head, then as many body bytes as it announces.
      std::string request;
      char buffer[4096];
      std::size_t body_length = 0;
      std::size_t head_end = std::string::npos;
      pollfd p{conn, POLLIN, 0};
      while (::poll(&p, 1, 5'000) > 0) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) body_length = std::stoul(request.substr(at + 16));
        }
        if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) break;
      }
      {
        std::lock_guard lock(mutex_);
        last_head_ = request.substr(0, head_end);
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status.load()) + " X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc";
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  LoopbackSocket socket_;
  mutable std::mutex mutex_;
  std::string last_head_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Each request is judged by its status, with an unreadable body, as if the
// body had been empty.
TEST_F(SupabaseTest, AnAnswerCutShortIsJudgedByItsStatus) {
  CutShortServer server;
  auto config = loopback_config(backend_);
  config.base_url = server.url();
  const SupabaseClient client(config);
  const auto file = write_file("rec.ogg", "bytes");

  server.status = 401;
  for (const auto& e : {client.meeting_exists(TOKEN, "m-1").error(), client.validate_upload(TOKEN, "p", 1).error(),
                        client.find_object(TOKEN, "f", "a.ogg").error(),
                        client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file).error(),
                        client.update_sync_status(TOKEN, "m-1", "synced").error()}) {
    EXPECT_EQ(e.kind, UploadError::Kind::AuthExpired) << e.message();
  }

  server.status = 200;
  const auto lookup = client.meeting_exists(TOKEN, "m-1");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_TRUE(lookup.error().message().starts_with("meeting lookup decode failed: ")) << lookup.error().message();
  const auto validation = client.validate_upload(TOKEN, "p", 1);
  ASSERT_FALSE(validation.has_value());
  EXPECT_EQ(validation.error().kind, UploadError::Kind::Http);
  EXPECT_EQ(client.find_object(TOKEN, "f", "a.ogg").value(), std::optional<ListedObject>{});
  EXPECT_EQ(client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file), UploadOutcome::Stored);
  EXPECT_TRUE(client.update_sync_status(TOKEN, "m-1", "synced").has_value());

  server.status = 409;
  EXPECT_EQ(client.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file), UploadOutcome::AlreadyExists);

  server.status = 404;
  const auto missing = client.meeting_exists(TOKEN, "m-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "meeting lookup failed (404 Not Found): ");
  const auto refused = client.validate_upload(TOKEN, "p", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Validation call failed: ");
}

TEST_F(SupabaseTest, AnEmptyMimeTypeIsSentAsAnEmptyContentType) {
  CutShortServer server;
  auto config = loopback_config(backend_);
  config.base_url = server.url();
  ASSERT_TRUE(SupabaseClient(config).upload_object(TOKEN, "f/a.ogg", "", write_file("a.ogg", "x")).has_value());
  const std::string head = server.last_head();
  EXPECT_NE(head.find("\r\nContent-Type:\r\n"), std::string::npos) << head;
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

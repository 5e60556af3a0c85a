// Uploads a 200 MiB file through SupabaseClient to a loopback sink running in
// a child process, and reports how much the client's resident memory grew:
// the body is streamed from the file, so the growth stays far below the
// file's size.
//
// With the argument "slow-link" it sends 3.2 MB to a sink that takes 25 kB/s
// instead, with the program's own limits: the upload runs for over two
// minutes and must still arrive whole, as it does on a slow link.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "upload/supabase.h"

namespace {

struct Scenario {
  std::uint64_t file_bytes;
  std::uint64_t sink_bytes_per_second;  // 0: as fast as it can
};
constexpr Scenario FAST{std::uint64_t{200} << 20, 0};
constexpr Scenario SLOW_LINK{3'200'000, 25'000};

// Peak resident set size of this process in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The child: accepts one request, drains its body (at the scenario's pace),
// answers 200 when every announced byte arrived (400 otherwise) and exits.
[[noreturn]] void run_sink(int listen_fd, const Scenario& scenario) {
  const int conn = ::accept(listen_fd, nullptr, nullptr);
  if (conn < 0) _exit(2);
  std::string head;
  std::vector<char> buffer(scenario.sink_bytes_per_second > 0 ? 4096 : 1 << 16);
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t body = 0;
  std::uint64_t expected = 0;
  bool in_body = false;
  while (!in_body || body < expected) {
    const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::uint64_t>(n);
      if (scenario.sink_bytes_per_second > 0) {
        std::this_thread::sleep_until(began + std::chrono::microseconds(body * 1'000'000 /
                                                                        scenario.sink_bytes_per_second));
      }
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    body = head.size() - end - 4;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const auto at = head.find(name);
      if (at != std::string::npos) expected = std::stoull(head.substr(at + std::strlen(name)));
    }
  }
  const bool complete = in_body && body == expected && expected == scenario.file_bytes;
  const std::string answer = complete ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
                                      : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(conn);
  _exit(complete ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervanholt::upload;
  const bool slow_link = argc > 1 && std::string(argv[1]) == "slow-link";
  const Scenario& scenario = slow_link ? SLOW_LINK : FAST;

  const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (slow_link) {
    // Little buffered on the way, so the sink's pace is the link's.
    const int small = 16384;
    (void)::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 1) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback socket");
    return 1;
  }
  const pid_t sink = ::fork();
  if (sink < 0) {
    std::perror("fork");
    return 1;
  }
  if (sink == 0) run_sink(listen_fd, scenario);
  ::close(listen_fd);

  std::string dir_pattern = (std::filesystem::temp_directory_path() / "bench-upload-XXXXXX").string();
  if (mkdtemp(dir_pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    ::kill(sink, SIGKILL);
    return 1;
  }
  const std::filesystem::path dir = dir_pattern;
  const auto file = dir / "recording.ogg";
  {
    std::vector<char> chunk(1 << 20);
    std::mt19937 random(7);
    for (auto& c : chunk) c = static_cast<char>(random());
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t written = 0; written < scenario.file_bytes; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), scenario.file_bytes - written)));
    }
  }

  SupabaseConfig config = SupabaseConfig::defaults();
  config.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const SupabaseClient client(config);

  reset_peak_rss();
  const long baseline = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const auto result = client.upload_object("bench-token", "bench/recording.ogg", "audio/ogg", file);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = peak_rss_kib();

  int status = 0;
  if (!result) ::kill(sink, SIGKILL);
  ::waitpid(sink, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "upload failed: %s\n", result ? "the sink did not get every byte" : result.error().message().c_str());
    return 1;
  }
  const double mib = static_cast<double>(scenario.file_bytes) / (1 << 20);
  std::printf("file_mib=%.0f baseline_rss_mib=%.1f peak_rss_mib=%.1f rss_growth_mib=%.1f seconds=%.3f mib_per_s=%.0f\n",
              mib, baseline / 1024.0, peak / 1024.0, (peak - baseline) / 1024.0, seconds, mib / seconds);
  return 0;
}

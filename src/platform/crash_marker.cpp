#include "platform/crash_marker.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::platform {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kMaxRelease = 64;
constexpr std::size_t kMaxMarkerBytes = 4096;

// What the handler reads, prepared before any crash: written at installation
// (at start-up, before other threads run), read only by the handler.
char MARKER_PATH[PATH_MAX];
char MARKER_RELEASE[kMaxRelease + 1];

// A stack for the handler, so that a stack overflow of the installing
// thread (the main thread) still leaves a marker.
alignas(16) char ALTERNATE_STACK[64 * 1024];

// Appends text to [*p, end) without overflowing; async-signal-safe.
void put(char*& p, char* end, const char* text) {
  while (*text && p < end) *p++ = *text++;
}

void put_number(char*& p, char* end, long long value) {
  char digits[24];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 24);
  if (value < 0 && p < end) *p++ = '-';
  while (n > 0 && p < end) *p++ = digits[--n];
}

// The marker's text into buf; its length. Async-signal-safe.
std::size_t format_marker(char* buf, std::size_t size, int signal, long long time, const char* release) {
  char* p = buf;
  char* end = buf + size;
  put(p, end, "signal ");
  put_number(p, end, signal);
  put(p, end, "\ntime ");
  put_number(p, end, time);
  put(p, end, "\nrelease ");
  put(p, end, release);
  put(p, end, "\n");
  return static_cast<std::size_t>(p - buf);
}

void on_crash(int signal) {
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char text[128 + kMaxRelease];
  const std::size_t length = format_marker(text, sizeof text, signal, now.tv_sec, MARKER_RELEASE);
  const int fd = ::open(MARKER_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(fd, text + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  errno = saved_errno;
  // SA_RESETHAND has put the default action back and SA_NODEFER leaves the
  // signal unblocked: raising it again ends the process by this signal, also
  // when it was sent rather than caused by a fault.
  ::raise(signal);
}

bool printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::expected<void, std::string> install_crash_handler(const std::filesystem::path& marker, std::string_view release) {
  const std::string& path = marker.native();
  if (path.empty() || path.size() >= sizeof MARKER_PATH || path.find('\0') != std::string::npos)
    return std::unexpected(std::string("the crash marker's path is not usable"));
  if (release.size() > kMaxRelease || !printable(release))
    return std::unexpected(std::string("the release text does not fit the crash marker"));
  std::error_code ec;
  if (marker.has_parent_path()) std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("creating the crash marker's folder failed: {}", base::os_error_text(ec)));

  // A crash of this thread while the texts change is held back until they
  // are whole.
  sigset_t crash_set, old_mask;
  ::sigemptyset(&crash_set);
  for (int s : kCrashSignals) ::sigaddset(&crash_set, s);
  ::pthread_sigmask(SIG_BLOCK, &crash_set, &old_mask);
  std::memcpy(MARKER_PATH, path.c_str(), path.size() + 1);
  std::memcpy(MARKER_RELEASE, release.data(), release.size());
  MARKER_RELEASE[release.size()] = '\0';

  // Without a stack of its own only an overflow of the stack goes
  // unrecorded; one set up by someone else (a sanitizer) is kept.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alternate{};
    alternate.ss_sp = ALTERNATE_STACK;
    alternate.ss_size = sizeof ALTERNATE_STACK;
    ::sigaltstack(&alternate, nullptr);
  }

  struct sigaction action{};
  action.sa_handler = on_crash;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  std::string failed;
  for (int s : kCrashSignals) {
    if (::sigaction(s, &action, nullptr) != 0 && failed.empty()) failed = base::os_error_text(errno);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!failed.empty()) return std::unexpected(fmt::format("installing the crash handler failed: {}", failed));
  return {};
}

std::string crash_marker_text(int signal, std::int64_t time, std::string_view release) {
  const std::string r(release.substr(0, kMaxRelease));
  char text[128 + kMaxRelease];
  return std::string(text, format_marker(text, sizeof text, signal, time, r.c_str()));
}

CrashMarker parse_crash_marker(std::string_view text) {
  CrashMarker m;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto key = line.substr(0, space);
    const auto value = line.substr(space + 1);
    if (key == "signal") {
      int s = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      if (ec == std::errc{} && end == value.data() + value.size() && s > 0 && s < 65) m.signal = s;
    } else if (key == "time") {
      std::int64_t t = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
      if (ec == std::errc{} && end == value.data() + value.size() && t > 0) m.time = t;
    } else if (key == "release" && value.size() <= kMaxRelease && printable(value)) {
      m.release = std::string(value);
    }
  }
  return m;
}

std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(marker, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  const auto text = base::read_small_file(marker, kMaxMarkerBytes);
  if (!std::filesystem::remove(marker, ec) || ec) {
    base::logger("tervanholt_lib").warn("the crash marker could not be removed: {}",
                                        base::os_error_text(ec ? ec : std::make_error_code(std::errc::io_error)));
    return std::nullopt;
  }
  return parse_crash_marker(text.value_or(std::string()));
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return fmt::format("signal {}", signal);
  }
}

}  // namespace tervanholt::platform

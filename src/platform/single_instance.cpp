/*
 * Lets one process per instance folder run and passes the launch of later starts to it. claim
 * tries a file lock: the winner binds the socket and gets an object, while a loser sends its
 * launch over that socket and gets a null pointer once it is confirmed. The winner then calls
 * listen, whose single thread runs serve, take_one and the callback. The lock alone decides who is
 * first; the socket only carries messages, and each winner replaces it. Writing to wake_ ends the
 * thread's waits at destruction.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::platform {

namespace {

using Kind = SingleInstanceError::Kind;
using Fail = std::unexpected<SingleInstanceError>;

constexpr const char* LOCK_NAME = "instance.lock";
constexpr const char* SOCKET_NAME = "instance.sock";
// The running instance's confirmation of a hand-over.
constexpr char CONFIRM = '1';
// Between attempts to reach an instance that holds the lock but is not
// listening yet.
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(20);
// Before taking connections again after the system refused one.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(200);

spdlog::logger& log() { return base::logger("tervanholt_lib::platform::single_instance"); }

Fail fail(Kind kind, std::string detail) { return Fail(SingleInstanceError{kind, std::move(detail)}); }

// Milliseconds left until the deadline, for poll (0 once it has passed).
int poll_ms(const base::Clock& clock, base::Clock::MonoTime deadline) {
  // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not a 0 that reads as a passed
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()).count();
  // The cap keeps the value within an int. The callers take a poll result of 0 as the timeout, so
  // one silent wait lasts a minute at most.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The folder, made if missing, checked to be a real folder of this user and
// closed to everyone else.
std::expected<base::UniqueFd, SingleInstanceError> open_folder(const std::filesystem::path& folder) {
  // An existing folder is accepted here; what it really is gets checked through the descriptor
  // below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Kind::Folder, fmt::format("{}: {}", base::path_text(folder), base::os_error_text(errno)));
  }
  // O_NOFOLLOW refuses a symbolic link as the last component and O_DIRECTORY anything but a
  // folder. Owner and mode are then read and set through this descriptor, so they concern the
  // folder that was opened even if the path is changed meanwhile.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Kind::Folder, fmt::format("{}: {}", base::path_text(folder), base::os_error_text(errno)));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) {
    return fail(Kind::Folder, fmt::format("{}: {}", base::path_text(folder), base::os_error_text(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(Kind::Folder, fmt::format("{} belongs to another user", base::path_text(folder)));
  }
  // A folder that existed before may have a wider mode such as 0755, so anything but exactly 0700
  // is corrected, and failing to do so is an error.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return fail(Kind::Folder, fmt::format("{}: {}", base::path_text(folder), base::os_error_text(errno)));
  }
  return dir;
}

std::expected<sockaddr_un, SingleInstanceError> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The closing NUL must fit as well: in Linux's 108 bytes the longest path has 107 characters.
  if (text.size() >= sizeof addr.sun_path) {
    return fail(Kind::Socket, fmt::format("{}: the path is too long for a socket", base::path_text(path)));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The kernel supplies the credentials, so the peer cannot choose them. A failed query counts as a
// wrong user.
bool peer_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

// Each text followed by a NUL byte: the working directory, then the arguments.
std::string encode_launch(const SecondLaunch& launch) {
  // Ending each text, rather than separating them, keeps empty arguments: the folder /tmp with the
  // arguments a and an empty one becomes /tmp, NUL, a, NUL, NUL.
  std::string out = launch.cwd;
  out += '\0';
  for (const auto& arg : launch.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<SecondLaunch> decode_launch(const std::string& data) {
  // A message cut off inside a text lacks the last NUL and is refused. The check also guarantees
  // that the find below succeeds, so end is never npos.
  if (data.empty() || data.back() != '\0') return std::nullopt;
  SecondLaunch launch;
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    const auto end = data.find('\0', start);
    std::string text = data.substr(start, end - start);
    if (first) launch.cwd = std::move(text);
    else launch.args.push_back(std::move(text));
    first = false;
    start = end + 1;
  }
  return launch;
}

// Connects to the running instance, retrying while it holds the lock but is
// not listening yet.
std::expected<base::UniqueFd, SingleInstanceError> connect_running(const SingleInstanceOptions& options,
                                                                   const sockaddr_un& addr,
                                                                   base::Clock::MonoTime deadline) {
  for (;;) {
    // Each attempt gets a new socket, because POSIX leaves the state of a socket unspecified after
    // a failed connect.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Kind::Socket, base::os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    // These errors can pass by themselves: ENOENT while the winner has not bound its socket yet,
    // ECONNREFUSED between its bind and listen, or while a dead instance's file is still there.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) {
      return fail(Kind::Socket, fmt::format("connecting to the running instance: {}", base::os_error_text(err)));
    }
    // Tested after the attempt, so one connect is made even with a timeout of zero.
    if (options.clock->now() >= deadline) {
      return fail(Kind::NoAnswer, "an instance is running but does not take connections");
    }
    options.clock->sleep_for(CONNECT_RETRY);
  }
}

std::expected<void, SingleInstanceError> hand_over(const SingleInstanceOptions& options, const sockaddr_un& addr,
                                                   const SecondLaunch& launch) {
  // One deadline covers connecting, sending and waiting for the answer together.
  const auto deadline = options.clock->now() + options.answer_timeout;
  auto fd = connect_running(options, addr, deadline);
  if (!fd) return Fail(fd.error());
  // Checked before the first byte is sent, so the arguments do not reach another user's process.
  if (!peer_is(fd->get(), options.peer_uid)) {
    return fail(Kind::PeerRefused, "the running instance's socket belongs to another user");
  }
  const std::string message = encode_launch(launch);
  // take_one drops anything over the same limit without an answer, so an oversized message is
  // refused here with a clearer reason.
  if (message.size() > MAX_LAUNCH_BYTES) return fail(Kind::Socket, "the arguments are too long to hand over");
  std::size_t sent = 0;
  while (sent < message.size()) {
    pollfd p{fd->get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, poll_ms(*options.clock, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail(Kind::NoAnswer, "the running instance did not take the arguments in time");
    // MSG_DONTWAIT gives a short count or EAGAIN instead of blocking past the deadline, and sent
    // keeps the position for the next round. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd->get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(Kind::NoAnswer, fmt::format("handing over the arguments: {}", base::os_error_text(errno)));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd->get(), SHUT_WR);
  // The receiver reads up to the end of the stream before it decodes, so without the shutdown
  // above it would not answer and this wait would run out.
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(*options.clock, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail(Kind::NoAnswer, "the running instance did not confirm the hand-over in time");
    char answer = 0;
    const ssize_t n = ::recv(fd->get(), &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // An n of 0 means that the peer closed without confirming, which is how take_one turns a
    // message down.
    if (n == 1 && answer == CONFIRM) return {};
    return fail(Kind::NoAnswer, "the running instance refused the hand-over");
  }
}

}  // namespace

std::string SingleInstanceError::message() const {
  switch (kind) {
    case Kind::NoRuntimeDir: return fmt::format("no runtime folder for the instance socket: {}", detail);
    case Kind::Folder: return fmt::format("the instance folder cannot be used: {}", detail);
    case Kind::Socket: return fmt::format("the instance socket cannot be used: {}", detail);
    case Kind::PeerRefused:
    case Kind::NoAnswer: return fmt::format("another instance of the program is running, but {}", detail);
  }
  return detail;
}

std::expected<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::claim(
    const SingleInstanceOptions& options, const SecondLaunch& launch) {
  if (options.runtime_dir.empty()) return fail(Kind::NoRuntimeDir, "XDG_RUNTIME_DIR is not set");
  if (options.runtime_dir.is_relative()) {
    return fail(Kind::NoRuntimeDir, fmt::format("XDG_RUNTIME_DIR is not absolute: {}", base::path_text(options.runtime_dir)));
  }
  const auto folder = options.runtime_dir / options.folder_name;
  auto dir = open_folder(folder);
  if (!dir) return Fail(dir.error());
  const auto socket_path = folder / SOCKET_NAME;
  // Done before the lock is tried, so a path that is too long fails alike for a first and a later
  // start.
  auto addr = socket_address(socket_path);
  if (!addr) return Fail(addr.error());

  // Opened relative to the checked folder, not by its full path. The lock file is left in place at
  // the end: removing it would let a new file of the same name be locked beside the old one.
  base::UniqueFd lock(::openat(dir->get(), LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail(Kind::Socket, fmt::format("{}: {}", base::path_text(folder / LOCK_NAME), base::os_error_text(errno)));
  int locked;
  // LOCK_NB reports a held lock at once, which is the sign of a running instance. The kernel drops
  // the lock when its last descriptor closes, so a crash leaves none behind.
  do locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      return fail(Kind::Socket, fmt::format("{}: {}", base::path_text(folder / LOCK_NAME), base::os_error_text(errno)));
    }
    auto handed = hand_over(options, *addr, launch);
    if (!handed) return Fail(handed.error());
    return std::unique_ptr<SingleInstance>();
  }

  // The lock is ours, so no live instance owns a socket here: whatever is
  // left is a dead instance's.
  if (::unlinkat(dir->get(), SOCKET_NAME, 0) != 0 && errno != ENOENT) {
    return fail(Kind::Socket, fmt::format("{}: {}", base::path_text(socket_path), base::os_error_text(errno)));
  }
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(Kind::Socket, base::os_error_text(errno));
  // From here on later starts can connect; they wait in the queue until listen has started the
  // thread.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(sock.get(), 16) != 0) {
    return fail(Kind::Socket, fmt::format("{}: {}", base::path_text(socket_path), base::os_error_text(errno)));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(options, std::move(lock), std::move(sock), socket_path));
}

SingleInstance::SingleInstance(SingleInstanceOptions options, base::UniqueFd lock, base::UniqueFd socket,
                               std::filesystem::path socket_path)
    : options_(std::move(options)),
      lock_(std::move(lock)),
      socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The stop request does not interrupt a poll without a timeout; making wake_ readable does, in
    // serve and in take_one. Nobody reads the value back, so later polls return at once too.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // The thread uses the descriptors and options of this object, so it must have ended before the
    // members are destroyed.
    thread_.join();
  }
  // Still ours: the lock is held until the members close below.
  ::unlink(socket_path_.c_str());
}

void SingleInstance::listen(OnLaunch on_launch) {
  // A second call changes nothing. Without wake_ the destructor could not end the thread's wait,
  // so no thread is started then.
  if (thread_.joinable() || !wake_) return;
  thread_ = std::jthread([this, on_launch = std::move(on_launch)](std::stop_token stop) { serve(stop, on_launch); });
}

void SingleInstance::serve(std::stop_token stop, const OnLaunch& on_launch) {
  while (!stop.stop_requested()) {
    pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log().error("[SingleInstance] waiting for later starts failed: {}", base::os_error_text(errno));
      return;
    }
    // Looked at before the socket, so a stop wins over a connection that is waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    base::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      // Out of descriptors or memory: the connection waits in the queue.
      log().warn("[SingleInstance] taking a later start failed: {}", base::os_error_text(err));
      // The socket stays readable while the connection is queued, so going straight back to poll
      // would spin.
      options_.clock->sleep_for(ACCEPT_RETRY, stop);
      continue;
    }
    // Connections are handled one at a time; the next one stays in the queue until this one is
    // answered or given up.
    take_one(connection.get(), on_launch);
  }
}

void SingleInstance::take_one(int connection, const OnLaunch& on_launch) {
  if (!peer_is(connection, options_.peer_uid)) {
    log().warn("[SingleInstance] refused a connection from another user");
    return;
  }
  // Set once for the whole message, so a peer that sends a byte now and then cannot hold up the
  // thread for longer.
  const auto deadline = options_.clock->now() + options_.answer_timeout;
  std::string data;
  for (;;) {
    pollfd p[2] = {{connection, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(p, 2, poll_ms(*options_.clock, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents) return;  // silent too long, or stopping
    char block[4096];
    const ssize_t n = ::recv(connection, block, sizeof block, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return;
    // The end of the stream is the end of the message: the sender has shut down its writing side.
    if (n == 0) break;
    data.append(block, static_cast<std::size_t>(n));
    // Tested after each block, so data exceeds the limit by 4096 bytes at most.
    if (data.size() > MAX_LAUNCH_BYTES) {
      log().warn("[SingleInstance] a later start handed over more than {} bytes; ignored", MAX_LAUNCH_BYTES);
      return;
    }
  }
  auto launch = decode_launch(data);
  if (!launch) return;
  try {
    // Runs before the confirmation, so a slow callback uses up the waiting sender's time. If it
    // throws a std::exception, no confirmation is sent and the later start reports NoAnswer.
    on_launch(std::move(*launch));
  } catch (const std::exception& e) {
    log().error("[SingleInstance] handling a later start failed: {}", e.what());
    return;
  }
  ::send(connection, &CONFIRM, 1, MSG_NOSIGNAL);
}

}  // namespace tervanholt::platform

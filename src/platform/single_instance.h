#pragma once
// One running instance of the program per user. The first start holds a lock
// file and listens on a Unix socket, both in a folder of mode 0700 inside
// $XDG_RUNTIME_DIR; a later start hands its arguments and working directory
// to it over the socket and ends once it has confirmed them.
//
// The lock, not the socket, says whether an instance runs: the kernel drops
// it when its holder dies, so the socket of a dead instance is replaced, and
// the socket of a live one is never taken over. Both ends accept only a peer
// of the expected user (SO_PEERCRED).
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"

namespace tervanholt::platform {

struct SingleInstanceError {
  enum class Kind {
    NoRuntimeDir,  // $XDG_RUNTIME_DIR unset or not absolute
    Folder,        // the folder cannot be made ours (another owner, a link, ...)
    Socket,        // the lock or the socket cannot be set up
    PeerRefused,   // the running instance belongs to another user
    NoAnswer,      // an instance runs but did not take the arguments in time
  };
  Kind kind;
  std::string detail;

  // True when another instance runs, so this start must not go on as one.
  bool another_instance_runs() const { return kind == Kind::PeerRefused || kind == Kind::NoAnswer; }
  std::string message() const;
};

// What a later start hands over.
struct SecondLaunch {
  std::vector<std::string> args;  // the whole argument list, program path first
  std::string cwd;
};

struct SingleInstanceOptions {
  std::filesystem::path runtime_dir;                   // $XDG_RUNTIME_DIR
  std::string folder_name = "com.dunmere.tervanholt";  // the folder inside it
  uid_t peer_uid = ::geteuid();                        // the only user trusted at the other end
  // How long a hand-over may take, and how long the running instance waits
  // for a connected start to say what it has to say.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(5)};
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

class SingleInstance {
 public:
  using OnLaunch = std::function<void(SecondLaunch)>;

  // Makes this process the running instance (its socket already accepts
  // connections, which wait until listen()), or hands `launch` to the running
  // one: then the result is null and this start should end.
  static std::expected<std::unique_ptr<SingleInstance>, SingleInstanceError> claim(const SingleInstanceOptions& options,
                                                                                   const SecondLaunch& launch);

  // Starts taking later starts, one at a time on a thread of its own, which
  // calls on_launch for each before confirming it. Called at most once.
  void listen(OnLaunch on_launch);

  // Stops listening, removes the socket and drops the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(SingleInstanceOptions options, base::UniqueFd lock, base::UniqueFd socket,
                 std::filesystem::path socket_path);
  void serve(std::stop_token stop, const OnLaunch& on_launch);
  void take_one(int connection, const OnLaunch& on_launch);

  SingleInstanceOptions options_;
  base::UniqueFd lock_;
  base::UniqueFd socket_;
  base::UniqueFd wake_;  // eventfd: wakes the listening thread to stop
  std::filesystem::path socket_path_;
  std::jthread thread_;
};

// Largest hand-over accepted, in bytes.
inline constexpr std::size_t MAX_LAUNCH_BYTES = std::size_t{4} << 20;

}  // namespace tervanholt::platform

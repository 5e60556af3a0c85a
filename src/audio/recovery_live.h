#pragma once
// Which kept sessions are live in some process. The process recording a
// session holds an exclusive advisory lock (flock) on its session file for as
// long as the session is live; the lock moves with every rewrite of the file
// and ends with the process, so a crash frees it. Every other user of the
// recovery files (offering, recovering, dismissing, the start-up clean-up)
// first claims the session with a shared lock, which a live session refuses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace tervanholt::audio {

// The live session's lock, held by its engine. Not thread-safe: the engine
// serialises session-file rewrites.
class LiveSessionFile {
 public:
  // `locked_file` is the new session file, already locked exclusively; the
  // lock on the file it replaced ends here.
  void hold(base::UniqueFd locked_file) { file_ = std::move(locked_file); }
  // The session is no longer live: others may offer, recover or remove it.
  void release() { file_ = base::UniqueFd(); }
  bool holding() const { return static_cast<bool>(file_); }

 private:
  base::UniqueFd file_;
};

// Locks a freshly written session file for the live session before it is
// renamed into place. False when the file system refuses locks.
bool lock_live_session_file(int fd);

// A shared claim on a session that is not live: while it is held, no process
// can make the session's file live again under the same name.
class SessionClaim {
 public:
  SessionClaim() = default;
  explicit SessionClaim(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// Claims the session "session_{id}.json" in `folder`; nothing when a process
// holds it live. A session without a (regular) session file, or on a file
// system without locks, is not live.
std::optional<SessionClaim> claim_kept_session(const std::filesystem::path& folder, std::string_view session_id);

}  // namespace tervanholt::audio

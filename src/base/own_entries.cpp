/*
 * Opens or measures single names inside an already open folder, accepting only a real folder or
 * regular file of the given owner. The two open functions take a descriptor first and judge it
 * with fstat, so the entry checked is the entry returned even if the name is replaced meanwhile.
 * own_file_size opens nothing and judges the name itself. All three turn away unsuitable names
 * with EINVAL before any system call and share own_entry_problem as their test.
 */
#include "base/own_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"

namespace tervanholt::base {

namespace {

EntryError system_error(const char* step, int err) { return {err, std::string(step) + ": " + os_error_text(err)}; }

EntryError refused(std::string why) { return {0, std::move(why)}; }

// One name inside the folder, neither empty nor a way out of it.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// After a failed open: what lies there when that is the reason, else the
// system's text.
EntryError open_failure(int dir, const std::string& name, bool folder, uid_t owner, int err) {
  struct stat st {};
  // A link that O_NOFOLLOW stopped is reported as a link with errnum 0, not as a bare ELOOP.
  // ENOENT skips this look, so missing() stays true for the caller.
  if (err != ENOENT && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto problem = own_entry_problem(st, folder, owner)) return refused(*problem);
  }
  return system_error("could not be opened", err);
}

}  // namespace

std::string EntryError::about(const std::filesystem::path& path) const { return path.string() + " " + text; }

std::optional<std::string> own_entry_problem(const struct stat& st, bool folder, uid_t owner) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, which is not followed";
  if (folder && !S_ISDIR(st.st_mode)) return "is not a folder";
  if (!folder && S_ISDIR(st.st_mode)) return "is a folder, not a file";
  if (!folder && !S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != owner) return "belongs to another user";
  return std::nullopt;
}

std::expected<UniqueFd, EntryError> open_own_folder(int parent, const std::string& name, bool make, uid_t owner) {
  if (!plain_name(name)) return std::unexpected(system_error("could not be opened", EINVAL));
  // EEXIST is no failure here: whatever already has the name is judged after the open below.
  if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error("could not be made", errno));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failure(parent, name, true, owner, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error("could not be read", errno));
  if (auto problem = own_entry_problem(st, true, owner)) return std::unexpected(refused(*problem));
  // Changes the opened folder, not whatever the name now points to. The mask only takes bits away:
  // 0755 becomes 0700, and 0550 becomes 0500.
  if (make && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
    return std::unexpected(system_error("could not be made private", errno));
  return fd;
}

std::expected<std::optional<std::uint64_t>, EntryError> own_file_size(int dir, const std::string& name, uid_t owner,
                                                                      Planted planted) {
  if (!plain_name(name)) return std::unexpected(system_error("could not be read", EINVAL));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(system_error("could not be read", errno));
  }
  // Comes before the owner check, so a link, FIFO or socket is removed whoever owns it. If it
  // vanished in the meantime, ENOENT gives the same result.
  if (planted == Planted::Remove && (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(system_error("could not be removed", errno));
    return std::nullopt;
  }
  if (auto problem = own_entry_problem(st, false, owner)) return std::unexpected(refused(*problem));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<RegularFile, EntryError> open_own_file(int dir, const std::string& name, int flags, uid_t owner) {
  if (!plain_name(name)) return std::unexpected(system_error("could not be opened", EINVAL));
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_TRUNC is held back because the open would otherwise empty the file before its owner and type
  // are known.
  UniqueFd fd(::openat(dir, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(open_failure(dir, name, false, owner, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error("could not be read", errno));
  if (auto problem = own_entry_problem(st, false, owner)) return std::unexpected(refused(*problem));
  // O_NONBLOCK was needed only for the open; clearing just that bit keeps the other status flags,
  // such as O_APPEND.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(system_error("could not be opened", errno));
  if (truncate && st.st_size != 0) {
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error("could not be emptied", errno));
    // st was filled before the truncation, and the returned size comes from it.
    st.st_size = 0;
  }
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tervanholt::base

#include "upload/db_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/sqlite.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::db"); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// rename(2) that fails with EEXIST instead of replacing the target.
int move_without_replacing(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a damaged database takes with it: its files, then its damage note.
std::array<fs::path, 4> set_of(const fs::path& db) {
  const auto files = database_files(db);
  return {files[0], files[1], files[2], damage_note(db)};
}

}  // namespace

std::array<fs::path, 3> database_files(const fs::path& db) {
  return {db, with_suffix(db, "-wal"), with_suffix(db, "-shm")};
}

void make_database_private(const fs::path& db) {
  // A file made here is as SQLite makes a new one: empty.
  base::UniqueFd created(::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  for (const auto& path : database_files(db)) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
      log().warn("could not make {} private: {}", base::path_text(path), base::os_error_text(errno));
    }
  }
}

bool lacks_database_header(const fs::path& db) {
  static constexpr char MAGIC[] = "SQLite format 3";  // 16 bytes with its NUL
  base::UniqueFd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char head[sizeof MAGIC] = {};
  ssize_t got = -1;
  do {
    got = ::pread(fd.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;  // unreadable is not known to be damaged
  return got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, MAGIC, sizeof MAGIC) != 0;
}

bool is_damaged_database(const UploadError& error) {
  return error.kind == UploadError::Kind::Database && error.sqlite_code && sqlite::is_damage_code(*error.sqlite_code);
}

fs::path damage_note(const fs::path& db) { return with_suffix(db, ".damage-found"); }

bool note_damage(const fs::path& db, std::string_view why) {
  const fs::path note = damage_note(db);
  base::UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno == EEXIST;
  if (base::write_all(fd.get(), why.data(), why.size()) != 0 || fd.close() != 0) {
    ::unlink(note.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> noted_damage(const fs::path& db) {
  auto file = base::open_regular_file(damage_note(db));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[512];
  // The text names the failure; a long one is cut.
  while (text.size() < 4096) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return base::lossy_utf8(text);
}

std::expected<std::optional<fs::path>, std::string> set_aside_damaged_database(const fs::path& db, UtcTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(seconds));
  const auto from = set_of(db);
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = with_suffix(db, n == 0 ? fmt::format(".damaged-{}", stamp)
                                                  : fmt::format(".damaged-{}-{}", stamp, n));
    const auto to = set_of(aside);
    if (std::any_of(to.begin(), to.end(), exists_no_follow)) continue;
    // The -wal and -shm first: a fresh database must never meet the old
    // log. The main file last, so that the note never stays behind without
    // it. Undone in reverse when a later move fails.
    std::vector<std::size_t> moved;
    int failed = 0;
    std::size_t failed_at = 0;
    for (const std::size_t i : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{0}}) {
      if (i != 0 && !exists_no_follow(from[i])) continue;
      if (const int err = move_without_replacing(from[i], to[i]); err != 0) {
        failed = err;
        failed_at = i;
        break;
      }
      moved.push_back(i);
    }
    if (failed == 0) return aside;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)move_without_replacing(to[*it], from[*it]);
    if (failed == ENOENT && failed_at == 0) {
      // No database: nothing to set aside, and a note about one is stale.
      if (::unlink(from[3].c_str()) == 0) {
        log().info("removed {}: the database it was about is gone", base::path_text(from[3]));
      }
      return std::nullopt;
    }
    if (failed != EEXIST) {
      return std::unexpected(fmt::format("could not move {}: {}", base::path_text(from[failed_at]),
                                         base::os_error_text(failed)));
    }
  }
  return std::unexpected(fmt::format("too many damaged databases beside {}", base::path_text(db)));
}

}  // namespace tervanholt::upload

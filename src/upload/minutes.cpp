#include "upload/minutes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/blake3_hash.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/file_names.h"
#include "upload/new_files.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::library"); }

// Saves of one meeting run one at a time: the read, compare and write of one
// save must not interleave with another's, or a mix of both texts could be
// renamed into place and the next save would take it for a user's edit. A
// meeting's mutex lives while a save of that meeting holds or waits for it.
class MeetingLocks {
 public:
  class Hold {
   public:
    Hold(MeetingLocks& locks, std::string id, std::shared_ptr<std::mutex> mutex)
        : locks_(locks), id_(std::move(id)), mutex_(std::move(mutex)) {
      mutex_->lock();
    }
    ~Hold() {
      mutex_->unlock();
      locks_.release(id_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MeetingLocks& locks_;
    std::string id_;
    std::shared_ptr<std::mutex> mutex_;
  };

  static MeetingLocks& instance() {
    static auto* locks = new MeetingLocks;  // never destroyed: saves may run at exit
    return *locks;
  }

  Hold acquire(const std::string& id) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard lock(table_mutex_);
      auto& entry = table_[id];
      if (!entry.mutex) entry.mutex = std::make_shared<std::mutex>();
      ++entry.users;
      mutex = entry.mutex;
    }
    return Hold(*this, id, std::move(mutex));
  }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mutex;
    std::size_t users = 0;
  };

  void release(const std::string& id) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it != table_.end() && --it->second.users == 0) table_.erase(it);
  }

  std::mutex table_mutex_;
  std::unordered_map<std::string, Entry> table_;
};

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The BLAKE3 hash of a regular file's bytes; nothing when it cannot be read.
std::optional<std::string> hash_of_file(const fs::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return std::nullopt;
  base::Blake3Hasher hasher;
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finalize();
  return base::hex_lower(digest);
}

// Today in the local time zone, "%Y-%m-%d".
std::string local_date(const base::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.utc_now());
  ::tzset();  // a time zone changed since the start applies
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "unknown-date";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

// A hidden temporary file beside the remembered one, under a name nobody
// else holds: ".{name}.{random}.tmp", created exclusively, so a file left by
// a crash never blocks a later save and two saves never share one.
struct TempFile {
  base::UniqueFd fd;
  fs::path path;
};

// File names hold at most 255 bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;

std::expected<TempFile, int> create_temp(const fs::path& folder, std::string_view name) {
  constexpr std::string_view suffix_form = ".0123456789abcdef.tmp";
  const std::size_t room = NAME_MAX_BYTES - 1 - suffix_form.size();
  const std::string_view kept = name.substr(0, std::min(name.size(), room));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(errno);
    fs::path path = folder / fmt::format(".{}.{:016x}.tmp", kept, random);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             static_cast<mode_t>(PRIVATE_FILE_MODE)));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::string could_not_save(int err) { return fmt::format("Could not save the minutes: {}", base::os_error_text(err)); }

// A synced temporary file beside `target` holding the contents: its path, or
// the errno of the failed step (nothing left behind).
std::expected<fs::path, int> write_temp(const fs::path& folder, const fs::path& target,
                                        std::span<const std::uint8_t> contents) {
  const auto name = file_name_of(target.native());
  auto temp = create_temp(folder, name.value_or(std::string_view{}));
  if (!temp) return std::unexpected(temp.error());
  int err = base::write_all(temp->fd.get(), contents.data(), contents.size());
  if (err == 0) err = sync_fd(temp->fd.get());
  if (err == 0) err = temp->fd.close();
  if (err != 0) {
    ::unlink(temp->path.c_str());
    return std::unexpected(err);
  }
  return std::move(temp->path);
}

// Moves the temporary file over `target`; 0, or the errno of the rename (the
// temporary file gone, the target untouched).
int move_into_place(const fs::path& folder, const fs::path& temp, const fs::path& target,
                    detail::RenameCall rename_call) {
  if (rename_call(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  // The rename is durable once the folder is synced. The file is already in
  // place, so a failure here is only logged.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (const int sync_err = dir ? sync_fd(dir.get()) : errno; sync_err != 0) {
    log().warn("could not sync the recordings folder after saving minutes: {}", base::os_error_text(sync_err));
  }
  return 0;
}

bool same_folder(const fs::path& a, const fs::path& b) { return a.native() == b.native() || a == b; }

}  // namespace

std::string minutes_stem(std::initializer_list<std::string_view> stems) {
  return clean_stem(stems, FALLBACK_FILE_NAME);
}

std::string minutes_hash(std::span<const std::uint8_t> bytes) { return base::hex_lower(base::blake3_hash(bytes)); }

namespace detail {

std::expected<fs::path, std::string> write_vault_note(UploadDb& db, const fs::path& folder,
                                                      const std::string& meeting_id, std::string_view stem,
                                                      std::span<const std::uint8_t> contents, RenameCall rename_call) {
  const std::string hash = minutes_hash(contents);
  const auto hold = MeetingLocks::instance().acquire(meeting_id);

  auto row = db.get_vault_note(meeting_id);
  if (!row) return std::unexpected(row.error().message());

  // A stem with nothing visible in it must not leave a file named "md".
  const std::string clean = minutes_stem({stem});
  std::string name = name_of_kind({clean}, FALLBACK_FILE_NAME, "md");
  if (*row) {
    const auto& [stored_path, stored_hash] = **row;
    const fs::path remembered(stored_path);
    if (same_folder(remembered.parent_path(), folder)) {
      if (auto current = hash_of_file(remembered)) {
        if (*current == stored_hash) {
          auto temp = write_temp(folder, remembered, contents);
          if (!temp) return std::unexpected(could_not_save(temp.error()));
          // The row first: when it cannot be written, the file stays as its
          // row describes it, and the next save still replaces it.
          if (auto stored = db.set_vault_note(meeting_id, stored_path, hash); !stored) {
            ::unlink(temp->c_str());
            return std::unexpected(stored.error().message());
          }
          if (const int err = move_into_place(folder, *temp, remembered, rename_call); err != 0) {
            (void)db.set_vault_note(meeting_id, stored_path, stored_hash);
            return std::unexpected(could_not_save(err));
          }
          return remembered;
        }
        name = name_of_kind({fmt::format("{} (updated {})", clean, local_date(*db.clock()))}, FALLBACK_FILE_NAME, "md");
      }
    }
  }

  auto written = write_new_file(folder, name, contents, PRIVATE_FILE_MODE);
  if (!written) return std::unexpected(written.error().message());
  if (auto stored = db.set_vault_note(meeting_id, base::path_text(*written), hash); !stored) {
    // A file without its row would be taken for the user's own at the next
    // save, and every retry would leave one more.
    ::unlink(written->c_str());
    return std::unexpected(stored.error().message());
  }
  return std::move(*written);
}

}  // namespace detail

std::expected<fs::path, std::string> write_vault_note(UploadDb& db, const fs::path& folder,
                                                      const std::string& meeting_id, std::string_view stem,
                                                      std::span<const std::uint8_t> contents) {
  return detail::write_vault_note(db, folder, meeting_id, stem, contents, ::rename);
}

std::expected<fs::path, std::string> write_vault_note(UploadDb& db, const fs::path& folder,
                                                      const std::string& meeting_id, std::string_view stem,
                                                      std::string_view contents) {
  return write_vault_note(db, folder, meeting_id, stem,
                          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                                        contents.size()));
}

}  // namespace tervanholt::upload

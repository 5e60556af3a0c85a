#include "upload/new_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/os_error.h"
#include "upload/file_names.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

constexpr std::size_t COPY_PIECE = 8192;

// Only a single ordinary component names an entry directly inside the folder.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Removes a file this module created and could not finish; a failure to
// remove it changes nothing about the error the caller reports.
void discard(NewFile& file) {
  ::unlink(file.path.c_str());
  file.fd.close();
}

// Copies everything from `from` to `to`; 0 or the errno of the failed call.
int copy_stream(int from, int to) {
  char buf[COPY_PIECE];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = base::write_all(to, buf, static_cast<std::size_t>(n))) return err;
  }
}

}  // namespace

std::expected<NewFile, LibraryError> unique_path(const fs::path& folder, std::string_view name, unsigned mode) {
  auto candidates = name_candidates(name);
  while (auto candidate = candidates.next()) {
    if (!is_plain_component(*candidate)) return std::unexpected(LibraryError::about(Kind::WriteOutside, folder));
    fs::path path = folder / *candidate;
    // A NUL would end the name early and create some other file.
    if (candidate->find('\0') != std::string::npos) {
      return std::unexpected(LibraryError::about(Kind::CreateFailed, path, base::os_error_text(EINVAL)));
    }
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd) return NewFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) {
      return std::unexpected(LibraryError::about(Kind::CreateFailed, path, base::os_error_text(errno)));
    }
  }
  return std::unexpected(LibraryError::named(Kind::TooManyFiles, std::string(name), base::path_text(folder)));
}

std::expected<fs::path, LibraryError> write_new_file(const fs::path& folder, std::string_view name,
                                                     std::span<const std::uint8_t> contents, unsigned mode) {
  auto file = unique_path(folder, name, mode);
  if (!file) return std::unexpected(file.error());
  int err = base::write_all(file->fd.get(), contents.data(), contents.size());
  if (err == 0) err = sync_file(file->fd.get());
  if (err != 0) {
    discard(*file);
    return std::unexpected(LibraryError::about(Kind::WriteFailed, file->path, base::os_error_text(err)));
  }
  // The bytes are on stable storage; a late close error does not undo that.
  file->fd.close();
  return std::move(file->path);
}

std::expected<fs::path, LibraryError> copy_into_new_file(const fs::path& source, const fs::path& folder,
                                                         std::string_view name) {
  auto input = base::open_regular_file(source);
  if (!input) return std::unexpected(LibraryError::of(Kind::ReadSource, input.error()));
  auto file = unique_path(folder, name);
  if (!file) return std::unexpected(file.error());
  int err = copy_stream(input->fd.get(), file->fd.get());
  if (err == 0) err = sync_file(file->fd.get());
  if (err != 0) {
    discard(*file);
    return std::unexpected(LibraryError::of(Kind::CopyFailed, base::os_error_text(err)));
  }
  file->fd.close();
  return std::move(file->path);
}

}  // namespace tervanholt::upload

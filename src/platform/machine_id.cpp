/*
 * Walks the candidate files in order and returns the first usable id as trimmed text. A file that
 * is missing, blank or marked uninitialized passes the search on, while one that exists but cannot
 * be opened, read or decoded ends it with an error, without a look at the next. MissingIdentifier
 * therefore means that every candidate was passed over. The id's length and digits are not
 * checked.
 */
#include "platform/machine_id.h"

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::platform {

namespace {

// A machine id is 32 hexadecimal digits and a newline; anything much larger
// is not one.
constexpr std::size_t MAX_ID_BYTES = 4096;

std::string trimmed(const std::string& text) {
  constexpr const char* BLANKS = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Text counts as valid when the lossy conversion gives it back unchanged.
bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

}  // namespace

std::string MachineIdError::message() const {
  switch (kind) {
    case Kind::MissingIdentifier: return fmt::format("MissingIdentifier: {}", detail);
    case Kind::Io: return fmt::format("Io: {}", detail);
    case Kind::Utf8: return fmt::format("Utf8: {}", detail);
  }
  return detail;
}

std::vector<std::filesystem::path> machine_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::expected<std::string, MachineIdError> read_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // Only a missing file is skipped here; any other status error falls through to the open.
    if (ec == std::errc::no_such_file_or_directory) continue;
    auto file = base::open_regular_file(path);
    if (!file) {
      return std::unexpected(MachineIdError{MachineIdError::Kind::Io, fmt::format("{}: {}", base::path_text(path), file.error())});
    }
    // One byte more than the limit: a count of 4097 shows that the file is too large without
    // reading the rest of it.
    std::string text(MAX_ID_BYTES + 1, '\0');
    const ssize_t n = base::read_full(file->fd.get(), text.data(), text.size());
    if (n < 0) {
      return std::unexpected(MachineIdError{MachineIdError::Kind::Io,
                                            fmt::format("{}: {}", base::path_text(path), base::os_error_text(static_cast<int>(-n)))});
    }
    if (static_cast<std::size_t>(n) > MAX_ID_BYTES) {
      return std::unexpected(MachineIdError{MachineIdError::Kind::Io,
                                            fmt::format("{}: larger than a machine id", base::path_text(path))});
    }
    text.resize(static_cast<std::size_t>(n));
    if (!valid_utf8(text)) return std::unexpected(MachineIdError{MachineIdError::Kind::Utf8, "Could not convert to utf8 string"});
    text = trimmed(text);
    if (text.empty() || text == "uninitialized") continue;
    return text;
  }
  std::string names;
  for (const auto& path : files) names += (names.empty() ? "" : " or ") + base::path_text(path);
  return std::unexpected(MachineIdError{MachineIdError::Kind::MissingIdentifier, fmt::format("Could not find a machine id in {}", names)});
}

}  // namespace tervanholt::platform

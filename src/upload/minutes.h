#pragma once
// Minutes files: the markdown the front end makes of a meeting, written into
// the recordings folder beside its recording. A file the program wrote is
// replaced in place while it still holds exactly those bytes; once the user
// has edited it, it is left alone and a dated file is written beside it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "upload/db.h"

namespace tervanholt::upload {

// Writes the minutes of a meeting and remembers the file and the BLAKE3 hash
// of its bytes in the meeting's vault_notes row; the path written, or the
// error text for the front end. `folder` is the canonical recordings folder
// and `stem` the name the file takes before ".md" (as minutes_stem cleans it).
// Saves of one meeting run one at a time within the process. A replacement
// goes through a hidden, exclusively created file in the folder that is synced
// before it is renamed over the old file, and the folder is synced after; no
// temporary file stays behind. When the row cannot be written nothing changes
// on disk: no new file stays, and a remembered file is not replaced. Minutes
// files are readable by the user alone (0600). The date of an "(updated …)"
// name is today in the local time zone, by the database's clock.
std::expected<std::filesystem::path, std::string> write_vault_note(UploadDb& db, const std::filesystem::path& folder,
                                                                  const std::string& meeting_id,
                                                                  std::string_view stem,
                                                                  std::span<const std::uint8_t> contents);
std::expected<std::filesystem::path, std::string> write_vault_note(UploadDb& db, const std::filesystem::path& folder,
                                                                  const std::string& meeting_id,
                                                                  std::string_view stem, std::string_view contents);

// The stem a minutes file is named by: the first of `stems` with something
// left once cleaned as a file name, cleaned; "tervanholt-export" when none has.
std::string minutes_stem(std::initializer_list<std::string_view> stems);

// The BLAKE3 hash of the bytes as 64 lower-case hexadecimal digits.
std::string minutes_hash(std::span<const std::uint8_t> bytes);

namespace detail {
// The same with the rename call given (rename(2) in the program), so a test
// can make the replacement fail.
using RenameCall = int (*)(const char* from, const char* to);
std::expected<std::filesystem::path, std::string> write_vault_note(UploadDb& db, const std::filesystem::path& folder,
                                                                  const std::string& meeting_id,
                                                                  std::string_view stem,
                                                                  std::span<const std::uint8_t> contents,
                                                                  RenameCall rename_call);
}  // namespace detail

}  // namespace tervanholt::upload

/*
 * Turns an error value into one line of text and builds errors whose subject is a path. The kind
 * picks the sentence and decides which of subject and detail appear in it, so whoever creates an
 * error must fill the fields that its kind prints.
 */
#include "upload/library_error.h"

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::upload {

LibraryError LibraryError::about(Kind kind, const std::filesystem::path& subject, std::string detail) {
  return {kind, base::path_text(subject), std::move(detail)};
}

std::string LibraryError::message() const {
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added without its text.
  switch (kind) {
    case Kind::NoSaveFolder: return fmt::format("Could not locate a folder to save into: {}", detail);
    case Kind::OpenFolder: return fmt::format("Could not open {}: {}", subject, detail);
    case Kind::WriteOutside: return fmt::format("Refusing to write outside {}", subject);
    case Kind::CreateFailed: return fmt::format("Could not create {}: {}", subject, detail);
    // Here detail is the folder, not a system error: subject "a.md" with detail "/home/u" gives
    // "Too many files named a.md in /home/u".
    case Kind::TooManyFiles: return fmt::format("Too many files named {} in {}", subject, detail);
    case Kind::WriteFailed: return fmt::format("Could not write {}: {}", subject, detail);
    case Kind::ReadSource: return fmt::format("Could not read the recording: {}", detail);
    case Kind::CopyFailed: return fmt::format("Could not copy the recording: {}", detail);
    case Kind::RecordingsFolder: return fmt::format("Could not open the recordings folder: {}", detail);
    case Kind::NotOnComputer: return "This meeting's recording isn't on this computer.";
    case Kind::NoLongerOnComputer: return "This meeting's recording is no longer on this computer.";
    case Kind::DiscardFailed: return fmt::format("Could not discard the recording: {}", detail);
    case Kind::NotUnsaved: return "Only an unsaved recording can be discarded";
    case Kind::Kept: return "This recording belongs to a meeting and is kept";
    case Kind::NoFolder: return fmt::format("{} has no folder", subject);
    case Kind::RenameOutside: return fmt::format("Refusing to rename outside {}", subject);
    case Kind::RenameFailed: return fmt::format("Could not rename {}: {}", subject, detail);
    case Kind::TooManyRecordings: return fmt::format("Too many recordings named {}", subject);
    case Kind::NotARecording: return fmt::format("Refusing to rename {}: not a recording file", subject);
    // These two carry a complete sentence in detail already, so nothing is put before it.
    case Kind::Refused:
    case Kind::Database: return detail;
  }
  // Reached only if kind holds a value outside the enumerators.
  return detail;
}

}  // namespace tervanholt::upload

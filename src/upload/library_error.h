#pragma once
// LibraryError: every failure of the local library's file rules (new files,
// the Downloads folder, the recordings folder, lookups, discarding and
// renaming). message() is the text the front end receives.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tervanholt::upload {

struct LibraryError {
  enum class Kind : std::uint8_t {
    NoSaveFolder,        // detail: the path resolver's text
    OpenFolder,          // subject: the folder; detail: the system's text
    WriteOutside,        // subject: the folder
    CreateFailed,        // subject: the new path; detail: the system's text
    TooManyFiles,        // subject: the name; detail: the folder
    WriteFailed,         // subject: the new path; detail: the system's text
    ReadSource,          // detail: the system's text
    CopyFailed,          // detail: the system's text
    RecordingsFolder,    // detail: the system's text
    NotOnComputer,       // nothing
    NoLongerOnComputer,  // nothing
    DiscardFailed,       // detail: the system's text
    NotUnsaved,          // nothing
    Kept,                // nothing
    NoFolder,            // subject: the path
    RenameOutside,       // subject: the folder
    RenameFailed,        // subject: the old path; detail: the system's text
    TooManyRecordings,   // subject: the name
    NotARecording,       // subject: the path
    Refused,             // detail: a path guard's whole text
    Database,            // detail: the database error's whole text
  };

  Kind kind;
  std::string subject;
  std::string detail;

  static LibraryError of(Kind kind, std::string detail = {}) { return {kind, {}, std::move(detail)}; }
  static LibraryError about(Kind kind, const std::filesystem::path& subject, std::string detail = {});
  static LibraryError named(Kind kind, std::string subject, std::string detail = {}) {
    return {kind, std::move(subject), std::move(detail)};
  }

  // The user-facing text, e.g. "Could not write /home/u/Downloads/a.md: No
  // space left on device (os error 28)".
  std::string message() const;

  bool operator==(const LibraryError&) const = default;
};

}  // namespace tervanholt::upload

#pragma once
// The machine id that systemd (or D-Bus) keeps for this computer, read
// straight from its file: no tool is run and nothing is looked up on PATH.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tervanholt::platform {

struct MachineIdError {
  enum class Kind {
    MissingIdentifier,  // no file holds an id
    Io,                 // a file exists but cannot be read
    Utf8,               // the id is not text
  };
  Kind kind;
  std::string detail;
  // The kind and the detail joined by a colon and a blank.
  std::string message() const;
};

// /etc/machine-id, then /var/lib/dbus/machine-id.
std::vector<std::filesystem::path> machine_id_files();

// The id in the first of `files` that holds one, surrounding white space
// removed. A missing or empty file, or one that says "uninitialized" (a first
// boot not finished), is passed over for the next.
std::expected<std::string, MachineIdError> read_machine_id(const std::vector<std::filesystem::path>& files);

}  // namespace tervanholt::platform

#pragma once
// The database's files on disk: the main file and the "-wal" and "-shm"
// files SQLite keeps beside it in write-ahead-log mode. They hold the users'
// queue and library, so they are readable by the user alone; a damaged set
// is moved aside whole, never deleted.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "upload/error.h"
#include "upload/time_text.h"

namespace tervanholt::upload {

// The main file, then its "-wal" and "-shm" files.
std::array<std::filesystem::path, 3> database_files(const std::filesystem::path& db);

// Creates a missing main file with mode 0600, and takes the group and other
// bits off an existing one of the user's and off its -wal and -shm (SQLite
// gives those the main file's bits when it creates them). Failures are only
// logged: opening the database reports what matters.
void make_database_private(const std::filesystem::path& db);

// Whether the main file is there, not empty, and does not begin as an
// SQLite database does (random bytes, another kind of file). Checked before
// SQLite opens it: SQLite would refuse it, and may clear the -wal and -shm
// beside it on the way.
bool lacks_database_header(const std::filesystem::path& db);

// Whether a failed open means the file itself is damaged (not a database,
// or a malformed one), as opposed to one that cannot be reached or written.
bool is_damaged_database(const UploadError& error);

// The note that damage showed while the database was in use:
// "{name}.damage-found" beside the main file, holding the failure's text.
// SQLite finds damage only in the pages a statement reads, so the file is
// set aside at the next start, before it is used again.
std::filesystem::path damage_note(const std::filesystem::path& db);
// Leaves the note (private to the user), keeping one already there; false
// when it cannot be written.
bool note_damage(const std::filesystem::path& db, std::string_view why);
// The note's text, when there is a note.
std::optional<std::string> noted_damage(const std::filesystem::path& db);

// Moves the main file to "{name}.damaged-{UTC time}" (as 20250314T101500Z)
// and its -wal, -shm and damage note to that name followed by "-wal", "-shm"
// and ".damage-found", so the set still opens together and keeps why it
// was set aside; nothing is ever replaced (a taken name gets a counter).
// Either every existing file moves or none does. The main file's new path,
// or the error text. Without a main file there is nothing to set aside:
// nothing moves, a damage note (which cannot outlive its database) is
// removed, and the answer is empty.
std::expected<std::optional<std::filesystem::path>, std::string> set_aside_damaged_database(
    const std::filesystem::path& db, UtcTime now);

}  // namespace tervanholt::upload

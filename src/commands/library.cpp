/*
 * Serves the local recordings, which live as files in a folder and as rows in the upload queue's
 * database. Handlers given a Queue reach the rows through queue->db(), leave the file work to the
 * upload functions, and stop at the first failing step with its error text. Where a command
 * touches both sides the order matters: registration renames the file first, stores the new path,
 * and tries to take the rename back if the row cannot be stored. Nothing is remembered here
 * between calls.
 */
#include "commands/library.h"

#include <filesystem>
#include <system_error>

#include "audio/path_guards.h"
#include "base/json.h"
#include "base/log.h"
#include "shell/app_handle.h"
#include "upload/downloads_dir.h"
#include "upload/file_names.h"
#include "upload/library.h"
#include "upload/minutes.h"
#include "upload/new_files.h"
#include "upload/queue.h"

namespace tervanholt::commands::library {

namespace fs = std::filesystem;
using upload::LibraryError;

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::library"); }

// Carries a library error to the caller as text. Errors of direct database calls have another type
// and are converted where they occur.
std::unexpected<std::string> fail(const LibraryError& error) { return std::unexpected(error.message()); }

// The application's opener; one that refuses everything when the shell has none.
std::shared_ptr<platform::Opener> opener_of(const App& app) {
  auto opener = app->opener();
  return opener ? opener : platform::unavailable_opener();
}

}  // namespace

Result get_local_retention(Queue queue) {
  const auto retention = upload::stored_local_retention(*queue->db());
  if (!retention) return std::unexpected(retention.error().message());
  return Json(std::string(upload::json_word(*retention)));
}

// The setting is stored before the sweep, which is given only the database and so has to find the
// new value there. If the sweep then fails, the command reports an error although the new setting
// stays stored.
Result set_local_retention(Queue queue, upload::LocalRetention retention) {
  auto& db = *queue->db();
  if (auto stored = db.set_setting(std::string(upload::LOCAL_RETENTION_KEY),
                                   std::string(upload::settings_word(retention)));
      !stored) {
    return std::unexpected(stored.error().message());
  }
  // The answer tells what was swept: a sweep that could not read the
  // database swept nothing, which is no report of zeros.
  const auto swept = upload::try_sweep_local_recordings(db);
  if (!swept) return std::unexpected(swept.error().message());
  return to_json(*swept);
}

Result get_recordings_folder() {
  auto folder = upload::recordings_folder();
  if (!folder) return fail(folder.error());
  return to_json(upload::summarise(*folder));
}

Result reveal_recordings_folder(App app) {
  auto folder = upload::recordings_folder();
  if (!folder) return fail(folder.error());
  // An opener's failure is recast as a RecordingsFolder error, so the caller gets the same kind of
  // message as when the folder itself cannot be had.
  if (auto opened = opener_of(app)->open_path(*folder); !opened) {
    return fail(LibraryError::of(LibraryError::Kind::RecordingsFolder, opened.error().message()));
  }
  return Json(nullptr);
}

// Null when the meeting has no recording here; a database that cannot say
// is an error, not "none".
Result get_meeting_local_recording(Queue queue, std::string meeting_id) {
  auto path = upload::mapped_recording(*queue->db(), meeting_id);
  // Must come before the next test, which turns the remaining error kinds into null; in the other
  // order a database failure would read as "no recording".
  if (!path && path.error().kind == LibraryError::Kind::Database) return fail(path.error());
  if (!path) return Json(nullptr);
  std::error_code ec;
  // The file may vanish after the lookup. This overload then sets ec instead of throwing and
  // returns the largest uintmax_t, which is replaced by 0 below; a size of 0 can therefore also
  // mean "unknown".
  const std::uintmax_t size = fs::file_size(*path, ec);
  return to_json(upload::LocalRecordingInfo{base::path_text(*path), ec ? 0 : static_cast<std::uint64_t>(size)});
}

Result mark_local_recording_processed(Queue queue, std::string meeting_id) {
  auto& db = *queue->db();
  // Marking comes first so that the sweep sees this recording as processed. The sweep's outcome is
  // dropped: the mark is already stored, and the command succeeds even if nothing could be swept.
  if (auto marked = db.mark_recording_processed(meeting_id); !marked) {
    return std::unexpected(marked.error().message());
  }
  (void)upload::sweep_local_recordings(db);
  return Json(nullptr);
}

Result reveal_meeting_recording(App app, Queue queue, std::string meeting_id) {
  auto path = upload::mapped_recording(*queue->db(), meeting_id);
  // Here a meeting without a recording is an error, unlike in get_meeting_local_recording, because
  // there is nothing to show.
  if (!path) return fail(path.error());
  if (auto shown = opener_of(app)->reveal(*path); !shown) {
    return std::unexpected("Could not show the recording: " + shown.error().message());
  }
  return Json(nullptr);
}

Result copy_meeting_recording_to_downloads(App app, Queue queue, std::string meeting_id) {
  auto path = upload::mapped_recording(*queue->db(), meeting_id);
  if (!path) return fail(path.error());
  const auto last = upload::file_name_of(path->native());
  // A recording stored as talk.ogg keeps that name for its copy; the fixed name serves a path that
  // yields no file name.
  const std::string name = last ? base::path_text(fs::path(std::string(*last))) : std::string("recording.ogg");
  auto downloads = upload::downloads_dir(*app);
  if (!downloads) return fail(downloads.error());
  auto copy = upload::copy_into_new_file(*path, *downloads, upload::sanitize_file_name(name));
  if (!copy) return fail(copy.error());
  // Answers the path reported by the copy, since sanitising may have changed the name.
  return Json(base::path_text(*copy));
}

Result discard_recording_file(Queue queue, std::string file_path) {
  auto folder = upload::recordings_folder();
  if (!folder) return fail(folder.error());
  if (auto discarded = upload::discard_in(*queue->db(), *folder, file_path); !discarded) {
    return fail(discarded.error());
  }
  return Json(nullptr);
}

// Adds a recording whose upload was skipped to the library. The answer is the file's final path,
// which the caller must use from then on, because the rename below can make file_path stale.
Result register_local_recording(Queue queue, std::string meeting_id, std::string user_id, std::string file_path,
                                std::optional<std::string> display_name) {
  // Only a recording file inside the folder: never the folder itself, a
  // chunk or a session file, which a rename or a later sweep would harm.
  auto canonical = audio::ensure_recording_file_in_recordings_dir(file_path);
  if (!canonical) return std::unexpected(canonical.error());

  fs::path path = *canonical;
  // A name of white space alone, such as three spaces, counts as no name and leaves the file as it
  // is.
  if (display_name && !upload::trim_white_space(*display_name).empty()) {
    // A failed rename does not end the registration: path still holds the canonical path, and the
    // row is stored under the old name.
    if (auto renamed = upload::rename_to_display_name(*canonical, *display_name)) {
      path = std::move(*renamed);
    } else {
      log().warn("keeping the original recording name: {}", renamed.error().message());
    }
  }

  auto& db = *queue->db();
  upload::LocalRecording row;
  row.meeting_id = meeting_id;
  row.user_id = user_id;
  row.file_path = base::path_text(path);
  row.created_at = db.clock()->utc_now();
  row.upload_skipped = true;
  // The row holds the path after the rename, so it cannot be stored earlier. On failure the old
  // name is put back as far as possible; the result of that is ignored so that the caller sees the
  // database error that caused it.
  if (auto stored = db.insert_skipped_recording(row); !stored) {
    (void)upload::restore_recording_name(path, *canonical);
    return std::unexpected(stored.error().message());
  }
  return Json(base::path_text(path));
}

Result save_meeting_markdown(Queue queue, std::string meeting_id, std::string suggested_stem, std::string contents) {
  auto folder = upload::recordings_folder();
  if (!folder) return fail(folder.error());

  auto& db = *queue->db();
  auto row = db.get_local_recording(meeting_id);
  if (!row) return std::unexpected(row.error().message());
  // Stays empty when the meeting has no row or its path yields no stem; a row for talk.ogg gives
  // "talk". A database error has already ended the command, so it is not mistaken for a missing
  // row.
  std::string recorded;
  if (*row) {
    if (auto stem = upload::file_stem((*row)->file_path)) recorded = base::path_text(fs::path(std::string(*stem)));
  }
  const std::string stem = upload::minutes_stem({recorded, suggested_stem});

  auto written = upload::write_vault_note(db, *folder, meeting_id, stem, contents);
  // This error is already a text, so it is moved on without message().
  if (!written) return std::unexpected(std::move(written.error()));
  return Json(base::path_text(*written));
}

}  // namespace tervanholt::commands::library

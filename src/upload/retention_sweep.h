#pragma once
// The retention policy and the sweep that deletes local recordings that are
// no longer needed: uploaded (or registered as local-only) and processed,
// at the next sweep or once their row is 30 days old, as the policy says.
#include <expected>

#include "upload/db.h"
#include "upload/library_types.h"
#include "upload/local_retention.h"

namespace tervanholt::upload {

// The stored policy; KeepUntilDeleted when the setting is missing or
// unknown, the database failure when it cannot be read.
std::expected<LocalRetention, UploadError> stored_local_retention(UploadDb& db);

// Deletes the recordings the policy no longer keeps and marks their rows
// deleted; never fails (problems are logged and counted). Only a regular
// file inside the recordings folder with a recording extension is removed,
// by unlink, never through a symbolic link; a row whose file no longer
// exists counts as already gone, while a file that cannot be examined
// counts as failed and keeps its row. Time is the database's clock.
SweepReport sweep_local_recordings(UploadDb& db);
// The same, except that a policy or rows that cannot be read, or a recordings
// folder a sweep needs that cannot be made, fail it (nothing was swept), where
// sweep_local_recordings logs them and reports nothing.
std::expected<SweepReport, UploadError> try_sweep_local_recordings(UploadDb& db);

}  // namespace tervanholt::upload

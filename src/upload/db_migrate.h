#pragma once
// The schema's migration steps (internal to UploadDb).
#include <cstdint>

#include "upload/sqlite.h"

namespace tervanholt::upload {

// Brings a file at `version` to UploadDb::SCHEMA_VERSION. Each step commits
// with its version number, so a failure leaves the file at the last step that
// completed. A version above the schema is left as it is.
sqlite::Result migrate(sqlite::Connection& connection, std::int64_t version);

}  // namespace tervanholt::upload

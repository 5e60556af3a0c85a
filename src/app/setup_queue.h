#pragma once
// The upload queue's part of the start-up step.
#include <memory>

#include "base/clock.h"
#include "shell/app_handle.h"
#include "upload/supabase_config.h"

namespace tervanholt::upload {
class QueueManager;
}

namespace tervanholt::app {

// The database file in the application data directory.
inline constexpr const char* UPLOAD_DB_FILE = "upload_queue.db";

// On the main thread, once: makes the application data directory the
// user's alone (0700), opens the database there, creates the queue manager
// (its events go to the application's windows), starts its processor, runs
// the retention sweep and the orphan sweep, and registers the manager as the
// application's managed state. A damaged database file is set aside with its
// -wal and -shm, logged and reported, and a new one is opened in its place.
// A database that cannot be opened is logged and reported; then nothing is
// registered and null is returned. The backend's origin honours
// TERVANHOLT_BACKEND_ORIGIN (loopback origins only).
std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app);

// The same with the backend and the clock given.
std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app,
                                                         upload::SupabaseConfig backend,
                                                         std::shared_ptr<base::Clock> clock);

}  // namespace tervanholt::app

#include "app/setup_queue.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_dir.h"
#include "upload/db.h"
#include "upload/db_files.h"
#include "upload/orphan_sweep.h"
#include "upload/queue.h"
#include "upload/retention_sweep.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

// Opens the database. A damaged file would leave the queue and the library
// unusable for good: it is kept for inspection, with its -wal and -shm, and a
// new database begins; that is logged and reported once.
upload::UploadDb::Result<std::shared_ptr<upload::UploadDb>> open_or_begin_anew(
    const std::filesystem::path& path, const std::shared_ptr<base::Clock>& clock) {
  auto set_aside = [&](const std::string& why) {
    auto aside = upload::set_aside_damaged_database(path, clock->utc_now());
    if (!aside) {
      log().error("could not set the damaged upload database aside: {}", aside.error());
      return false;
    }
    const auto text = fmt::format("The upload database was damaged ({}); it was set aside as {} and a new one begun",
                                  why, base::path_text(*aside));
    log().error("{}", text);
    base::error_reporter().capture_message(text, base::ReportLevel::Error);
    return true;
  };
  // Before SQLite touches it: its attempt could clear the -wal and -shm.
  if (upload::lacks_database_header(path)) (void)set_aside("not a database");
  auto db = upload::UploadDb::open(path, clock);
  if (!db && upload::is_damaged_database(db.error()) && set_aside(db.error().message())) {
    db = upload::UploadDb::open(path, clock);
  }
  return db;
}

}  // namespace

std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app) {
  auto backend = upload::SupabaseConfig::with_origin_override(std::getenv(upload::BACKEND_ORIGIN_VARIABLE));
  return setup_upload_queue(app, std::move(backend), base::system_clock());
}

std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app,
                                                         upload::SupabaseConfig backend,
                                                         std::shared_ptr<base::Clock> clock) {
  const auto& data_dir = app->paths().app_data_dir;
  if (auto made = base::ensure_private_dir(data_dir); !made) {
    log().warn("could not make the application data folder private: {}", made.error());
  }
  auto db = open_or_begin_anew(data_dir / UPLOAD_DB_FILE, clock);
  if (!db) {
    const auto text = fmt::format("Failed to initialize upload queue: {}", db.error().message());
    log().error("{}", text);
    base::error_reporter().capture_message(text, base::ReportLevel::Error);
    return nullptr;
  }
  // Weak: the application's state holds the manager, which must not hold
  // the application in turn.
  std::weak_ptr<shell::AppHandle> weak_app = app;
  auto events = [weak_app](std::string_view event, base::Json payload) {
    if (auto a = weak_app.lock()) a->emit(event, std::move(payload));
  };
  auto queue = upload::QueueManager::create(*db, std::move(events), std::move(backend));
  queue->start_processing();
  (void)upload::sweep_local_recordings(**db);
  (void)upload::orphan_sweep(**db);
  app->state().manage(queue);
  log().info("Upload queue initialized");
  return queue;
}

}  // namespace tervanholt::app

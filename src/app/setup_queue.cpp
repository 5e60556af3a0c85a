#include "app/setup_queue.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/log.h"
#include "upload/db.h"
#include "upload/orphan_sweep.h"
#include "upload/queue.h"
#include "upload/retention_sweep.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

}  // namespace

std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app) {
  auto backend = upload::SupabaseConfig::with_origin_override(std::getenv(upload::BACKEND_ORIGIN_VARIABLE));
  return setup_upload_queue(app, std::move(backend), base::system_clock());
}

std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app,
                                                         upload::SupabaseConfig backend,
                                                         std::shared_ptr<base::Clock> clock) {
  const auto db = upload::UploadDb::open(app->paths().app_data_dir / UPLOAD_DB_FILE, std::move(clock));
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

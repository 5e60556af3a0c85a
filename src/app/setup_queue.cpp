#include "app/setup_queue.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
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
// unusable for good: it is kept for inspection, with its -wal, -shm and
// damage note, and a new database begins; that is logged and reported once.
upload::UploadDb::Result<std::shared_ptr<upload::UploadDb>> open_or_begin_anew(
    const std::filesystem::path& path, const std::shared_ptr<base::Clock>& clock) {
  // Whether the path is free for a new database.
  auto set_aside = [&](const std::string& why) {
    auto aside = upload::set_aside_damaged_database(path, clock->utc_now());
    if (!aside) {
      log().error("could not set the damaged upload database aside: {}", aside.error());
      return false;
    }
    if (!*aside) return true;  // no database was there
    const auto text = fmt::format("The upload database was damaged ({}); it was set aside as {} and a new one begun",
                                  why, base::path_text(**aside));
    log().error("{}", text);
    base::error_reporter().capture_message(text, base::ReportLevel::Error);
    return true;
  };
  // Damage an earlier session met while it used the file.
  if (const auto noted = upload::noted_damage(path)) (void)set_aside(*noted);
  // Before SQLite touches it: its attempt could clear the -wal and -shm.
  if (upload::lacks_database_header(path)) (void)set_aside("not a database");
  auto db = upload::UploadDb::open(path, clock);
  if (!db && upload::is_damaged_database(db.error()) && set_aside(db.error().message())) {
    db = upload::UploadDb::open(path, clock);
  }
  return db;
}

// The queue on an open database: the manager, its processor, the two sweeps,
// then the registration that lets commands reach it.
std::shared_ptr<upload::QueueManager> start_queue(const std::shared_ptr<shell::AppHandle>& app,
                                                  const std::shared_ptr<upload::UploadDb>& db,
                                                  upload::SupabaseConfig backend) {
  // Weak: the application's state holds the manager, which must not hold
  // the application in turn.
  std::weak_ptr<shell::AppHandle> weak_app = app;
  auto events = [weak_app](std::string_view event, base::Json payload) {
    if (auto a = weak_app.lock()) a->emit(event, std::move(payload));
  };
  auto queue = upload::QueueManager::create(db, std::move(events), std::move(backend));
  queue->start_processing();
  (void)upload::sweep_local_recordings(*db);
  (void)upload::orphan_sweep(*db);
  app->state().manage(queue);
  log().info("Upload queue initialized");
  return queue;
}

}  // namespace

struct QueueOpening::Attempts {
  mutable std::mutex mutex;
  std::string why;  // the last try's failure
  // Held while an opened queue is started and registered, so that stop()
  // leaves it either registered or never to be.
  std::mutex starting;

  void failed(std::string text) {
    std::lock_guard lock(mutex);
    if (text != why) log().warn("The upload queue is still not open: {}", text);
    why = std::move(text);
  }
};

QueueOpening::QueueOpening(std::shared_ptr<Attempts> attempts, std::jthread thread)
    : attempts_(std::move(attempts)), thread_(std::move(thread)) {}

QueueOpening::~QueueOpening() {
  // The thread may hold the last reference to the application whose state
  // holds this: it must not wait for itself.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

std::string QueueOpening::not_open_error() const {
  std::lock_guard lock(attempts_->mutex);
  return fmt::format("The upload queue is not open yet: {}", attempts_->why);
}

void QueueOpening::stop() {
  thread_.request_stop();
  std::lock_guard wait_for_a_start(attempts_->starting);
}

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
  const std::filesystem::path path = data_dir / UPLOAD_DB_FILE;
  auto db = open_or_begin_anew(path, clock);
  if (db) return start_queue(app, *db, std::move(backend));

  // A lock held by another process, a full disk, a folder in the way: none
  // of them needs a restart once it is gone.
  const auto text = fmt::format("Failed to initialize upload queue: {}", db.error().message());
  log().error("{}", text);
  base::error_reporter().capture_message(text, base::ReportLevel::Error);
  auto attempts = std::make_shared<QueueOpening::Attempts>();
  attempts->why = db.error().message();
  std::weak_ptr<shell::AppHandle> weak_app = app;
  auto retry = [attempts, weak_app, path, backend = std::move(backend), clock](std::stop_token stop) {
    try {
      while (clock->sleep_for(QUEUE_OPEN_RETRY, stop)) {
        auto opened = open_or_begin_anew(path, clock);
        if (!opened) {
          attempts->failed(opened.error().message());
          continue;
        }
        std::lock_guard starting(attempts->starting);
        if (stop.stop_requested()) return;
        if (auto a = weak_app.lock()) start_queue(a, *opened, backend);
        return;
      }
    } catch (const std::exception& e) {
      log().error("The upload queue could not be opened: {}", e.what());
    }
  };
  try {
    app->state().manage(std::make_shared<QueueOpening>(attempts, std::jthread(std::move(retry))));
  } catch (const std::system_error& e) {
    log().error("The upload queue cannot be opened later: {}", e.what());
  }
  return nullptr;
}

}  // namespace tervanholt::app

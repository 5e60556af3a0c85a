#pragma once
// The upload queue's part of the start-up step.
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "shell/app_handle.h"
#include "upload/supabase_config.h"

namespace tervanholt::upload {
class QueueManager;
}

namespace tervanholt::app {

// The database file in the application data directory.
inline constexpr const char* UPLOAD_DB_FILE = "upload_queue.db";

// How long the queue waits before it tries again to open a database that
// could not be opened at start.
inline constexpr std::chrono::seconds QUEUE_OPEN_RETRY{5};

// On the main thread, once: makes the application data directory the user's
// alone (0700), opens the database there, creates the queue manager (its
// events go to the application's windows), starts its processor, runs the
// retention sweep and the orphan sweep, and registers the manager as the
// application's managed state. A damaged database file (one SQLite refuses,
// or one an earlier session found damaged while it used it) is set aside
// with its -wal, -shm and damage note, logged and reported, and a new one is
// opened in its place. A database that cannot be opened (another process
// holds it locked, say) is logged and reported once; null is returned and a
// QueueOpening is registered instead, which tries again in the background
// until the queue opens and is registered as above. The backend's origin
// honours TERVANHOLT_BACKEND_ORIGIN (loopback origins only).
std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app);

// The same with the backend and the clock given.
std::shared_ptr<upload::QueueManager> setup_upload_queue(const std::shared_ptr<shell::AppHandle>& app,
                                                         upload::SupabaseConfig backend,
                                                         std::shared_ptr<base::Clock> clock);

// Managed state while the queue's database could not be opened yet: a
// thread tries again every QUEUE_OPEN_RETRY (by the clock) until it opens.
// Meanwhile every command that takes the queue answers not_open_error().
class QueueOpening {
 public:
  struct Attempts;

  QueueOpening(std::shared_ptr<Attempts> attempts, std::jthread thread);
  // Stops the tries and waits for the one under way (from the thread itself
  // it only lets the thread go).
  ~QueueOpening();
  QueueOpening(const QueueOpening&) = delete;
  QueueOpening& operator=(const QueueOpening&) = delete;

  // "The upload queue is not open yet: {why the last try failed}".
  std::string not_open_error() const;
  // No further try. Once it returns the queue is either registered already
  // or never will be; a try under way (an open may wait seconds for a lock)
  // is not waited for.
  void stop();

 private:
  std::shared_ptr<Attempts> attempts_;
  std::jthread thread_;
};

}  // namespace tervanholt::app

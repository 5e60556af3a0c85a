/*
 * Holds the state that the processor thread shares with the threads that feed and stop it: the
 * token map, the record of the running attempt, the shutdown flag and two wake signals. Callers
 * put tokens in and wake the processor, whose attempts take copies of them and report back through
 * the event sink. The loop runs on a detached thread; stopping it sets the flag first and signals
 * afterwards, so a woken wait finds the flag set.
 */
#include "upload/queue.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace tervanholt::upload {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::queue"); }

// The check and the record both build their key here, so they meet on one row: meeting m1 gives
// "mom:m1", apart from the "upload:m1" that record_stored writes.
std::string mom_key(const std::string& meeting_id) { return fmt::format("mom:{}", meeting_id); }

}  // namespace

// Signalled by the processor thread after it has let go of the manager.
struct QueueManager::ProcessorEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

std::shared_ptr<QueueManager> QueueManager::create(std::shared_ptr<UploadDb> db, EventSink events,
                                                   SupabaseConfig backend) {
  // The constructor is private, so make_shared cannot reach it. Ownership by shared_ptr is what
  // shared_from_this in start_processing relies on.
  return std::shared_ptr<QueueManager>(new QueueManager(std::move(db), std::move(events), std::move(backend)));
}

// Members are initialised in declaration order, so clock_ reads the db_ member already filled, not
// the moved-from parameter. The database must not be null.
QueueManager::QueueManager(std::shared_ptr<UploadDb> db, EventSink events, SupabaseConfig backend)
    : db_(std::move(db)),
      clock_(db_->clock()),
      events_(std::move(events)),
      client_(std::move(backend)),
      wake_(clock_),
      token_arrived_(clock_),
      processor_end_(std::make_shared<ProcessorEnd>()) {}

void QueueManager::start_processing() {
  // The thread holds its own reference, so the manager outlives every
  // attempt; the program's end does not wait for it.
  try {
    std::thread([self = shared_from_this(), end = processor_end_]() mutable {
    try {
      self->processor_loop();
    } catch (const std::exception& e) {
      log().error("Upload queue processor ended with an exception: {}", e.what());
    } catch (...) {
      log().error("Upload queue processor ended with an exception");
    }
    // This may be the last reference and destroy the manager here, so the lambda holds the end
    // state through its own pointer.
    self.reset();
    {
      std::lock_guard lock(end->mutex);
      end->ended = true;
    }
    end->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    log().error("Upload queue processor could not start: {}", e.what());
  }
}

std::optional<std::string> QueueManager::auth_token(const std::string& user_id) const {
  std::shared_lock lock(tokens_mutex_);
  const auto it = tokens_.find(user_id);
  if (it == tokens_.end()) return std::nullopt;
  // Returned as a copy, because the map entry may be replaced or erased once the lock is released.
  return it->second;
}

void QueueManager::set_auth_token(const std::string& user_id, const std::string& token) {
  if (user_id.empty() || token.empty()) return;
  {
    std::unique_lock lock(tokens_mutex_);
    tokens_[user_id] = token;
  }
  token_arrived_.notify_all();
  wake_.notify();
}

void QueueManager::evict_auth_token(const std::string& user_id, const std::string& rejected) {
  std::unique_lock lock(tokens_mutex_);
  const auto it = tokens_.find(user_id);
  // If an attempt was refused with token A while the front end stored B, the comparison fails and
  // B stays.
  if (it != tokens_.end() && it->second == rejected) tokens_.erase(it);
}

void QueueManager::clear_auth_tokens() {
  std::unique_lock lock(tokens_mutex_);
  tokens_.clear();
}

void QueueManager::emit(std::string_view event, base::Json payload) {
  if (!events_) return;
  try {
    events_(event, std::move(payload));
  } catch (...) {
    // An emit failure is dropped.
  }
}

void QueueManager::emit_stats() {
  const auto stats = db_->get_stats(std::nullopt);
  if (!stats) return;
  emit(UPLOAD_STATS_EVENT, to_json(UploadStatsEvent{*stats}));
}

void QueueManager::emit_progress(const QueueEntry& entry, UploadStatus status, std::optional<std::string> message) {
  emit(UPLOAD_PROGRESS_EVENT,
       to_json(UploadProgress{entry.id, entry.meeting_id, status, std::move(message), entry.retry_count}));
}

std::expected<bool, UploadError> QueueManager::was_mom_triggered(const std::string& meeting_id) {
  const auto key = db_->get_idempotency_key(mom_key(meeting_id));
  if (!key) return std::unexpected(key.error());
  if (!*key) return false;
  // A missing row or another status reads as not triggered, while a failed lookup stays an error.
  return (*key)->status == "triggered" || (*key)->status == "completed";
}

std::expected<void, UploadError> QueueManager::record_mom_triggered(const std::string& meeting_id) {
  const UtcTime now = clock_->utc_now();
  return db_->upsert_idempotency_key(
      IdempotencyKey{mom_key(meeting_id), "generate_mom", meeting_id, "triggered", now, now});
}

void QueueManager::wake() { wake_.notify(); }

void QueueManager::shutdown() {
  std::optional<RunningAttempt> running;
  {
    std::lock_guard lock(attempt_mutex_);
    shutdown_.request_stop();
    // Copied so that the database write below runs without the attempt lock.
    running = running_;
  }
  // The attempt's own later writes apply only to an entry still uploading,
  // so whatever the transfer does until the process ends changes nothing.
  if (running) {
    if (const auto put_back = db_->interrupt_attempt(running->id, running->counted); !put_back) {
      log().error("Failed to put back the interrupted upload {}: {}", running->id, put_back.error().message());
    } else if (*put_back) {
      log().info("Upload {} interrupted by the program's end; it is tried again at the next start", running->id);
    }
  }
  wake_.notify();
  token_arrived_.notify_all();
}

bool QueueManager::wait_processor_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(processor_end_->mutex);
  return processor_end_->cv.wait_for(lock, limit, [this] { return processor_end_->ended; });
}

// Only the stop token cuts this sleep short; a new entry or token does not.
void QueueManager::pause(std::chrono::seconds d) { clock_->sleep_until(clock_->now() + d, shutdown_.get_token()); }

}  // namespace tervanholt::upload

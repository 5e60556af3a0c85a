// The processor's loop and its token wait.
#include <algorithm>
#include <exception>

#include "base/log.h"
#include "upload/queue.h"

namespace tervanholt::upload {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::queue"); }

}  // namespace

// Stale entries are reset and old ones cleaned up once, before the first pick; a failure there is
// logged and the loop starts anyway. Each round then checks for stop, takes one entry, runs it to
// its end and emits the stats, so entries are handled one at a time.
void QueueManager::processor_loop() {
  if (const auto reset = db_->reset_stale_uploading(); !reset) {
    log().error("Failed to reset stale entries: {}", reset.error().message());
  } else {
    if (const auto made_pending = reset->pending + reset->confirming; made_pending > 0) {
      log().info("Reset {} stale uploading entries to pending", made_pending);
    }
    if (reset->confirming > 0) {
      log().warn("{} interrupted uploads used up their attempts; the backend is asked whether it holds them",
                 reset->confirming);
    }
    if (reset->failed > 0) {
      log().error("Failed {} interrupted uploads whose final check was interrupted too", reset->failed);
    }
  }
  if (const auto cleaned = db_->cleanup_old_entries(CLEANUP_DAYS); !cleaned) {
    log().error("Failed to clean up old entries: {}", cleaned.error().message());
  } else if (*cleaned > 0) {
    log().info("Cleaned up {} old upload queue entries", *cleaned);
  }
  emit_stats();

  // The entry handled in the previous round. If the same id comes back directly, as in A, A, the
  // second attempt waits for PAUSE first, so an entry that stays pending can't spin the loop; A, B
  // runs without a pause.
  std::optional<std::string> last_id;
  while (true) {
    if (stopping()) {
      log().info("Upload queue processor shutting down");
      return;
    }
    const auto next = db_->get_next_pending();
    if (!next) {
      log().error("Failed to get next pending entry: {}", next.error().message());
      pause(PAUSE);
      continue;
    }
    if (!*next) {
      last_id.reset();
      // An enqueue between the query and this wait left a permit, so the wait ends at once. The
      // deadline has the queue read again even without a wake-up.
      wake_.wait_until(clock_->now() + IDLE_WAIT, shutdown_.get_token());
      continue;
    }
    const QueueEntry& entry = **next;
    if (last_id == entry.id) {
      pause(PAUSE);
      // Stop may have come during the pause: back to the top, which returns before another attempt
      // starts.
      if (stopping()) continue;
    }
    last_id = entry.id;
    try {
      process_entry(entry);
    } catch (const std::exception& e) {
      log().error("Upload attempt for {} ended abnormally: {}", entry.meeting_id, e.what());
    } catch (...) {
      log().error("Upload attempt for {} ended abnormally", entry.meeting_id);
    }
    {
      std::lock_guard lock(attempt_mutex_);
      running_.reset();
    }
    emit_stats();
  }
}

void QueueManager::wait_for_auth_token(const std::string& user_id) {
  // Interest first: a token stored from here on ends the wait below.
  const auto ticket = token_arrived_.register_interest();
  emit(UPLOAD_AUTH_REQUIRED_EVENT, auth_required_payload(user_id));
  // A token stored before the ticket was taken gives this ticket no notification, so it has to be
  // looked up here.
  if (auth_token(user_id)) return;
  if (stopping()) return;
  token_arrived_.wait_until(ticket, clock_->now() + TOKEN_WAIT, shutdown_.get_token());
}

void QueueManager::await_token_or_defer(const QueueEntry& entry) {
  wait_for_auth_token(entry.user_id);
  if (stopping()) return;
  // The wait can also end for another user's token, so the lookup decides, not how the wait ended.
  if (auth_token(entry.user_id)) {
    token_timeouts_.erase(entry.id);
    return;
  }
  // Nobody answered for this user: the entry steps aside, for longer each
  // time, so the entries of other users go on meanwhile.
  auto& timeouts = token_timeouts_[entry.id];
  // Counts 1, 2, 3 and so on up to MAX_RETRIES, which caps the backoff step; a token that arrives
  // erases the count.
  timeouts = std::min<std::uint32_t>(timeouts + 1, MAX_RETRIES);
  (void)db_->defer_entry(entry.id, retry_backoff(timeouts));
}

}  // namespace tervanholt::upload

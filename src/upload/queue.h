#pragma once
// QueueManager: the upload side's one piece of managed application state. It
// accepts recordings for upload, keeps the users' access tokens in memory
// only, and runs the processor: one thread that takes the oldest due entry
// of the persistent queue, uploads its file to the hosted backend and
// records the outcome, with retries, back-off and token requests to the
// front end. Progress and statistics go out as application-wide events.
//
// The manager lives until the process ends; only the exit handling stops the
// processor (shutdown()). Every wait of the processor goes through the
// database's clock. No lock of the manager is held while the database, the
// backend or the event sink is called, except the attempt lock across the
// one write that begins an attempt (and the database's own mutex below it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "upload/db.h"
#include "upload/enqueue_request.h"
#include "upload/error.h"
#include "upload/queue_signals.h"
#include "upload/supabase.h"
#include "upload/types.h"

namespace tervanholt::upload {

// Where "upload:stats", "upload:progress" and "upload:auth-required" go: the
// shell's application-wide emit in the program. Called from the processor
// thread and the main thread; it must not wait for the main thread. An
// exception it throws is dropped.
using EventSink = std::function<void(std::string_view event, base::Json payload)>;

// The failure of an upload answered as a success whose object the backend
// then does not list with the file's size; retriable.
inline constexpr std::string_view STORED_BUT_NOT_LISTED = "The server said it stored the file but does not list it";

class QueueManager : public std::enable_shared_from_this<QueueManager> {
 public:
  static constexpr std::uint32_t MAX_RETRIES = 5;
  // Synced and cancelled entries older than this are deleted at start.
  static constexpr std::uint32_t CLEANUP_DAYS = 7;
  // After a failed query, and before taking the same entry twice in a row.
  static constexpr std::chrono::seconds PAUSE{5};
  // The longest idle wait when nothing is due.
  static constexpr std::chrono::seconds IDLE_WAIT{30};
  // The longest wait for a token the front end was asked for.
  static constexpr std::chrono::seconds TOKEN_WAIT{60};

  // Builds the backend client, the notifications, the flag and the empty
  // token map; nothing else happens. The database's clock times every wait.
  static std::shared_ptr<QueueManager> create(std::shared_ptr<UploadDb> db, EventSink events,
                                              SupabaseConfig backend = SupabaseConfig::defaults());

  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // Starts the processor thread with a reference to the manager and returns
  // at once; the thread is never joined. Call once.
  void start_processing();

  // Checks the file, gives a recording inside the recordings folder its
  // display name and registers it, inserts the entry (status pending) under
  // the object path cleaned as file names are (clean_object_path), stores
  // the token and wakes the processor. The new entry's id, or the first
  // failure: FileNotFound, Other (file type), Database, Duplicate. A failed
  // insert gives a renamed file its old name back.
  std::expected<std::string, UploadError> enqueue(const EnqueueRequest& request);

  std::optional<std::string> auth_token(const std::string& user_id) const;
  // Stores (replaces) the user's token and wakes every token wait and the
  // processor; an empty user id or token stores nothing.
  void set_auth_token(const std::string& user_id, const std::string& token);
  // Removes the user's token only while it is still the rejected one.
  void evict_auth_token(const std::string& user_id, const std::string& rejected);
  void clear_auth_tokens();

  // "upload:stats" with the counts of every user; failures are dropped.
  void emit_stats();
  // "upload:progress" for the entry (its retry_count as picked up).
  void emit_progress(const QueueEntry& entry, UploadStatus status, std::optional<std::string> message);

  // Whether the meeting's minutes generation was triggered or completed.
  std::expected<bool, UploadError> was_mom_triggered(const std::string& meeting_id);
  std::expected<void, UploadError> record_mom_triggered(const std::string& meeting_id);

  // Wakes the processor (kept as one permit while it is busy).
  void wake();

  // Sets the shutdown flag and wakes every wait: the processor begins no
  // further attempt and ends after the one it is in. That attempt's entry is
  // put back to pending at once, its count given back, so ending the
  // program (which does not wait for the transfer) never uses up a try; only
  // a process that dies without this leaves a counted attempt. The program's
  // exit handling calls this.
  void shutdown();
  // Waits in real time, at most `limit`, until the processor thread has
  // ended and dropped its reference (tests).
  bool wait_processor_ended(std::chrono::milliseconds limit);

  const std::shared_ptr<UploadDb>& db() const { return db_; }

 private:
  QueueManager(std::shared_ptr<UploadDb> db, EventSink events, SupabaseConfig backend);

  void emit(std::string_view event, base::Json payload);
  bool stopping() const { return shutdown_.stop_requested(); }
  // Sleeps for d unless the shutdown flag is set meanwhile.
  void pause(std::chrono::seconds d);

  // The processor (queue_processor.cpp, queue_attempt.cpp).
  void processor_loop();
  void process_entry(const QueueEntry& entry);
  // Marks the entry uploading (a final check keeps its mark) and returns the
  // token to use; without one it puts the entry back, asks the front end
  // and returns none, as it does when the entry is no longer pending.
  std::optional<std::string> open_attempt(const QueueEntry& entry, bool final_check);
  // The final check of an entry whose interrupted attempts used up its
  // retries: stored (listed with its size) means synced, otherwise failed.
  void confirm_interrupted(const QueueEntry& entry);
  // The bookkeeping once the backend holds the entry's object.
  void record_stored(const QueueEntry& entry, const std::string& token);
  void wait_for_auth_token(const std::string& user_id);
  void await_token_or_defer(const QueueEntry& entry);

  std::shared_ptr<UploadDb> db_;
  std::shared_ptr<base::Clock> clock_;
  EventSink events_;
  SupabaseClient client_;
  WakeOne wake_;
  std::stop_source shutdown_;
  mutable std::shared_mutex tokens_mutex_;
  std::map<std::string, std::string> tokens_;
  WakeAll token_arrived_;

  // The attempt whose entry is marked uploading, while it runs. The lock is
  // held across the write that begins an attempt, so shutdown() either sees
  // the attempt or keeps it from beginning.
  struct RunningAttempt {
    std::string id;
    bool counted = false;
  };
  std::mutex attempt_mutex_;
  std::optional<RunningAttempt> running_;

  // Processor thread only: consecutive unanswered token requests per entry,
  // which stretch its deferral.
  std::unordered_map<std::string, std::uint32_t> token_timeouts_;

  struct ProcessorEnd;
  std::shared_ptr<ProcessorEnd> processor_end_;
};

}  // namespace tervanholt::upload

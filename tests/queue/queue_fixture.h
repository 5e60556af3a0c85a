#pragma once
// The upload queue on real parts: a private HOME with its recordings folder,
// an upload database on a virtual clock, the loopback backend and an event
// recorder. The clock shows where the processor waits, so a test moves
// virtual time exactly to the end of each wait.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "support/fake_backend.h"
#include "support/process.h"
#include "upload/db.h"
#include "upload/library.h"
#include "upload/queue.h"
#include "upload/sqlite.h"

namespace tervanholt::upload::queue_testing {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::Json;
using test::BackendRoute;
using test::ScriptedAnswer;

inline const UtcTime START{seconds(1'700'000'000)};

// A manual clock that reports every blocking wait entered through it: its
// number and its deadline. The processor is the only thread that waits on it.
class ProcessorClock : public base::ManualClock {
 public:
  struct Wait {
    std::uint64_t number = 0;
    MonoTime deadline;
    Duration length;  // deadline minus the time it began
  };

  ProcessorClock() : base::ManualClock(START) {}

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, MonoTime deadline,
                  std::stop_token stop, const std::function<bool()>& pred) override {
    // A wait that ends at once (a kept wake-up, a past deadline) is not
    // reported: the test moves time only while the processor is blocked.
    if (pred() || stop.stop_requested() || now() >= deadline) {
      return base::ManualClock::wait_until(lock, cv, deadline, stop, pred);
    }
    {
      std::lock_guard g(mutex_);
      current_ = Wait{++entered_, deadline, deadline - now()};
      inside_ = true;
    }
    changed_.notify_all();
    const bool result = base::ManualClock::wait_until(lock, cv, deadline, stop, pred);
    {
      std::lock_guard g(mutex_);
      inside_ = false;
    }
    changed_.notify_all();
    return result;
  }

  // The first wait entered after wait number `after`, once the processor is
  // inside it; none within the real-time limit.
  std::optional<Wait> next_wait(std::uint64_t after, milliseconds limit = seconds(20)) {
    std::unique_lock g(mutex_);
    if (!changed_.wait_for(g, limit, [&] { return inside_ && current_.number > after; })) return std::nullopt;
    return current_;
  }

  // Moves virtual time to the end of the wait.
  void reach(const Wait& wait) {
    if (wait.deadline > now()) advance(wait.deadline - now());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Wait current_;
  std::uint64_t entered_ = 0;
  bool inside_ = false;
};

// The queue's events, in the order emitted; a hook may act on each.
class EventRecorder {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  EventSink sink() {
    return [this](std::string_view name, Json payload) {
      std::function<void(const Event&)> hook;
      Event event{std::string(name), std::move(payload)};
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        hook = hook_;
      }
      if (hook) hook(event);
    };
  }
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "status" or "status: message" of every "upload:progress", in order.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : all()) {
      if (e.name != "upload:progress") continue;
      std::string line = e.payload["status"].get<std::string>();
      if (!e.payload["errorMessage"].is_null()) line += ": " + e.payload["errorMessage"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::vector<Json> named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : all()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

inline SupabaseConfig loopback(const test::FakeBackend& backend) {
  SupabaseConfig config;
  config.base_url = backend.base_url();
  config.publishable_key = backend.publishable_key();
  config.connect_timeout = seconds(5);
  config.request_timeout = seconds(10);
  config.upload_stall_limit = seconds(30);
  return config;
}

class QueueTest : public ::testing::Test {
 protected:
  static constexpr const char* TOKEN = "tok-1";
  static constexpr const char* USER = "u-1";

  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    auto folder = recordings_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    folder_ = *folder;
    outside_ = fs::path(home_.path()) / "elsewhere";
    fs::create_directories(outside_);
    db_file_ = fs::path(home_.path()) / ".local/share/com.dunmere.tervanholt/upload_queue.db";
    auto db = UploadDb::open(db_file_, clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    backend_.add_token(TOKEN);
    queue_ = QueueManager::create(db_, events_.sink(), loopback(backend_));
  }

  void TearDown() override {
    queue_->shutdown();
    if (started_) {
      EXPECT_TRUE(queue_->wait_processor_ended(seconds(30)));
    }
  }

  void start() {
    started_ = true;
    queue_->start_processing();
  }

  // The processor's next wait after the last one seen.
  ProcessorClock::Wait next_wait() {
    auto w = clock_->next_wait(seen_);
    if (!w) {
      ADD_FAILURE() << "the processor did not wait again";
      return {};
    }
    seen_ = w->number;
    return *w;
  }
  // Ends the current wait at its deadline and returns the next one.
  ProcessorClock::Wait pass(const ProcessorClock::Wait& wait) {
    clock_->reach(wait);
    return next_wait();
  }
  seconds elapsed() const { return duration_cast<seconds>(clock_->now() - begin_); }

  fs::path file(const fs::path& path, const std::string& bytes = "OggS recording bytes") const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  EnqueueRequest request(const fs::path& path, std::string meeting = "m-1", std::string token = TOKEN) const {
    EnqueueRequest r;
    r.meeting_id = meeting;
    r.project_id = "p-1";
    r.user_id = USER;
    r.file_path = path.string();
    r.file_name = meeting + "/" + path.filename().string();
    r.mime_type = "audio/ogg";
    r.auth_token = std::move(token);
    return r;
  }

  // Enqueues a file outside the recordings folder for a meeting the backend
  // knows; the entry's id.
  std::string enqueue(const std::string& meeting = "m-1", const std::string& bytes = "OggS recording bytes",
                      const std::string& token = TOKEN, const std::string& user = USER) {
    backend_.add_meeting(meeting);
    auto r = request(file(outside_ / (meeting + ".ogg"), bytes), meeting, token);
    r.user_id = user;
    auto id = queue_->enqueue(r);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  QueueEntry stored(const std::string& id) const {
    auto all = db_->get_entries(std::nullopt, std::nullopt);
    EXPECT_TRUE(all.has_value());
    for (auto& e : *all) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return {};
  }

  // The "sync_status" bodies the backend received, in order.
  std::vector<std::string> sync_patches() const {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests(BackendRoute::MeetingUpdate)) out.push_back(r.body);
    return out;
  }

  void exec_sql(const std::string& sql) const {
    auto c = sqlite::Connection::open(db_file_.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value());
    auto r = c->exec(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  test_support::TempHome home_;
  fs::path folder_;
  fs::path outside_;
  fs::path db_file_;
  std::shared_ptr<ProcessorClock> clock_ = std::make_shared<ProcessorClock>();
  base::Clock::MonoTime begin_ = clock_->now();
  std::shared_ptr<UploadDb> db_;
  test::FakeBackend backend_;
  EventRecorder events_;
  std::shared_ptr<QueueManager> queue_;
  bool started_ = false;
  std::uint64_t seen_ = 0;
};

}  // namespace tervanholt::upload::queue_testing

// The processor against the loopback backend, in virtual time: retries and
// back-off, token requests, the already-stored check, and what an attempt
// writes when a command or a failure gets in its way.
#include <fmt/format.h>

#include "base/error_reporter.h"
#include "capture/log_capture.h"
#include "queue_fixture.h"
#include "support/eventually.h"

namespace tervanholt::upload::queue_testing {
namespace {

using test_support::eventually;

constexpr const char* LOG_TARGET = "tervanholt_lib::upload::queue";

TEST_F(QueueTest, ARetriableFailureIsRetriedWithBackOffThenFailsForGood) {
  testing::LogCapture log(LOG_TARGET);
  for (int i = 0; i < 6; ++i) backend_.script(BackendRoute::ObjectUpload, ScriptedAnswer{500, "oops"});
  const auto id = enqueue();
  start();

  // Each retry is due 4, 8, 16, then 32 s after its failure; with nothing
  // else to do the processor looks again after each 30 s idle wait.
  std::vector<long> attempts_at;
  long at = 0;
  auto wait = next_wait();
  for (int turn = 0; turn < 20 && stored(id).status != UploadStatus::Failed; ++turn) {
    while (attempts_at.size() < backend_.requests(BackendRoute::ObjectUpload).size()) attempts_at.push_back(at);
    EXPECT_EQ(wait.length, QueueManager::IDLE_WAIT);
    wait = pass(wait);
    at = elapsed().count();
  }
  while (attempts_at.size() < backend_.requests(BackendRoute::ObjectUpload).size()) attempts_at.push_back(at);
  EXPECT_EQ(attempts_at, (std::vector<long>{0, 30, 60, 90, 150}));

  const QueueEntry e = stored(id);
  EXPECT_EQ(e.status, UploadStatus::Failed);
  EXPECT_EQ(e.error_category, ErrorCategory::Permanent);
  EXPECT_EQ(e.error_message, "Storage upload failed: 500 Internal Server Error - oops");
  EXPECT_EQ(e.retry_count, 5u);
  EXPECT_EQ(sync_patches(), (std::vector<std::string>{R"({"sync_status":"failed"})"}));
  EXPECT_EQ(log.count("warning Upload attempt 4/5 failed for m-1: Storage upload failed: 500"), 1u);
  EXPECT_EQ(log.count("error Upload failed after 5 retries for m-1: Storage upload failed: 500 Internal Server "
                      "Error - oops"),
            1u);
  const auto progress = events_.progress();
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress[0], "uploading");
  EXPECT_EQ(progress[1], "pending: Storage upload failed: 500 Internal Server Error - oops");
  EXPECT_EQ(progress[9], "failed: Storage upload failed: 500 Internal Server Error - oops");
  // Each event carries the count the entry had when it was picked up.
  const auto payloads = events_.named("upload:progress");
  EXPECT_EQ(payloads[8]["retryCount"], 4);
  EXPECT_EQ(events_.named("upload:stats").back()["stats"]["failed"], 1);
}

TEST_F(QueueTest, WithoutATokenTheFrontEndIsAskedAndATokenEndsTheWaitAtOnce) {
  const auto id = enqueue("m-1", "bytes", "");
  start();
  auto wait = next_wait();
  EXPECT_EQ(wait.length, QueueManager::TOKEN_WAIT);
  EXPECT_EQ(events_.progress(), (std::vector<std::string>{"uploading", "pending: Auth token required"}));
  ASSERT_EQ(events_.named("upload:auth-required").size(), 1u);
  EXPECT_EQ(events_.named("upload:auth-required")[0], USER);
  EXPECT_EQ(stored(id).error_category, ErrorCategory::AuthExpired);
  EXPECT_EQ(stored(id).retry_count, 0u);  // no transfer was tried

  queue_->set_auth_token(USER, TOKEN);
  wait = next_wait();  // the same entry comes straight back: a pause first
  EXPECT_EQ(elapsed(), seconds(0));
  EXPECT_EQ(wait.length, QueueManager::PAUSE);
  wait = pass(wait);
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
  EXPECT_EQ(events_.progress().back(), "synced");
}

// The token arrives while the processor is between asking for it and
// waiting for it.
TEST_F(QueueTest, ATokenStoredWhileTheFrontEndIsAskedIsNotMissed) {
  events_.on_event([this](const EventRecorder::Event& e) {
    if (e.name == "upload:auth-required") queue_->set_auth_token(USER, TOKEN);
  });
  const auto id = enqueue("m-1", "bytes", "");
  start();
  const auto wait = next_wait();
  EXPECT_EQ(wait.length, QueueManager::PAUSE);  // not the 60 s token wait
  pass(wait);
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
}

TEST_F(QueueTest, ATokenReplacedDuringARefusedRequestSurvivesTheEviction) {
  backend_.add_token("tok-2");
  backend_.script(BackendRoute::MeetingLookup, ScriptedAnswer{401, "", seconds(1)});
  const auto id = enqueue();
  start();
  ASSERT_TRUE(eventually([&] { return backend_.requests(BackendRoute::MeetingLookup).size() == 1; }));
  queue_->set_auth_token(USER, "tok-2");

  auto wait = next_wait();
  EXPECT_EQ(wait.length, QueueManager::PAUSE);
  EXPECT_EQ(queue_->auth_token(USER), "tok-2");
  EXPECT_EQ(stored(id).error_message, "Auth expired during meeting lookup");
  EXPECT_EQ(events_.progress(), (std::vector<std::string>{"uploading"}));  // no event for the 401
  pass(wait);
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
  EXPECT_EQ(stored(id).retry_count, 1u);  // the refused attempt was given back
  const auto lookups = backend_.requests(BackendRoute::MeetingLookup);
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].header("Authorization"), "Bearer tok-2");

  // A token refused and not replaced is dropped.
  queue_->set_auth_token("u-2", "stale");
  queue_->evict_auth_token("u-2", "other");
  EXPECT_EQ(queue_->auth_token("u-2"), "stale");
  queue_->evict_auth_token("u-2", "stale");
  EXPECT_EQ(queue_->auth_token("u-2"), std::nullopt);
}

TEST_F(QueueTest, AnEntryWithoutATokenStepsAsideForOtherUsers) {
  const auto blocked = enqueue("m-1", "bytes", "", "u-nobody");
  clock_->advance(seconds(1));
  const auto other = enqueue("m-2", "bytes", TOKEN, USER);
  begin_ = clock_->now();
  start();
  auto wait = next_wait();
  EXPECT_EQ(wait.length, QueueManager::TOKEN_WAIT);
  wait = pass(wait);  // nobody answers
  EXPECT_EQ(elapsed(), seconds(60));
  EXPECT_EQ(stored(other).status, UploadStatus::Synced);
  const QueueEntry e = stored(blocked);
  EXPECT_EQ(e.status, UploadStatus::Pending);
  EXPECT_EQ(e.retry_count, 0u);
  ASSERT_TRUE(e.next_retry_at.has_value());
  EXPECT_EQ(*e.next_retry_at, clock_->utc_now() + seconds(4));

  // Asked again once due, and deferred longer while nobody answers.
  wait = pass(wait);
  EXPECT_EQ(wait.length, QueueManager::TOKEN_WAIT);
  wait = pass(wait);
  EXPECT_EQ(*stored(blocked).next_retry_at, clock_->utc_now() + seconds(8));
  EXPECT_EQ(events_.named("upload:auth-required").size(), 2u);
  queue_->clear_auth_tokens();
  EXPECT_EQ(queue_->auth_token(USER), std::nullopt);
}

// Whether the object is there already is decided by name and size; an
// object listed without its size proves nothing, so the file is sent.
TEST_F(QueueTest, AlreadyStoredMeansListedUnderItsNameWithItsSize) {
  const std::string bytes = "OggS twelve!";
  const std::string listed_smaller = R"([{"name":"m-1.ogg","metadata":{"size":3}}])";
  const std::string listed_same = R"([{"name":"m-1.ogg","metadata":{"size":12}}])";
  struct Case {
    const char* name;
    std::function<void(test::FakeBackend&)> arrange;
    std::size_t uploads;
    UploadStatus status;
    std::vector<std::string> patches;
    std::string object = "m-1/m-1.ogg";  // a name without a folder lies at the bucket's top level
  };
  const Case cases[] = {
      {"listed with the same size", [&](test::FakeBackend& b) { b.put_object("m-1/m-1.ogg", "other bytes!"); }, 0,
       UploadStatus::Synced, {R"({"sync_status":"synced"})"}},
      {"listed without a size",
       [&](test::FakeBackend& b) { b.script(BackendRoute::ObjectList, {200, R"([{"name":"m-1.ogg"}])"}); }, 1,
       UploadStatus::Synced, {R"({"sync_status":"synced"})"}},
      {"listed with another size", [&](test::FakeBackend& b) { b.script(BackendRoute::ObjectList, {200, listed_smaller}); },
       1, UploadStatus::Synced, {R"({"sync_status":"synced"})"}},
      {"409, then listed", [&](test::FakeBackend& b) {
         b.script(BackendRoute::ObjectList, {200, "[]"});
         b.script(BackendRoute::ObjectUpload, {409, R"({"error":"Duplicate"})"});
         b.script(BackendRoute::ObjectList, {200, listed_same});
       },
       1, UploadStatus::Synced, {R"({"sync_status":"synced"})"}},
      {"409 for another object", [&](test::FakeBackend& b) { b.put_object("m-1/m-1.ogg", "short"); }, 1,
       UploadStatus::Pending, {}},
      {"meeting deleted", [&](test::FakeBackend& b) { b.remove_meeting("m-1"); }, 0, UploadStatus::Cancelled, {}},
      {"top level, listed", [&](test::FakeBackend& b) { b.put_object("m-1.ogg", "other bytes!"); }, 0,
       UploadStatus::Synced, {R"({"sync_status":"synced"})"}, "m-1.ogg"},
      {"top level, 409, then listed", [&](test::FakeBackend& b) {
         b.script(BackendRoute::ObjectList, {200, "[]"});
         b.put_object("m-1.ogg", "other bytes!");
       },
       1, UploadStatus::Synced, {R"({"sync_status":"synced"})"}, "m-1.ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBackend backend;
    backend.add_token(TOKEN);
    auto db = UploadDb::open(fs::path(home_.path()) / c.name / "upload_queue.db", clock_);
    ASSERT_TRUE(db.has_value());
    EventRecorder events;
    auto queue = QueueManager::create(*db, events.sink(), loopback(backend));
    backend.add_meeting("m-1");
    c.arrange(backend);
    const auto path = file(outside_ / "m-1.ogg", bytes);
    auto r = request(path);
    r.file_name = c.object;
    auto id = queue->enqueue(r);
    ASSERT_TRUE(id.has_value());
    queue->start_processing();
    next_wait();
    queue->shutdown();
    ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));

    EXPECT_EQ(backend.requests(BackendRoute::ObjectUpload).size(), c.uploads);
    std::vector<std::string> patches;
    for (const auto& r : backend.requests(BackendRoute::MeetingUpdate)) patches.push_back(r.body);
    EXPECT_EQ(patches, c.patches);
    const auto entries = (*db)->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u);
    const QueueEntry& e = entries->front();
    EXPECT_EQ(e.status, c.status);
    if (c.status == UploadStatus::Synced) {
      EXPECT_EQ(events.progress().back(), "synced");
      auto key = (*db)->get_idempotency_key("upload:m-1");
      ASSERT_TRUE(key && *key);
      EXPECT_EQ((*key)->status, "completed");
    }
    if (c.status == UploadStatus::Pending) {
      EXPECT_EQ(e.error_category, ErrorCategory::Retriable);
      EXPECT_EQ(e.error_message,
                "Storage upload failed: m-1/m-1.ogg already exists and does not hold this recording");
      EXPECT_EQ(backend.object("m-1/m-1.ogg")->body, "short");
    }
    if (c.status == UploadStatus::Cancelled) {
      EXPECT_EQ(events.progress().back(), "cancelled: Meeting was deleted — upload cancelled");
    }
    if (c.name == std::string("listed with another size")) {
      EXPECT_EQ(backend.object("m-1/m-1.ogg")->body, bytes);
    }
    for (const auto& listing : backend.requests(BackendRoute::ObjectList)) {
      const auto body = Json::parse(listing.body);
      EXPECT_EQ(body["prefix"], c.object == "m-1.ogg" ? "" : "m-1");
      EXPECT_EQ(body["search"], "m-1.ogg");
    }
  }
}

// An attempt that ended the process counts, so a file that ends it is not
// sent for ever; an entry whose tries were all used up that way is looked up
// instead of being sent again, and found stored it is synced.
TEST_F(QueueTest, EntriesLeftUploadingByAnEndedProcess) {
  const std::string bytes = "OggS recording bytes";
  struct Case {
    const char* name;
    std::uint32_t retry_count;  // counted attempts when the process ended
    const char* message;        // as left in the row, as SQL
    std::function<void(test::FakeBackend&)> arrange;
    UploadStatus status;
    std::size_t uploads;
    std::size_t listings;
    std::optional<std::string> error;
    std::vector<std::string> patches;
  };
  const std::string checking = fmt::format("'{}'", CONFIRMING_INTERRUPTED);
  const Case cases[] = {
      {"tries left: sent again", 1, "NULL", [](test::FakeBackend&) {}, UploadStatus::Synced, 1, 2, std::nullopt,
       {R"({"sync_status":"synced"})"}},
      {"out of tries, stored: synced", 5, "NULL",
       [&](test::FakeBackend& b) { b.put_object("m-1/m-1.ogg", bytes); }, UploadStatus::Synced, 0, 1, std::nullopt,
       {R"({"sync_status":"synced"})"}},
      {"out of tries, stored with another size: failed", 5, "NULL",
       [](test::FakeBackend& b) { b.put_object("m-1/m-1.ogg", "part"); }, UploadStatus::Failed, 0, 1,
       "Upload interrupted too many times", {R"({"sync_status":"failed"})"}},
      {"out of tries, not stored: failed", 5, "NULL", [](test::FakeBackend&) {}, UploadStatus::Failed, 0, 1,
       "Upload interrupted too many times", {R"({"sync_status":"failed"})"}},
      {"out of tries, backend unreachable: looked up later", 5, "NULL",
       [](test::FakeBackend& b) { b.script(BackendRoute::ObjectList, {200, "[]", seconds(30)}); },
       UploadStatus::Pending, 0, 1, std::string(CONFIRMING_INTERRUPTED), {}},
      {"the final check itself cut short: failed", 5, checking.c_str(),
       [&](test::FakeBackend& b) { b.put_object("m-1/m-1.ogg", bytes); }, UploadStatus::Failed, 0, 0,
       "Upload interrupted too many times", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBackend backend;
    backend.add_token(TOKEN);
    backend.add_meeting("m-1");
    c.arrange(backend);
    auto db = UploadDb::open(fs::path(home_.path()) / c.name / "upload_queue.db", clock_);
    ASSERT_TRUE(db.has_value());
    auto config = loopback(backend);
    config.request_timeout = milliseconds(300);
    EventRecorder events;
    auto queue = QueueManager::create(*db, events.sink(), config);
    auto id = queue->enqueue(request(file(outside_ / "m-1.ogg", bytes)));
    ASSERT_TRUE(id.has_value());
    {
      auto raw = sqlite::Connection::open((fs::path(home_.path()) / c.name / "upload_queue.db").string(),
                                          SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(raw.has_value());
      ASSERT_TRUE(raw->exec(fmt::format("UPDATE upload_queue SET status = 'uploading', retry_count = {}, "
                                        "error_message = {}",
                                        c.retry_count, c.message)
                                .c_str())
                      .has_value());
    }
    queue->start_processing();
    next_wait();
    queue->shutdown();
    ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));

    const auto entries = (*db)->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u);
    const QueueEntry& e = entries->front();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error_message, c.error);
    EXPECT_EQ(backend.requests(BackendRoute::ObjectUpload).size(), c.uploads);
    EXPECT_EQ(backend.requests(BackendRoute::ObjectList).size(), c.listings);
    std::vector<std::string> patches;
    for (const auto& r : backend.requests(BackendRoute::MeetingUpdate)) patches.push_back(r.body);
    EXPECT_EQ(patches, c.patches);
    if (c.status == UploadStatus::Pending) {
      EXPECT_EQ(e.error_category, ErrorCategory::Retriable);  // still waiting for its final check
      EXPECT_EQ(e.next_retry_at, clock_->utc_now() + seconds(60));
      EXPECT_EQ(e.retry_count, 5u);
    }
  }
}

// Without a token an attempt only asks for one: it never uses up a try, not
// even while it is marked uploading (what an ended process would leave).
TEST_F(QueueTest, AnAttemptWithoutATokenUsesUpNoTry) {
  const auto id = enqueue("m-1", "bytes", "");
  exec_sql("UPDATE upload_queue SET retry_count = 3");
  std::optional<std::uint32_t> while_uploading;
  events_.on_event([&](const EventRecorder::Event& e) {
    if (e.name == "upload:progress" && e.payload["status"] == "uploading" && !while_uploading) {
      while_uploading = stored(id).retry_count;
    }
  });
  start();
  auto wait = next_wait();
  EXPECT_EQ(wait.length, QueueManager::TOKEN_WAIT);
  EXPECT_EQ(while_uploading, 3u);
  EXPECT_EQ(stored(id).retry_count, 3u);
  EXPECT_EQ(stored(id).error_message, "Auth token not available");
  EXPECT_EQ(events_.named("upload:auth-required").size(), 1u);

  queue_->set_auth_token(USER, TOKEN);
  pass(next_wait());
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
  EXPECT_EQ(stored(id).retry_count, 4u);  // the attempt that had a token
}

TEST_F(QueueTest, AFailedMarkSyncedStillSetsTheSyncStatusAndSkipsTheSweep) {
  base::RecordingErrorReporter* reporter = nullptr;
  {
    auto r = std::make_shared<base::RecordingErrorReporter>();
    reporter = r.get();
    base::set_error_reporter(r);
  }
  // A recording the retention sweep would delete if it ran.
  ASSERT_TRUE(db_->set_setting("local_retention", "after_upload_and_transcription").has_value());
  const auto done = file(folder_ / "Done.ogg");
  exec_sql("INSERT INTO local_recordings (meeting_id, user_id, file_path, created_at, synced_at, processed_at) VALUES "
           "('m-0', 'u-1', '" + done.string() + "', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00', "
           "'2023-01-01T00:00:00+00:00')");
  exec_sql("CREATE TRIGGER no_sync BEFORE UPDATE OF status ON upload_queue WHEN NEW.status = 'synced' "
           "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  const auto id = enqueue();
  start();
  next_wait();

  EXPECT_EQ(stored(id).status, UploadStatus::Uploading);
  EXPECT_EQ(sync_patches(), (std::vector<std::string>{R"({"sync_status":"synced"})"}));
  EXPECT_EQ(events_.progress().back(), "synced");
  EXPECT_EQ(db_->get_idempotency_key("upload:m-1").value().value().status, "completed");
  EXPECT_TRUE(fs::exists(done));
  const auto reports = reporter->messages();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].message.starts_with("upload queue: mark_synced failed (will re-upload): Database error: "))
      << reports[0].message;
  EXPECT_NE(reports[0].message.find("disk on fire"), std::string::npos);
  EXPECT_EQ(reports[0].level, base::ReportLevel::Error);
  base::set_error_reporter(nullptr);
  // The sweep would have removed it.
  EXPECT_EQ(sweep_local_recordings(*db_).deleted, 1u);
}

// The backend refusing the sync status (anything but 401) does not undo an
// upload and is no error: a warning of the client, nothing reported.
TEST_F(QueueTest, ARefusedSyncStatusAfterAnUploadIsOnlyAWarning) {
  testing::LogCapture log(LOG_TARGET);
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  backend_.script(BackendRoute::MeetingUpdate, ScriptedAnswer{404, "no such row"});
  const auto id = enqueue();
  start();
  next_wait();
  base::set_error_reporter(nullptr);
  EXPECT_EQ(stored(id).status, UploadStatus::Synced);
  EXPECT_EQ(events_.progress().back(), "synced");
  EXPECT_TRUE(reporter->messages().empty());
  EXPECT_EQ(log.count("update_meeting_sync"), 0u);
}

TEST_F(QueueTest, ACancelDuringAnAttemptStaysCancelled) {
  backend_.script(BackendRoute::ObjectUpload, ScriptedAnswer{200, "{}", seconds(1)});
  const auto id = enqueue();
  start();
  ASSERT_TRUE(eventually([&] { return backend_.requests(BackendRoute::ObjectUpload).size() == 1; }));
  ASSERT_TRUE(db_->cancel_entry(id).has_value());
  next_wait();
  EXPECT_EQ(stored(id).status, UploadStatus::Cancelled);
  EXPECT_TRUE(sync_patches().empty());
  EXPECT_EQ(events_.progress(), (std::vector<std::string>{"uploading"}));
  EXPECT_FALSE(db_->get_idempotency_key("upload:m-1").value().has_value());
}

TEST_F(QueueTest, FailuresBeforeTheTransfer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string progress;
    std::vector<std::string> patches;
  };
  const Case cases[] = {
      {"file gone", [this] { fs::remove(outside_ / "m-1.ogg"); }, "failed: File missing",
       {R"({"sync_status":"failed"})"}},
      {"validation refused", [this] { backend_.set_upload_allowed(false); },
       "failed: Validation rejected", {R"({"sync_status":"failed"})"}},
      {"lookup and validation unanswered: the upload goes ahead",
       [this] {
         backend_.script(BackendRoute::MeetingLookup, {503, "busy"});
         backend_.script(BackendRoute::ValidateUpload, {500, "boom"});
       },
       "synced", {R"({"sync_status":"synced"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue per case on the same database and backend.
    exec_sql("DELETE FROM upload_queue");
    backend_.clear_requests();
    backend_.set_upload_allowed(true);
    const auto id = enqueue();
    c.arrange();
    auto queue = QueueManager::create(db_, events_.sink(), loopback(backend_));
    queue->set_auth_token(USER, TOKEN);
    queue->start_processing();
    next_wait();
    queue->shutdown();
    ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));
    EXPECT_EQ(events_.progress().back(), c.progress);
    EXPECT_EQ(sync_patches(), c.patches);
    EXPECT_EQ(stored(id).status, c.progress == "synced" ? UploadStatus::Synced : UploadStatus::Failed);
  }
}

// Log lines name the backend by scheme and host at most, and never a token.
TEST_F(QueueTest, LogsCarryNoTokenAndNoRequestUrl) {
  testing::LogCapture queue_log(LOG_TARGET);
  testing::LogCapture client_log("tervanholt_lib::upload::supabase");
  const std::string secret = "eyJhbGciOi.secret-token.Zm9v";
  backend_.add_token(secret);
  backend_.script(BackendRoute::MeetingLookup, {404, "no such table"});
  backend_.script(BackendRoute::ValidateUpload, {500, "boom"});
  backend_.script(BackendRoute::ObjectUpload, {500, "oops"});
  const auto id = enqueue("m-1", "bytes", secret);
  start();
  next_wait();
  queue_->shutdown();
  ASSERT_TRUE(queue_->wait_processor_ended(seconds(30)));

  // When the retry is due, the backend cannot be reached.
  clock_->advance(seconds(4));
  auto unreachable = loopback(backend_);
  unreachable.base_url = "http://127.0.0.1:1";
  auto queue = QueueManager::create(db_, events_.sink(), unreachable);
  queue->set_auth_token(USER, secret);
  queue->start_processing();
  next_wait();
  queue->shutdown();
  ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));
  EXPECT_EQ(stored(id).retry_count, 2u);

  std::vector<std::string> lines = queue_log.lines();
  for (const auto& l : client_log.lines()) lines.push_back(l);
  EXPECT_GE(queue_log.count("Meeting existence check failed, proceeding: "), 2u);
  EXPECT_EQ(queue_log.count("error sending request to http://127.0.0.1:1: "), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("/rest/v1"), std::string::npos) << line;
    EXPECT_EQ(line.find("/storage/v1"), std::string::npos) << line;
    EXPECT_EQ(line.find("/functions/v1"), std::string::npos) << line;
  }
}

// A 2xx to the upload is believed only once the listing shows the file with
// its size. A backend (or a proxy before it) that answers 200 after the
// first bytes and drops the rest leaves no object; with the recording
// processed and a retention that deletes it after the upload, nothing may
// count as synced, no sweep may run and no sync status may be sent. The next
// attempt, once the backend takes the file, counts. (Whether the client sees
// the early 200 with the whole file in the sockets' buffers, or a broken
// connection first, depends on timing: either is a retriable failure.)
TEST_F(QueueTest, AnUploadCountsOnlyOnceTheBackendListsTheFile) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(test::FakeBackend&)> arrange;
    bool seen_whole = false;  // the client surely saw the 200 after the whole file
  };
  const auto early = [](test::FakeBackend& b) { b.set_upload_intake({1000, {}}); };
  const Case cases[] = {
      {"200 after the first 1,000 bytes of 40 kB", std::size_t{40} << 10, early},
      {"200 after the first 1,000 bytes of 300 kB", std::size_t{300} << 10, early},
      {"200 after the first 1,000 bytes of 500 kB", std::size_t{500} << 10, early},
      {"200 for the whole file, listed without its size", std::size_t{40} << 10,
       [](test::FakeBackend& b) {
         b.script(BackendRoute::ObjectList, {200, "[]"});
         b.script(BackendRoute::ObjectList, {200, R"([{"name":"m-1.ogg","metadata":{"size":null}}])"});
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBackend backend;
    backend.add_token(TOKEN);
    backend.add_meeting("m-1");
    c.arrange(backend);
    auto db = UploadDb::open(fs::path(home_.path()) / c.name / "upload_queue.db", clock_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->set_setting("local_retention", "after_upload_and_transcription").has_value());
    EventRecorder events;
    auto queue = QueueManager::create(*db, events.sink(), loopback(backend));
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const auto path = file(folder_ / fmt::format("recording_{}.ogg", ++n), bytes);
    auto r = request(path);
    r.file_name = "m-1/m-1.ogg";
    auto id = queue->enqueue(r);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE((*db)->mark_recording_processed("m-1").has_value());
    queue->start_processing();
    auto wait = next_wait();

    auto entries = (*db)->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u);
    EXPECT_EQ(entries->front().status, UploadStatus::Pending);
    const std::string message = entries->front().error_message.value_or("");
    if (c.seen_whole || message == STORED_BUT_NOT_LISTED) {
      EXPECT_EQ(message, STORED_BUT_NOT_LISTED);
    } else {
      EXPECT_TRUE(message.starts_with("HTTP error: ")) << message;
    }
    EXPECT_EQ(entries->front().error_category, ErrorCategory::Retriable);
    EXPECT_EQ(entries->front().retry_count, 1u);
    EXPECT_EQ(events.progress(), (std::vector<std::string>{"uploading", "pending: " + message}));
    EXPECT_TRUE(backend.requests(BackendRoute::MeetingUpdate).empty());
    EXPECT_FALSE((*db)->get_idempotency_key("upload:m-1").value().has_value());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE((*db)->get_local_recording("m-1").value()->synced_at.has_value());

    // The backend takes the file whole: the retry counts, and only now the
    // sweep removes the recording.
    backend.set_upload_intake({});
    wait = pass(wait);
    entries = (*db)->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(entries && entries->size() == 1u);
    EXPECT_EQ(entries->front().status, UploadStatus::Synced);
    EXPECT_EQ(backend.object("m-1/m-1.ogg").value().body, bytes);
    EXPECT_EQ(backend.sync_status("m-1"), "synced");
    EXPECT_FALSE(fs::exists(path));
    queue->shutdown();
    ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));
  }
}

// The program's end is no failure of the attempt it cuts short: the entry is
// put back to pending at once with its count given back (an ending program
// does not wait for the transfer), whatever the transfer does until the
// process is gone. A final check cut short keeps its mark and is made again.
TEST_F(QueueTest, AnAttemptTheProgramsEndCutsShortUsesUpNoTry) {
  struct Case {
    const char* name;
    std::uint32_t retry_count;  // before
    const char* status;         // before, as SQL
    std::optional<std::string> message;
    std::function<void(test::FakeBackend&)> arrange;
    std::function<bool(const test::FakeBackend&)> busy;
    std::uint32_t retry_count_at_the_end;  // once the next start got it synced
  };
  const std::string checking(CONFIRMING_INTERRUPTED);
  const std::string bytes(std::size_t{2} << 20, 'b');
  const Case cases[] = {
      {"during the transfer", 2, "'pending'", std::nullopt,
       [](test::FakeBackend& b) { b.set_upload_intake({std::nullopt, milliseconds(20)}); },
       [](const test::FakeBackend& b) { return b.upload_bytes_read() > 0; }, 3},
      {"during a final check", 5, "'uploading'", checking,
       [&](test::FakeBackend& b) {
         b.put_object("m-1/m-1.ogg", bytes);
         b.script(BackendRoute::ObjectList, {200, "[]", seconds(30)});
       },
       [](const test::FakeBackend& b) { return b.requests(BackendRoute::ObjectList).size() == 1; }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBackend backend;
    backend.add_token(TOKEN);
    backend.add_meeting("m-1");
    const fs::path db_file = fs::path(home_.path()) / c.name / "upload_queue.db";
    auto db = UploadDb::open(db_file, clock_);
    ASSERT_TRUE(db.has_value());
    auto config = loopback(backend);
    config.request_timeout = seconds(2);
    auto queue = QueueManager::create(*db, events_.sink(), config);
    ASSERT_TRUE(queue->enqueue(request(file(outside_ / "m-1.ogg", bytes))).has_value());
    {
      auto raw = sqlite::Connection::open(db_file.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(raw.has_value());
      ASSERT_TRUE(raw->exec(fmt::format("UPDATE upload_queue SET status = {}, retry_count = {}", c.status,
                                        c.retry_count)
                                .c_str())
                      .has_value());
    }
    c.arrange(backend);
    queue->start_processing();
    ASSERT_TRUE(eventually([&] { return c.busy(backend); }, seconds(30)));

    queue->shutdown();
    auto entry = (*db)->get_entries(std::nullopt, std::nullopt).value().front();
    EXPECT_EQ(entry.status, UploadStatus::Pending);
    EXPECT_EQ(entry.retry_count, c.retry_count);
    EXPECT_EQ(entry.error_message, c.message);
    // The transfer ends after all (or the check gives up): nothing changes.
    backend.set_upload_intake({});
    ASSERT_TRUE(queue->wait_processor_ended(seconds(30)));
    entry = (*db)->get_entries(std::nullopt, std::nullopt).value().front();
    EXPECT_EQ(entry.status, UploadStatus::Pending);
    EXPECT_EQ(entry.retry_count, c.retry_count);
    EXPECT_TRUE(backend.requests(BackendRoute::MeetingUpdate).empty());

    // The next start takes it up as it was.
    EXPECT_EQ((*db)->reset_stale_uploading(), (StaleReset{}));
    auto next = QueueManager::create(*db, events_.sink(), config);
    next->set_auth_token(USER, TOKEN);
    next->start_processing();
    next_wait();
    entry = (*db)->get_entries(std::nullopt, std::nullopt).value().front();
    EXPECT_EQ(entry.status, UploadStatus::Synced);
    EXPECT_EQ(entry.retry_count, c.retry_count_at_the_end);
    EXPECT_EQ(backend.object("m-1/m-1.ogg").value().body, bytes);
    next->shutdown();
    ASSERT_TRUE(next->wait_processor_ended(seconds(30)));
  }
}

TEST_F(QueueTest, MinutesGenerationIsRecordedOnce) {
  EXPECT_EQ(queue_->was_mom_triggered("m-1"), false);
  ASSERT_TRUE(db_->upsert_idempotency_key({"mom:m-1", "generate_mom", "m-1", "pending", START, START}).has_value());
  EXPECT_EQ(queue_->was_mom_triggered("m-1"), false);
  ASSERT_TRUE(queue_->record_mom_triggered("m-1").has_value());
  EXPECT_EQ(queue_->was_mom_triggered("m-1"), true);
  ASSERT_TRUE(db_->upsert_idempotency_key({"mom:m-1", "generate_mom", "m-1", "completed", START, START}).has_value());
  EXPECT_EQ(queue_->was_mom_triggered("m-1"), true);
  // A failed read is no answer: "not triggered" would start it again.
  exec_sql("DROP TABLE idempotency_keys");
  const auto unreadable = queue_->was_mom_triggered("m-1");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "Database error: no such table: idempotency_keys");
  EXPECT_FALSE(queue_->record_mom_triggered("m-2").has_value());
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing

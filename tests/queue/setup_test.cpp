// The upload queue's part of the start-up step.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "app/dispatcher.h"
#include "app/setup_queue.h"
#include "base/error_reporter.h"
#include "capture/log_capture.h"
#include "headless_program.h"
#include "queue_fixture.h"
#include "shell/headless.h"
#include "support/eventually.h"

namespace tervanholt::upload::queue_testing {
namespace {

using shell::Answer;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }

  test_support::TempHome home_;
  shell::Paths paths_ = shell::Paths::from_env(home_env());
  std::shared_ptr<ProcessorClock> clock_ = std::make_shared<ProcessorClock>();
  test::FakeBackend backend_;
  shell::HeadlessShell shell_{app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                              paths_};

  std::map<std::string, std::string> home_env() const {
    return {{"HOME", home_.path()}, {"XDG_DATA_HOME", home_.path() + "/data"}};
  }
};

TEST_F(SetupTest, OpensTheDatabaseStartsTheProcessorAndRegistersTheQueue) {
  // An unsaved recording the first orphan sweep must not take.
  const auto folder = recordings_folder();
  ASSERT_TRUE(folder.has_value());
  std::ofstream(*folder / "recording_old.ogg") << "x";

  auto queue = app::setup_upload_queue(shell_.core(), loopback(backend_), clock_);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(shell_.core()->state().get<QueueManager>(), queue);
  EXPECT_TRUE(fs::exists(fs::path(home_.path()) / "data/com.dunmere.tervanholt/upload_queue.db"));
  // The processor runs: its first statistics reach the windows, then it idles.
  auto stats = shell_.wait_event("upload:stats", seconds(10));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->payload["stats"]["total"], 0);
  const auto idle = clock_->next_wait(0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->length, QueueManager::IDLE_WAIT);
  // The orphan sweep ran once: its bound is stored, the old file stays.
  EXPECT_TRUE(queue->db()->get_setting("orphan_sweep_since").value().has_value());
  EXPECT_TRUE(fs::exists(*folder / "recording_old.ogg"));

  auto answer = shell_.call("check_mom_idempotency", Json{{"meetingId", "m-1"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value, false);

  queue->shutdown();
  EXPECT_TRUE(queue->wait_processor_ended(seconds(30)));
}

// A database that cannot be opened at start (another process holds it
// locked past the 5 s wait, or something is in the way) is reported once; the
// queue's commands say why meanwhile, and the queue opens in the background
// as soon as it can, without a restart.
TEST_F(SetupTest, ADatabaseThatCannotBeOpenedAtStartOpensLater) {
  const fs::path data = fs::path(home_.path()) / "data/com.dunmere.tervanholt";
  struct Case {
    const char* name;
    std::function<std::function<void()>()> block;  // returns what unblocks it
    std::string why;
  };
  const Case cases[] = {
      {"a folder in its place",
       [&] {
         fs::create_directories(data / "upload_queue.db");
         return std::function<void()>([&] { fs::remove_all(data / "upload_queue.db"); });
       },
       "Database error: unable to open database file"},
      {"locked by another connection",
       [&] {
         auto holder = std::make_shared<sqlite::Connection>(
             sqlite::Connection::open((data / "upload_queue.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                 .value());
         EXPECT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held (x);").has_value());
         return std::function<void()>([holder]() mutable { EXPECT_TRUE(holder->exec("COMMIT").has_value()); holder.reset(); });
       },
       "Database error: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    auto unblock = c.block();
    auto reporter = std::make_shared<base::RecordingErrorReporter>();
    base::set_error_reporter(reporter);
    auto clock = std::make_shared<ProcessorClock>();
    shell::HeadlessShell shell(app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                               paths_);

    EXPECT_EQ(app::setup_upload_queue(shell.core(), loopback(backend_), clock), nullptr);
    EXPECT_EQ(shell.core()->state().get<QueueManager>(), nullptr);
    for (const auto& [command, args] : {std::pair{"get_upload_queue_stats", Json{{"userId", nullptr}}},
                                        std::pair{"enqueue_upload", Json{{"request", Json::object()}}}}) {
      auto answer = shell.call(command, args);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->kind, Answer::Kind::Err);
      EXPECT_EQ(answer->value, "The upload queue is not open yet: " + c.why) << command;
    }

    // Still blocked at the next try: no second report.
    auto wait = clock->next_wait(0);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->length, app::QUEUE_OPEN_RETRY);
    clock->reach(*wait);
    wait = clock->next_wait(wait->number);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(wait->length, app::QUEUE_OPEN_RETRY);
    EXPECT_EQ(shell.core()->state().get<QueueManager>(), nullptr);

    unblock();
    clock->reach(*wait);
    ASSERT_TRUE(test_support::eventually([&] { return shell.core()->state().get<QueueManager>() != nullptr; }));
    auto stats = shell.call("get_upload_queue_stats", Json{{"userId", nullptr}});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->kind, Answer::Kind::Ok) << stats->value.dump();
    EXPECT_EQ(stats->value["total"], 0);
    // The processor runs: its first statistics reach the windows.
    EXPECT_TRUE(shell.wait_event("upload:stats", seconds(10)).has_value());

    base::set_error_reporter(nullptr);
    const auto reports = reporter->messages();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Failed to initialize upload queue: " + c.why);
    auto queue = shell.core()->state().get<QueueManager>();
    queue->shutdown();
    EXPECT_TRUE(queue->wait_processor_ended(seconds(30)));
  }
}

// A damaged database is set aside with its -wal and -shm, a new one
// begins, and that is logged and reported once; the queue and its commands
// work. Random bytes are caught before SQLite could clear the -wal; a
// database whose pages are gone is caught when it is opened.
TEST_F(SetupTest, ADamagedDatabaseIsSetAsideAndANewOneBegun) {
  const fs::path data = fs::path(home_.path()) / "data/com.dunmere.tervanholt";
  // 2023-11-14 22:13:20 UTC, the clock's start.
  const fs::path aside = data / "upload_queue.db.damaged-20231114T221320Z";
  struct Case {
    const char* name;
    std::function<std::string()> damage;  // writes the file; its bytes
    bool log_kept;                        // the -wal and -shm keep their bytes
  };
  const Case cases[] = {
      {"random bytes",
       [&] {
         std::string noise(8192, '\0');
         for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
         std::ofstream(data / "upload_queue.db", std::ios::binary) << noise;
         return noise;
       },
       true},
      {"a database whose pages are gone",
       [&] {
         {
           auto db = UploadDb::open(data / "upload_queue.db", clock_);
           EXPECT_TRUE(db.has_value());
         }
         std::string bytes = read_all(data / "upload_queue.db");
         std::fill(bytes.begin() + 100, bytes.end(), '\0');
         std::ofstream(data / "upload_queue.db", std::ios::binary) << bytes;
         return bytes;
       },
       false},
      // An earlier session met damage that its pages still hold.
      {"a database noted damaged in an earlier session",
       [&] {
         {
           auto db = UploadDb::open(data / "upload_queue.db", clock_);
           EXPECT_TRUE(db.has_value());
         }
         std::ofstream(data / "upload_queue.db.damage-found") << "Database error: database disk image is malformed";
         return read_all(data / "upload_queue.db");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    const std::string damaged = c.damage();
    std::ofstream(data / "upload_queue.db-wal", std::ios::binary) << "old log";
    std::ofstream(data / "upload_queue.db-shm", std::ios::binary) << "old index";

    auto reporter = std::make_shared<base::RecordingErrorReporter>();
    base::set_error_reporter(reporter);
    shell::HeadlessShell shell(app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                               paths_);
    auto queue = app::setup_upload_queue(shell.core(), loopback(backend_), clock_);
    base::set_error_reporter(nullptr);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(shell.core()->state().get<QueueManager>(), queue);

    EXPECT_EQ(read_all(aside), damaged);
    EXPECT_TRUE(fs::exists(aside.string() + "-wal") || !c.log_kept);
    if (c.log_kept) {
      EXPECT_EQ(read_all(aside.string() + "-wal"), "old log");
      EXPECT_EQ(read_all(aside.string() + "-shm"), "old index");
    }
    const auto reports = reporter->messages();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, base::ReportLevel::Error);
    EXPECT_NE(reports[0].message.find("set aside as " + aside.string()), std::string::npos) << reports[0].message;
    EXPECT_FALSE(fs::exists(data / "upload_queue.db.damage-found"));

    auto stats = shell.call("get_upload_queue_stats", Json{{"userId", nullptr}});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->kind, Answer::Kind::Ok) << stats->value.dump();
    EXPECT_EQ(stats->value["total"], 0);
    queue->shutdown();
    EXPECT_TRUE(queue->wait_processor_ended(seconds(30)));
  }
}

// A damage note whose database is gone (removed by hand, say) speaks of
// nothing: it goes quietly, and the queue opens on a new database without
// an error at this start or the next.
TEST_F(SetupTest, ADamageNoteWithoutItsDatabaseGoesQuietly) {
  const fs::path data = fs::path(home_.path()) / "data/com.dunmere.tervanholt";
  fs::create_directories(data);
  std::ofstream(data / "upload_queue.db.damage-found") << "Database error: database disk image is malformed";
  tervanholt::testing::LogCapture log("tervanholt_lib");
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  auto queue = app::setup_upload_queue(shell_.core(), loopback(backend_), clock_);
  base::set_error_reporter(nullptr);
  ASSERT_NE(queue, nullptr);

  EXPECT_FALSE(fs::exists(data / "upload_queue.db.damage-found"));
  EXPECT_TRUE(fs::exists(data / "upload_queue.db"));
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(reporter->messages().empty());
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error")) << line;
  queue->shutdown();
  EXPECT_TRUE(queue->wait_processor_ended(seconds(30)));
}

// The application data folder and the database's files are the user's
// alone, also when an earlier version made them readable by others.
TEST_F(SetupTest, TheDataFolderAndTheDatabaseAreTheUsersAlone) {
  const fs::path data = fs::path(home_.path()) / "data/com.dunmere.tervanholt";
  const mode_t old_mask = ::umask(022);
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  {
    auto db = UploadDb::open(data / "upload_queue.db", clock_);  // SQLite's own 0644
    ASSERT_TRUE(db.has_value());
  }
  for (const char* name : {"upload_queue.db", "upload_queue.db-wal", "upload_queue.db-shm"}) {
    if (fs::exists(data / name)) fs::permissions(data / name, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  }
  auto queue = app::setup_upload_queue(shell_.core(), loopback(backend_), clock_);
  ::umask(old_mask);
  ASSERT_NE(queue, nullptr);
  ASSERT_TRUE(queue->db()->set_setting("probe", "x").has_value());  // the log and its index exist now

  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  for (const char* name : {"upload_queue.db", "upload_queue.db-wal", "upload_queue.db-shm"}) {
    ASSERT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(fs::status(data / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // Its parents are the user's business.
  EXPECT_NE(fs::status(data.parent_path()).permissions() & fs::perms::others_exec, fs::perms::none);
  queue->shutdown();
  EXPECT_TRUE(queue->wait_processor_ended(seconds(30)));
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing

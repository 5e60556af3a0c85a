// The upload queue's part of the start-up step.
#include "app/dispatcher.h"
#include "app/setup_queue.h"
#include "base/error_reporter.h"
#include "queue_fixture.h"
#include "shell/headless.h"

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

TEST_F(SetupTest, ADatabaseThatCannotBeOpenedLeavesNoQueue) {
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  // A folder where the database file should be.
  fs::create_directories(fs::path(home_.path()) / "data/com.dunmere.tervanholt/upload_queue.db");

  EXPECT_EQ(app::setup_upload_queue(shell_.core(), loopback(backend_), clock_), nullptr);
  EXPECT_EQ(shell_.core()->state().get<QueueManager>(), nullptr);
  const auto reports = reporter->messages();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].message.starts_with("Failed to initialize upload queue: Database error: ")) << reports[0].message;
  base::set_error_reporter(nullptr);

  auto answer = shell_.call("enqueue_upload", Json{{"request", Json::object()}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::Err);
  EXPECT_EQ(answer->value, "state not managed for field `queue` on command `enqueue_upload`");
}

}  // namespace
}  // namespace tervanholt::upload::queue_testing

#pragma once
// The queue's commands through the dispatcher, on the headless shell with the
// queue as managed state and the private HOME's folders.
#include <string>

#include "app/dispatcher.h"
#include "commands/handlers.h"
#include "queue_fixture.h"
#include "shell/headless.h"

namespace tervanholt::upload::queue_testing {

class CommandTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    shell_.core()->state().manage(queue_);
  }

  // The command's answer: the value, or "error: {text}".
  Json call(const std::string& command, Json args = Json::object()) {
    auto answer = shell_.call(command, std::move(args));
    if (!answer) return "no answer";
    if (answer->kind == shell::Answer::Kind::Err) return "error: " + answer->value.get<std::string>();
    return answer->value;
  }

  std::optional<LocalRecording> recording_row(const std::string& meeting) const {
    auto r = db_->get_local_recording(meeting);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  fs::path downloads() const { return fs::path(home_.path()) / "Downloads"; }

  shell::HeadlessShell shell_{app::ipc_handler(std::make_shared<const app::Dispatcher>(commands::default_handlers())),
                              shell::Paths::from_env({{"HOME", home_.path()}})};
};

}  // namespace tervanholt::upload::queue_testing

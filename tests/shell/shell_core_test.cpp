/*
 * Checks the shell core from two sides. Resolver, ManagedState and Paths are used on their own,
 * while the rest runs inside a HeadlessShell: call() hands an invocation to the test's handler on
 * the shell's main thread and gives the caller the Answer. What the handler emits, sends as
 * progress or closes is recorded by the shell, and the tests read it back with events(),
 * progress() and closed_windows(). Reads follow a finished call() or run_on_main(), because work
 * started on other threads reaches those records through the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/headless.h"
#include "shell/resolver.h"

using namespace tervanholt;
using shell::Answer;
using shell::HeadlessShell;
using shell::Json;

namespace {

shell::Paths test_paths() { return shell::Paths::from_env({{"HOME", "/nonexistent-home"}}); }

}  // namespace

TEST(Resolver, AnswersExactlyOnceAndReportsMisuse) {
  std::vector<Answer> got;
  std::vector<std::string> misuse;
  auto sink = [&](Answer a) { got.push_back(std::move(a)); };
  auto report = [&](const std::string& what) { misuse.push_back(what); };
  {
    shell::Resolver r(sink, report);
    r.resolve(1);
    r.reject("late");  // dropped
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 1);
  ASSERT_EQ(misuse.size(), 1u);
  {
    // Both resolvers end at the closing brace, but only the one moved into still owes an answer.
    // So got grows from 1 to 2 and misuse from 1 to 2; a moved-from resolver that answered too
    // would make them 3.
    shell::Resolver r(sink, report);
    shell::Resolver moved = std::move(r);  // the moved-from resolver owes nothing
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, Answer::Kind::Err);  // dropped unanswered: the caller still hears back
  EXPECT_EQ(misuse.size(), 2u);
}

TEST(HeadlessShell, UnknownCommandIsAnsweredByTheShell) {
  // Returning false tells the shell that the handler does not know the command, so the shell
  // writes the error itself.
  HeadlessShell s([](shell::Invocation&) { return false; }, test_paths());
  auto a = s.call("nope");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Answer::Kind::Err);
  EXPECT_EQ(a->value, "command nope not found");
}

TEST(HeadlessShell, HandlerRunsOnTheMainThreadAndThrowingIsContained) {
  std::thread::id handler_thread;
  // The handler needs the shell's loop before the shell exists, so it goes through this pointer,
  // which must be set before the first call.
  HeadlessShell* self = nullptr;
  bool on_main = false;
  HeadlessShell s(
      [&](shell::Invocation& inv) {
        handler_thread = std::this_thread::get_id();
        on_main = self->loop().is_main_thread();
        if (inv.command == "boom") throw std::runtime_error("bad");
        inv.resolver.resolve("fine");
        return true;
      },
      test_paths());
  self = &s;
  EXPECT_EQ(s.call("x")->value, "fine");
  EXPECT_TRUE(on_main);
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  // The handler throws before it resolves, so this Err is not its own; the call after it shows
  // that the loop still serves commands.
  auto a = s.call("boom");
  EXPECT_EQ(a->kind, Answer::Kind::Err);
  EXPECT_EQ(s.call("x")->value, "fine");
}

TEST(HeadlessShell, EventsAndProgressFromOtherThreadsArriveInOrder) {
  HeadlessShell s(
      [](shell::Invocation& inv) {
        auto app = inv.app;
        auto channel = app->progress_channel(9);
        // Moved out of the invocation so that it can be answered after the handler has returned
        // true; the worker shares ownership until then.
        auto res = std::make_shared<shell::Resolver>(std::move(inv.resolver));
        app->runtime().spawn([app, channel, res] {
          for (int i = 0; i < 200; ++i) {
            channel.send(i);
            app->emit("tick", i);
          }
          // Answered last, so when call() returns, all 200 sends and emits have been made and the
          // checks need no waiting.
          res->resolve(nullptr);
        });
        return true;
      },
      test_paths());
  ASSERT_TRUE(s.call("go"));
  auto progress = s.progress(9);
  ASSERT_EQ(progress.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(progress[i], i);
  auto events = s.events();
  ASSERT_EQ(events.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(events[i].payload, i);
}

TEST(HeadlessShell, WindowsCloseByLabel) {
  HeadlessShell s(
      [](shell::Invocation& inv) {
        auto w = inv.app->get_window("main");
        if (w) w->close();
        inv.resolver.resolve(w != nullptr);
        return true;
      },
      test_paths());
  EXPECT_EQ(s.call("close")->value, true);
  EXPECT_EQ(s.call("close")->value, false);  // already gone
  EXPECT_EQ(s.closed_windows(), std::vector<std::string>{"main"});
}

TEST(HeadlessShell, EmitToReachesOnlyThatWindowAndOnlyWhileItExists) {
  HeadlessShell s(nullptr, test_paths());
  s.core()->add_window("oauth");
  std::thread other([&] {
    s.core()->emit_to("main", "secret", "for main");
    s.core()->emit("all", 1);
    s.core()->emit_to("nowhere", "lost", 2);
  });
  other.join();
  s.run_on_main([&] { s.core()->get_window("main")->close(); });
  s.run_on_main([&] { s.core()->emit_to("main", "late", 3); });
  s.run_on_main([] {});
  const auto events = s.events();
  // Of four emits two arrive: "lost" names no window and "late" comes after main was closed. The
  // broadcast is recorded once, with an empty target, although two windows were open.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "secret");
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, "for main");
  EXPECT_EQ(events[1].name, "all");
  EXPECT_EQ(events[1].target, "");
}

namespace opaque {
// Stays incomplete, so neither sizeof nor typeid compiles on it; the lookup by type has to work
// without them.
class NeverDefined;
}

TEST(ManagedState, LooksUpByTypeEvenWhenIncomplete) {
  shell::ManagedState st;
  EXPECT_EQ(st.get<opaque::NeverDefined>(), nullptr);
  auto holder = std::make_shared<int>(5);
  // The aliasing constructor shares ownership of the int, so nothing ever deletes the incomplete
  // type. The cast pointer is only compared with null, never dereferenced.
  st.manage(std::shared_ptr<opaque::NeverDefined>(holder, reinterpret_cast<opaque::NeverDefined*>(holder.get())));
  st.manage(std::make_shared<int>(7));
  EXPECT_NE(st.get<opaque::NeverDefined>(), nullptr);
  EXPECT_EQ(*st.get<int>(), 7);
}

TEST(Paths, FollowTheXdgFolders) {
  auto p = shell::Paths::from_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}});
  EXPECT_EQ(p.app_data_dir, "/d/com.dunmere.tervanholt");
  EXPECT_EQ(p.app_config_dir, "/h/.config/com.dunmere.tervanholt");
  EXPECT_EQ(p.download_dir, "/h/Downloads");
  auto rel = shell::Paths::from_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}});
  EXPECT_EQ(rel.app_data_dir, "/h/.local/share/com.dunmere.tervanholt");
}

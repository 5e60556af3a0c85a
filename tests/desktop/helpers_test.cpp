// The desktop front's pieces that need no display: the bridge put into the
// page, the one-time byte answers, menu shortcuts as GTK binds them, and the
// main loop on GLib.
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "shell/desktop/accelerator.h"
#include "shell/desktop/bytes_table.h"
#include "shell/desktop/glib_main_loop.h"
#include "shell/desktop/page_bridge.h"
#include "support/process.h"
#include "support/requirement.h"

using namespace tervanholt;
using namespace tervanholt::shell::desktop;

namespace {

// The default nonce holds "+", "/" and "=", which base64 text may contain, so the cases also show
// that these reach the attribute unescaped.
std::string inject(const std::string& page, const std::string& nonce = "N0nce+/=") {
  std::vector<std::uint8_t> bytes(page.begin(), page.end());
  auto out = inject_bridge(bytes, nonce);
  return std::string(out.begin(), out.end());
}

// Built from bridge_script() itself, so the expectations fix where the script goes and how it is
// wrapped, not what it says.
std::string tag(const std::string& nonce = "N0nce+/=") {
  return "<script nonce=\"" + nonce + "\">" + bridge_script() + "</script>";
}

}  // namespace

TEST(PageBridge, GoesFirstIntoTheHeadUnderThePagesNonce) {
  struct Case {
    std::string page;
    std::string expected;
  };
  // The place falls back step by step: after the opening head tag, in either letter case and with
  // attributes, else after the doctype, else at the very front, so an empty page becomes the tag
  // alone.
  const std::vector<Case> cases = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>" + tag() + "<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><script src=/a.js></script>", "<HTML><HEAD lang=\"en\">" + tag() + "<script src=/a.js></script>"},
      // "<header>" is no head.
      {"<body><header>x</header><head>", "<body><header>x</header><head>" + tag()},
      {"<!DOCTYPE html><p>no head</p>", "<!DOCTYPE html>" + tag() + "<p>no head</p>"},
      {"<p>bare</p>", tag() + "<p>bare</p>"},
      {"", tag()},
  };
  for (const auto& c : cases) EXPECT_EQ(inject(c.page), c.expected) << c.page;
  // An HTML parser ends the element at the first "</script", wherever it stands, and would take
  // the rest of the bridge for page text.
  EXPECT_EQ(bridge_script().find("</script"), std::string::npos);
  EXPECT_NE(bridge_script().find(std::string("handlers.") + std::string(IPC_HANDLER_NAME) + ";"), std::string::npos);
}

TEST(PageBridge, WorksWithThePagesTransport) {
  const char* node = "/usr/bin/node";
  REQUIRE_AVAILABLE(::access(node, X_OK) == 0, "nodejs", "scripts/packages-test.txt");
  const auto file = std::filesystem::temp_directory_path() / ("bridge-" + std::to_string(::getpid()) + ".js");
  // The temporary stream closes at the end of this statement, so the script is written out before
  // node starts.
  std::ofstream(file) << bridge_script();
  const pid_t pid = test_support::spawn_quiet(
      {node, TERVANHOLT_SOURCE_DIR "/tests/desktop/bridge_check.js", file.string(), TERVANHOLT_SOURCE_DIR "/dist/js/ipc.js"},
      {}, {});
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove(file);
  // The exit code means something only after a normal exit, so a node killed by a signal fails
  // here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bridge_check.js failed; run it by hand to see why";
}

TEST(BytesTable, EachAnswerIsHandedOutOnceUnderAnUnguessableToken) {
  auto clock = std::make_shared<base::ManualClock>();
  BytesTable table(clock, std::chrono::seconds(120));
  auto a = table.put({1, 2, 3});
  auto b = table.put({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(table.take("not-a-token"), std::nullopt);
  EXPECT_EQ(table.take(*a), (shell::Bytes{1, 2, 3}));
  EXPECT_EQ(table.take(*a), std::nullopt);
  // An empty answer comes back as empty bytes, which differs from the nullopt of an unknown or
  // used token.
  EXPECT_EQ(table.take(*b), shell::Bytes{});
  EXPECT_EQ(table.size(), 0u);
}

TEST(BytesTable, AnAnswerNobodyFetchedIsDropped) {
  auto clock = std::make_shared<base::ManualClock>();
  BytesTable table(clock, std::chrono::seconds(120));
  auto old_one = table.put(shell::Bytes(1 << 20, 7));
  clock->advance(std::chrono::seconds(119));
  auto new_one = table.put({9});
  EXPECT_EQ(table.size(), 2u);
  clock->advance(std::chrono::seconds(1));
  // The limit is inclusive: at 119 seconds the first answer still counted, at exactly 120 it is
  // gone, while the second is 1 second old and stays.
  EXPECT_EQ(table.take(*old_one), std::nullopt);
  EXPECT_EQ(table.take(*new_one), shell::Bytes{9});
}

TEST(Accelerators, BindAsGtkKeysWithCtrl) {
  struct Case {
    std::string text;
    guint key;
    int modifiers;
  };
  // A letter binds as its lower-case key even with Shift, which shows only in the mask.
  const std::vector<Case> cases = {
      {"Ctrl+N", GDK_KEY_n, GDK_CONTROL_MASK},
      {"Ctrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"Ctrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"Ctrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
      {"F11", GDK_KEY_F11, 0},
      {"Ctrl+Shift+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
  };
  for (const auto& c : cases) {
    auto parsed = shell::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto gtk = to_gtk_accelerator(*parsed);
    ASSERT_TRUE(gtk) << c.text;
    EXPECT_EQ(gtk->key, c.key) << c.text;
    EXPECT_EQ(static_cast<int>(gtk->modifiers), c.modifiers) << c.text;
  }
}

TEST(GLibMainLoop, RunsPostedWorkInOrderOnTheMainThreadAndDrainsOnQuit) {
  GLibMainLoop loop;
  EXPECT_TRUE(loop.is_main_thread());
  std::vector<int> order;
  // Atomic because work run on a wrong thread would set it there; the plain vector relies on this
  // staying false.
  std::atomic<bool> others_on_main{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      EXPECT_FALSE(loop.is_main_thread());
      for (int i = 0; i < 250; ++i)
        loop.post([&, t, i] {
          if (!loop.is_main_thread()) others_on_main = true;
          // 2037 is item 37 of poster 2; division and remainder by 1000 take it apart again below.
          order.push_back(t * 1000 + i);
        });
    });
  }
  // With the posters joined, their 4 * 250 items are queued before the one that quits, which makes
  // -1 the last of 1001.
  for (auto& p : posters) p.join();
  // Work posted before quit() still runs, also what it posts itself.
  loop.post([&] {
    loop.quit();
    loop.post([&] { order.push_back(-1); });
  });
  loop.run();
  EXPECT_FALSE(others_on_main);
  ASSERT_EQ(order.size(), 1001u);
  EXPECT_EQ(order.back(), -1);
  // Each poster's work ran in the order it was posted.
  std::vector<int> last(4, -1);
  for (int v : order) {
    // Without this, -1 would pass for poster 0, since -1 / 1000 is 0, and its remainder -1 would
    // fail the comparison.
    if (v < 0) continue;
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

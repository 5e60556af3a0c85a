#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop_env.h"
#include "platform/gio_opener.h"
#include "platform/recording_opener.h"
#include "support/eventually.h"

using namespace tervanholt;
using platform::OpenerError;
using test_support::DesktopEnv;
using test_support::eventually;

namespace {

// A file manager on the test's session bus that records the items it is asked to show.
class FakeFileManager {
 public:
  // Each step runs only if the one before succeeded, and ok() reports the outcome. The object is
  // added before the name is requested, so a caller that finds the name also finds ShowItems. The
  // thread starts last and even after a failure, which lets the destructor join it
  // unconditionally; from then on only that thread uses the connection until the join.
  explicit FakeFileManager(const std::string& address) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    bus_ = raw;
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0);
    ok_ = r >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        // A positive result means a message was handled and more may be queued, so the queue is
        // drained before waiting. The wait is capped at 50,000 microseconds, so a set stop_ is
        // noticed within about 50 ms.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  // The thread must have ended before the connection is released, because it uses bus_ in its
  // loop.
  ~FakeFileManager() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs on the manager's own thread, from within sd_bus_process. The URI array and its strings
  // belong to this function and are freed one by one; startup points into the message and must not
  // be freed.
  static int show_items(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    char** uris = nullptr;
    const char* startup = nullptr;
    int r = sd_bus_message_read_strv(m, &uris);
    if (r >= 0) r = sd_bus_message_read(m, "s", &startup);
    if (r < 0) return r;
    {
      // The items are recorded before the reply goes out, so a caller that waits for the reply
      // finds them in shown() at once.
      std::lock_guard lock(self->mutex_);
      for (char** u = uris; u && *u; ++u) self->shown_.emplace_back(*u);
    }
    for (char** u = uris; u && *u; ++u) free(*u);
    free(uris);
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", show_items, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

// Whether the handler was started with one of these targets.
bool opened(const std::vector<std::string>& targets) {
  // The handler writes its log at its own pace, so a single look could come too early. The log is
  // not emptied between tests of one process, so a target should be used by one test only, or an
  // older line would match.
  return eventually([&] {
    for (const auto& line : DesktopEnv::get().opened())
      for (const auto& target : targets)
        if (line == target) return true;
    return false;
  });
}

}  // namespace

TEST(GioOpener, OpensUrlsWithTheDefaultHandler) {
  auto opener = platform::gio_opener(DesktopEnv::get().bus_address());
  ASSERT_TRUE(opener->open_url("https://example.com/help?topic=a").has_value());
  EXPECT_TRUE(opened({"https://example.com/help?topic=a"}));
  ASSERT_TRUE(opener->open_url("mailto:someone@example.com").has_value());
  EXPECT_TRUE(opened({"mailto:someone@example.com"}));
}

TEST(GioOpener, RefusesWhatIsNoUrlOrNoAbsolutePath) {
  auto opener = platform::gio_opener(DesktopEnv::get().bus_address());
  auto bad = opener->open_url("no scheme here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OpenerError::Kind::InvalidUrl);
  // Both calls are made while the list is built; the loop then holds their results to the same
  // error kind and text.
  for (auto r : {opener->open_path("relative/folder"), opener->reveal("relative/file.ogg")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OpenerError::Kind::InvalidPath);
    // A search from position 0 that returns 0 is a test for the prefix.
    EXPECT_EQ(r.error().message().rfind("not an absolute path: relative/", 0), 0u) << r.error().message();
  }
  // A scheme nothing handles is the desktop's error, not a success.
  auto unhandled = opener->open_url("ftp://example.com/file");
  ASSERT_FALSE(unhandled);
  EXPECT_EQ(unhandled.error().kind, OpenerError::Kind::LaunchFailed);
  EXPECT_FALSE(unhandled.error().message().empty());
}

TEST(GioOpener, RevealAsksTheFileManagerToShowTheItem) {
  FakeFileManager manager(DesktopEnv::get().bus_address());
  ASSERT_TRUE(manager.ok());
  // The space in the folder name shows that the path is percent-encoded: "rec dir" has to arrive
  // as "rec%20dir". Neither the folder nor the file is created here.
  const std::filesystem::path file = DesktopEnv::get().root + "/rec dir/meeting.ogg";
  auto opener = platform::gio_opener(DesktopEnv::get().bus_address());
  ASSERT_TRUE(opener->reveal(file).has_value());
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + DesktopEnv::get().root + "/rec%20dir/meeting.ogg"});
}

TEST(GioOpener, RevealWithoutAFileManagerOpensTheFolder) {
  // No FakeFileManager lives in this test, so nothing it provides owns the file manager's name.
  // Only the folder is created, as it is the folder that gets opened.
  const std::filesystem::path folder = DesktopEnv::get().root + "/recordings";
  std::filesystem::create_directories(folder);
  auto opener = platform::gio_opener(DesktopEnv::get().bus_address());
  ASSERT_TRUE(opener->reveal(folder / "meeting.ogg").has_value());
  // GIO hands a local folder over as a URI or as a path.
  EXPECT_TRUE(opened({"file://" + folder.string(), folder.string()}));
}

TEST(RecordingOpener, RecordsEveryCallAndFailsWhenScripted) {
  platform::RecordingOpener opener;
  using K = platform::RecordingOpener::Call::Kind;
  EXPECT_TRUE(opener.open_url("https://a").has_value());
  EXPECT_TRUE(opener.open_path("/x").has_value());
  // The scripted failure changes the result but not the recording: the refused reveal is still the
  // third of the four calls expected below. Passing nullopt makes the next call succeed again.
  opener.fail_with(OpenerError{OpenerError::Kind::LaunchFailed, "nothing opens that"});
  auto failed = opener.reveal("/x/y.ogg");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "nothing opens that");
  opener.fail_with(std::nullopt);
  EXPECT_TRUE(opener.open_url("tel:1").has_value());
  EXPECT_EQ(opener.calls(), (std::vector<platform::RecordingOpener::Call>{
                                {K::OpenUrl, "https://a"}, {K::OpenPath, "/x"}, {K::Reveal, "/x/y.ogg"}, {K::OpenUrl, "tel:1"}}));
}

TEST(UnavailableOpener, RefusesEverything) {
  auto opener = platform::unavailable_opener();
  auto r = opener->open_url("https://a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no opener is available on this shell");
}

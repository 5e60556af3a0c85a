// Single instance over the real socket and lock in a private runtime folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/second_instance.h"
#include "base/fd.h"
#include "platform/single_instance.h"
#include "shell/headless.h"
#include "support/process.h"

using namespace tervanholt;
using platform::SecondLaunch;
using platform::SingleInstance;
using platform::SingleInstanceError;
namespace fs = std::filesystem;

namespace {

// Later starts as the running instance received them.
struct Received {
  // Guards launches, which the running instance fills from its listener while the test thread
  // reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  SingleInstance::OnLaunch sink() {
    return [this](SecondLaunch l) {
      {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(l));
      }
      cv.notify_all();
    };
  }
  // Returns a copy made under the lock, so the caller can inspect it while more launches arrive.
  std::vector<SecondLaunch> get() {
    std::lock_guard lock(mutex);
    return launches;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The time-out limits how long a start waits for the running instance. Tests that expect no
  // answer pass a short one, the others keep five seconds so that a slow computer does not fail
  // them.
  platform::SingleInstanceOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    platform::SingleInstanceOptions o;
    // Points into the test's own home, so an instance the user really runs is neither found nor
    // disturbed.
    o.runtime_dir = runtime();
    o.answer_timeout = timeout;
    return o;
  }
  fs::path runtime() const { return fs::path(home_.path()) / "run"; }
  // This path and the next repeat the names claim() uses, because some tests put files there
  // before the first claim.
  fs::path folder() const { return runtime() / "com.dunmere.tervanholt"; }
  fs::path socket_file() const { return folder() / "instance.sock"; }

  test_support::TempHome home_;
};

SecondLaunch launch(std::vector<std::string> args, std::string cwd = "/work") { return {std::move(args), std::move(cwd)}; }

// Leaves a socket file that nobody listens on, as a killed instance does.
void leave_dead_socket(const fs::path& path) {
  // Closing a Unix socket does not remove its file. When fd goes out of scope the file stays
  // behind, and connecting to it is refused.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
}

TEST_F(SingleInstanceTest, TheFirstRunsAndLaterStartsHandOverTheirArguments) {
  // A claim has three results: an error, an instance to keep, or success with an empty pointer
  // once the arguments were handed to a running instance. That is why both the result and the
  // pointer inside it are checked.
  auto first = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask drops the file type and keeps the set-id and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Received received;
  (*first)->listen(received.sink());

  // 0xFF never occurs in valid UTF-8 and 0x01 is a control character; arguments are plain bytes
  // and must arrive unchanged. The empty argument after it in the second list must not get lost
  // either.
  const std::string with_nul_free_bytes = "tervanholt://x?\xFF\x01";
  for (const auto& args : {std::vector<std::string>{"/p", "--flag", "tervanholt://cb?code=1#f"},
                           std::vector<std::string>{"/p", with_nul_free_bytes, ""}}) {
    auto later = SingleInstance::claim(options(), launch(args, "/home/u/dir"));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE(*later) << "a later start must not become an instance";
  }
  // Each hand-over is confirmed only after the running instance took it.
  const auto got = received.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"/p", "--flag", "tervanholt://cb?code=1#f"}));
  EXPECT_EQ(got[0].cwd, "/home/u/dir");
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"/p", with_nul_free_bytes, ""}));

  // The arrow reaches the pointer inside the result, so this destroys the instance, which removes
  // its socket file and lets the next claim succeed.
  first->reset();
  EXPECT_FALSE(fs::exists(socket_file()));
  auto next = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next) << "after the instance ended, the next start runs";
}

TEST_F(SingleInstanceTest, AStartWaitsUntilTheRunningInstanceListens) {
  auto first = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_TRUE(first && *first);
  // Runs on a thread of its own because claim() blocks: the first instance exists but does not
  // listen yet, as in the moments while a real program starts up.
  auto later = std::async(std::launch::async, [&] { return SingleInstance::claim(options(), launch({"/p", "a"})); });
  // Still waiting after 200 milliseconds, well inside its five-second limit, instead of failing at
  // once.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Received received;
  (*first)->listen(received.sink());
  auto result = later.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
  // No wait is needed, since the later claim returned only after its launch had been taken.
  EXPECT_EQ(received.get().size(), 1u);
}

TEST_F(SingleInstanceTest, TheSocketOfADeadInstanceIsReplaced) {
  fs::create_directories(folder());
  // Mode 0744, which lets others list the folder; the claim has to tighten it to 0700.
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  leave_dead_socket(socket_file());
  // A failed ASSERT inside the helper ends only the helper, so its result is checked again here.
  ASSERT_TRUE(fs::is_socket(socket_file()));

  // Nobody holds the lock, which marks the socket file as a leftover that may be replaced.
  auto first = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "an open folder is closed to others";
  Received received;
  (*first)->listen(received.sink());
  auto later = SingleInstance::claim(options(), launch({"/p", "tervanholt://x"}));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(*later);
  EXPECT_EQ(received.get().size(), 1u);
}

TEST_F(SingleInstanceTest, ALiveInstanceIsNeverTakenOver) {
  // An instance holds the lock but (still) has no working socket.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  // flock() locks belong to the open file, not the process, so this descriptor blocks the claim
  // below although both are in one process.
  base::UniqueFd lock(::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // Seen from outside, this socket looks just like that of a dead instance; only the held lock
  // tells the two apart.
  leave_dead_socket(socket_file());
  struct stat before{};
  ASSERT_EQ(::stat(socket_file().c_str(), &before), 0);

  auto start = std::chrono::steady_clock::now();
  // Nobody will ever answer here, so the short limit keeps the test quick.
  auto claimed = SingleInstance::claim(options(std::chrono::milliseconds(300)), launch({"/p"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, SingleInstanceError::Kind::NoAnswer);
  // Tells the caller that the failure does not mean the field is free.
  EXPECT_TRUE(claimed.error().another_instance_runs());
  struct stat after{};
  ASSERT_EQ(::stat(socket_file().c_str(), &after), 0);
  // Binding anew would need the old file removed first, and the new one would normally have
  // another inode.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running instance's socket was replaced";
}

TEST_F(SingleInstanceTest, TheRunningInstanceTakesNothingFromAnotherUser) {
  auto opts = options();
  // The user id the other side must have. One that differs from our own makes connections from
  // this same user look foreign, so the test needs no second account.
  opts.peer_uid = ::geteuid() + 1;
  auto first = SingleInstance::claim(opts, launch({"/p"}));
  ASSERT_TRUE(first && *first);
  Received received;
  (*first)->listen(received.sink());
  // This start expects the right user and does connect, but the running instance ignores it, so
  // all it sees is silence until its two seconds are over.
  auto later = SingleInstance::claim(options(std::chrono::milliseconds(2000)), launch({"/p", "tervanholt://x"}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, SingleInstanceError::Kind::NoAnswer);
  EXPECT_TRUE(received.get().empty());
}

TEST_F(SingleInstanceTest, ALaterStartHandsNothingToAnotherUsersInstance) {
  auto first = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_TRUE(first && *first);
  Received received;
  (*first)->listen(received.sink());
  auto opts = options();
  // The reverse of the previous test: now the later start finds the wrong user at the other end
  // and stops before sending, hence PeerRefused and not NoAnswer.
  opts.peer_uid = ::geteuid() + 1;
  auto later = SingleInstance::claim(opts, launch({"/p", "tervanholt://x"}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, SingleInstanceError::Kind::PeerRefused);
  EXPECT_TRUE(later.error().another_instance_runs());
  first->reset();  // waits for the listener: nothing was handed over meanwhile
  EXPECT_TRUE(received.get().empty());
}

TEST_F(SingleInstanceTest, EndingIsNotHeldUpByASilentConnection) {
  // With a limit of 60 seconds the listener would wait a whole minute for the silent peer; ending
  // in under five shows that destruction breaks off that wait.
  auto first = SingleInstance::claim(options(std::chrono::seconds(60)), launch({"/p"}));
  ASSERT_TRUE(first && *first);
  Received received;
  (*first)->listen(received.sink());
  base::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_file().c_str());
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the listener take it
  const auto start = std::chrono::steady_clock::now();
  first->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SingleInstanceTest, WithoutAUsableFolderSingleInstanceIsOff) {
  auto opts = options();
  opts.runtime_dir.clear();
  auto none = SingleInstance::claim(opts, launch({"/p"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, SingleInstanceError::Kind::NoRuntimeDir);
  // A relative folder is refused like an empty one, because starts from different working folders
  // would resolve it differently and miss each other.
  opts.runtime_dir = "relative/run";
  EXPECT_EQ(SingleInstance::claim(opts, launch({"/p"})).error().kind, SingleInstanceError::Kind::NoRuntimeDir);

  // A link in place of the folder could point anywhere.
  fs::create_directories(runtime() / "elsewhere");
  fs::create_directory_symlink(runtime() / "elsewhere", folder());
  // Uses fresh options, as opts still holds the relative folder.
  auto linked = SingleInstance::claim(options(), launch({"/p"}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, SingleInstanceError::Kind::Folder);
  // No other instance was found, so a caller can tell this failure from NoAnswer and PeerRefused.
  EXPECT_FALSE(linked.error().another_instance_runs());
  // Nothing may be created behind the link either.
  EXPECT_FALSE(fs::exists(runtime() / "elsewhere" / "instance.sock"));
}

TEST_F(SingleInstanceTest, LaterStartsReachTheHandlerOnTheMainThread) {
  shell::HeadlessShell shell(nullptr, shell::Paths::from_env({{"HOME", "/nonexistent-home"}}));
  auto first = app::claim_instance({"/p"}, runtime());
  ASSERT_EQ(first.outcome, app::InstanceStart::Outcome::Run);
  ASSERT_TRUE(first.instance);
  // Must come before the next claim: that call blocks this thread, so nothing could start the
  // listener afterwards.
  app::listen_for_second_launches(first, shell.core());

  auto later = app::claim_instance({"/p", "--x", "tervanholt://cb?code=9#f"}, runtime());
  EXPECT_EQ(later.outcome, app::InstanceStart::Outcome::HandedOver);
  // The hand-over ends before the main thread has handled the launch, so the event has to be
  // waited for.
  auto event = shell.wait_event("deep-link-received", std::chrono::seconds(10));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, "tervanholt://cb?code=9#f");
  EXPECT_EQ(event->target, "main");
  std::optional<shell::WindowState> state;
  // Queued behind the launch handler on the same thread, so the handler has finished when the
  // state is read.
  shell.run_on_main([&] { state = shell.core()->get_window("main")->state(); });
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->focused) << "the main window is brought forward";

  // Without a runtime folder the program runs on, as a separate instance.
  auto off = app::claim_instance({"/p"}, "");
  // Still Run, but with no instance and a stated problem, which is how the caller learns that
  // later starts will not be handed over.
  EXPECT_EQ(off.outcome, app::InstanceStart::Outcome::Run);
  EXPECT_FALSE(off.instance);
  EXPECT_FALSE(off.problem.empty());
}

}  // namespace

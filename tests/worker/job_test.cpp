// The worker's command line: what the parent writes and the child reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcribe/job.h"

namespace tervanholt::test {
namespace {

using transcribe::Job;

// Checks how a Job is written as a command line and read back, and how the worker switch is
// recognised. from_args gives either a Job or an error text, to_args gives the arguments without
// the program name, and wants_transcribe_worker answers yes or no. The functions are called
// directly on lists of strings, mostly from tables, and no process is started.
struct ArgsCase {
  std::vector<std::string> args;
  std::expected<Job, std::string> want;
};

// Takes the speakers before the locale, unlike the fields of Job, so that most cases can leave the
// locale out.
Job job(std::string audio, std::uint32_t speakers, std::optional<std::string> locale = std::nullopt) {
  return Job{std::move(audio), std::move(locale), speakers};
}

// Everything after the first switch is read as pairs of flag and value. A missing value is
// reported before the flag's name is judged: a second switch at the very end "needs a value", but
// followed by "x" it is an "unknown flag".
TEST(JobFromArgs, ReadsClampsAndRefusesAsTheWorkerMust) {
  const std::string W = "--transcribe-worker";
  // The speaker count is read as an unsigned 32-bit number with at most one leading plus, then
  // clamped to 1 to 10. So 4294967295 still fits and becomes 10, while 4294967296 is one too large
  // and is refused, not clamped.
  const ArgsCase cases[] = {
      {{"tervanholt", W, "--audio", "/r/a.ogg"}, job("/r/a.ogg", 1)},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "+3"}, job("/r/a.ogg", 3)},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "0"}, job("/r/a.ogg", 1)},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "42"}, job("/r/a.ogg", 10)},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "4294967295"}, job("/r/a.ogg", 10)},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "-1"}, std::unexpected("bad --speakers -1")},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "4294967296"},
       std::unexpected("bad --speakers 4294967296")},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", ""}, std::unexpected("bad --speakers ")},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "+"}, std::unexpected("bad --speakers +")},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", " 3"}, std::unexpected("bad --speakers  3")},
      {{"tervanholt", W, "--audio", "/r/a.ogg", "--speakers", "++3"}, std::unexpected("bad --speakers ++3")},
      {{"tervanholt", W, "--audio"}, std::unexpected("--audio needs a value")},
      {{"tervanholt", W}, std::unexpected("--audio is required")},
      {{"tervanholt", W, "--speakers", "2"}, std::unexpected("--audio is required")},
      // A repeated flag replaces the earlier value.
      {{"tervanholt", W, "--audio", "/a.ogg", "--audio", "/b.ogg", "--locale", "de", "--locale", "fr"},
       job("/b.ogg", 1, "fr")},
      // Values are taken unchanged, even when they look like flags.
      {{"tervanholt", W, "--audio", "--speakers", "--locale", "--audio"}, job("--speakers", 1, "--audio")},
      // An empty locale is a locale.
      {{"tervanholt", W, "--audio", "/a.ogg", "--locale", ""}, job("/a.ogg", 1, "")},
      // Arguments before the switch are not read.
      {{"tervanholt", "--bogus", "x", W, "--audio", "/a.ogg"}, job("/a.ogg", 1)},
      {{"tervanholt", W, "--audio", "/a.ogg", W, "x"}, std::unexpected("unknown flag --transcribe-worker")},
      {{"tervanholt", W, "--audio", "/a.ogg", W}, std::unexpected("--transcribe-worker needs a value")},
      {{"tervanholt", W, "--audio", "/a.ogg", "--verbose", "1"}, std::unexpected("unknown flag --verbose")},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make empty arguments and stray spaces visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // Compares the whole result, so a refused case must also give the exact error text.
    EXPECT_EQ(Job::from_args(c.args), c.want);
  }
}

TEST(JobToArgs, WritesTheFlagsInOrderAndTheLocaleOnlyWhenSet) {
  // The path with a space stays a single argument and gets no quotes.
  EXPECT_EQ(job("/r/a b.ogg", 2).to_args(),
            (std::vector<std::string>{"--transcribe-worker", "--audio", "/r/a b.ogg", "--speakers", "2"}));
  // An empty locale that is set is still written, with its flag; the case above, with none set,
  // has no flag.
  EXPECT_EQ(job("/r/a.ogg", 10, "").to_args(),
            (std::vector<std::string>{"--transcribe-worker", "--audio", "/r/a.ogg", "--speakers", "10", "--locale", ""}));
  // What to_args writes, from_args reads back.
  const Job j = job("/r/--x.ogg", 7, "--audio");
  // The path and the locale here both contain text that looks like a flag, and they survive
  // because values are read by position.
  auto args = j.to_args();
  // to_args leaves out the program name, so one is put in front as a real command line would have
  // it.
  args.insert(args.begin(), "/usr/bin/tervanholt");
  EXPECT_EQ(Job::from_args(args), j);
  // A path that is not UTF-8 is passed with its bad bytes replaced.
  EXPECT_EQ(job("/r/\xff.ogg", 1).to_args()[2], "/r/\xEF\xBF\xBD.ogg");
}

TEST(WorkerSwitch, OnlyTheExactSwitchAnywhereMakesTheWorker) {
  // The whole argument has to match, length included. The case with 20 characters is the
  // 19-character switch plus a zero byte, which a comparison that stops at the zero would wrongly
  // accept.
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"tervanholt", "--transcribe-worker"}, true},              // last
      {{"tervanholt", "a", "--transcribe-worker", "b"}, true},    // between others
      {{"tervanholt", "--x", "--transcribe-worker"}, true},
      {{"--transcribe-worker"}, true},                            // any position, even the first
      {{"tervanholt", "--Transcribe-Worker"}, false},             // letter case differs
      {{"tervanholt", "--transcribe-worker=x"}, false},           // carries a value
      {{"tervanholt", "--transcribe-worker=1", "transcribe-worker"}, false},
      {{"tervanholt", "--transcribe-worker "}, false},
      {{"tervanholt", std::string("--transcribe-worker\0", 20)}, false},
      {{"tervanholt", "--x"}, false},                             // absent
      {{"tervanholt"}, false},
      {{}, false},
  };
  // The last case is an empty list, so the function must cope without even a program name.
  for (const auto& c : cases)
    EXPECT_EQ(transcribe::wants_transcribe_worker(c.args), c.want) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace tervanholt::test

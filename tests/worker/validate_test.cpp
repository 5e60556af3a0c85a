// Which paths may be transcribed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "transcribe/validate.h"

namespace tervanholt::test {
namespace {

namespace fs = std::filesystem;
using transcribe::TranscribeError;

// Builds a small tree of files, folders and links in a temporary home, then runs a table of paths
// through validate_recording. A path passes only if its resolved target is a regular file below
// the recordings folder with an .ogg extension in either case. Accepted paths must come back in
// canonical form, and rejected ones must all give the same NotARecording error.
TEST(ValidateRecording, AcceptsOnlyRegularOggFilesInsideTheRecordingsFolder) {
  test_support::TempHome home;
  const fs::path root = home.path();
  const fs::path recordings = root / "recordings";
  // The folders must come first: ofstream creates no parents, so writing sub/deep.ogg would fail
  // silently.
  fs::create_directories(recordings / "sub");
  // Shares the string prefix "recordings", so a plain prefix comparison would wrongly accept
  // sibling.ogg.
  fs::create_directories(root / "recordings-x");
  // A directory with the right extension, to show that the name alone is not enough.
  fs::create_directories(recordings / "a.ogg");
  for (const char* name : {"meeting.OGG", "sub/deep.ogg", "take.Ogg", ".ogg", "..ogg", "notes.ogg.txt", "x.opus"})
    std::ofstream(recordings / name) << "x";
  std::ofstream(root / "outside.ogg") << "x";
  std::ofstream(root / "recordings-x" / "sibling.ogg") << "x";
  fs::create_symlink(root / "outside.ogg", recordings / "link.ogg");
  fs::create_symlink(recordings / "meeting.OGG", recordings / "alias.txt");
  fs::create_symlink(recordings / "meeting.OGG", root / "outside-link.ogg");

  const struct {
    fs::path given;
    // Empty means the path must be rejected.
    std::optional<fs::path> canonical;
  } cases[] = {
      {recordings / "meeting.OGG", recordings / "meeting.OGG"},
      {recordings / "take.Ogg", recordings / "take.Ogg"},
      {recordings / "sub" / ".." / "sub" / "deep.ogg", recordings / "sub" / "deep.ogg"},
      {recordings / "..ogg", recordings / "..ogg"},
      // The canonical name counts: a link inside to a recording inside has
      // the recording's extension, and a link outside to one inside is fine.
      {recordings / "alias.txt", recordings / "meeting.OGG"},
      {root / "outside-link.ogg", recordings / "meeting.OGG"},
      {root / "outside.ogg", std::nullopt},
      {recordings / "link.ogg", std::nullopt},
      {root / "recordings-x" / "sibling.ogg", std::nullopt},
      {recordings / "a.ogg", std::nullopt},
      {recordings / ".ogg", std::nullopt},
      {recordings / "notes.ogg.txt", std::nullopt},
      {recordings / "x.opus", std::nullopt},
      {recordings / "missing.ogg", std::nullopt},
      {recordings, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    const auto r = transcribe::validate_recording(c.given, recordings);
    if (c.canonical) {
      ASSERT_TRUE(r);
      // The expected path is resolved too, because the temporary folder may itself lie behind a
      // symbolic link.
      EXPECT_EQ(*r, fs::canonical(*c.canonical));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TranscribeError::simple(TranscribeError::Kind::NotARecording));
    }
  }
  // A recordings folder that does not exist accepts nothing; a trailing
  // separator on it changes nothing.
  EXPECT_FALSE(transcribe::validate_recording(recordings / "meeting.OGG", root / "none"));
  EXPECT_TRUE(transcribe::validate_recording(recordings / "meeting.OGG", recordings.string() + "/"));
}

}  // namespace
}  // namespace tervanholt::test

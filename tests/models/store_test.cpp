/*
 * Checks what happens to model files on disk, from hashing and verifying to status and deletion,
 * along with the model table, the folder locations and the text shown for HTTP statuses and
 * addresses. The file tests mostly build a ModelRig, put real, damaged or planted entries into its
 * temporary models folder, call one function and then check both the answer and what is left on
 * disk. Links, FIFOs and folders under a model's name come back in several tests, since each
 * function has its own rule for them. The rig's server runs along, but no test here downloads from
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "model_rig.h"
#include "transcribe/http_text.h"
#include "transcribe/sha256_file.h"

using namespace tervanholt;
using namespace tervanholt::test;
using transcribe::TranscribeError;
using Kind = TranscribeError::Kind;

namespace {

// The digest as coreutils computes it, an oracle independent of our code.
std::string sha256sum(const fs::path& path) {
  // The result goes to a file beside the input, so the input's folder must be writable.
  const fs::path out = path.string() + ".sum";
  // The paths are passed as $0 and $1 rather than pasted into the command, so the shell does not
  // interpret spaces or quotes in them.
  const pid_t pid = test_support::spawn_quiet({"/bin/sh", "-c", "sha256sum \"$0\" > \"$1\"", path, out}, {}, {});
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {};
  // The tool prints the digest, 64 hex digits, ahead of the file name. If it fails, the output is
  // empty and the comparison in the test fails.
  return read_file(out).substr(0, 64);
}

}  // namespace

TEST(Sha256File, MatchesCoreutilsAcrossBlockBoundaries) {
  test_support::TempHome dir;
  const fs::path base(dir.path());
  // Empty, one byte, exactly one 1 MiB block, and a block and a half.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) / 2}) {
    const fs::path p = base / ("f" + std::to_string(n));
    write_file(p, model_bytes(n, 7));
    auto digest = transcribe::sha256_file(p);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, sha256sum(p)) << n;
  }
  write_file(base / "abc", "abc");
  // A fixed, well-known digest, so this check holds without the external tool.
  EXPECT_EQ(transcribe::sha256_file(base / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, UnreadablePathsAreIo) {
  test_support::TempHome dir;
  const fs::path base(dir.path());
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a wrong
  // implementation would hang instead of failing.
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {base / "missing", "File error: No such file or directory (os error 2)"},
      {base, "File error: Is a directory (os error 21)"},
      {base / "fifo", "File error: not a regular file"},  // must not block
  };
  for (const auto& c : cases) {
    auto r = transcribe::sha256_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, Kind::Io);
    // Compares the whole text, including the Linux error numbers 2 and 21, so a change of wording
    // in the error type shows up here.
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
}

// Pins the order as well as the contents, since rows are addressed by index. The total is
// 5,992,913 + 40,257,283 = 46,250,196 bytes.
TEST(ModelTable, HoldsTheTwoModelsInDownloadOrder) {
  const auto& t = transcribe::SPEAKER_MODELS();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, "pyannote-segmentation-3.0");
  EXPECT_EQ(t[0].file_name, "pyannote-segmentation-3.0.onnx");
  EXPECT_EQ(t[0].label, "Speech segmentation (pyannote 3.0, MIT)");
  EXPECT_EQ(t[0].bytes, 5'992'913u);
  EXPECT_EQ(t[1].id, "nemo-titanet-small");
  EXPECT_EQ(t[1].file_name, "nemo-titanet-small.onnx");
  EXPECT_EQ(t[1].label, "Voice fingerprints (NVIDIA NeMo TitaNet small, CC BY 4.0)");
  EXPECT_EQ(t[1].bytes, 40'257'283u);
  EXPECT_EQ(transcribe::total_bytes(t), 46'250'196u);
  for (const auto& m : t) {
    EXPECT_EQ(m.url.rfind("https://", 0), 0u) << m.url;
    // A row may have no digest; the test of a model without one below shows how verified_path
    // answers then.
    EXPECT_TRUE(m.sha256.empty() || transcribe::is_sha256_text(m.sha256)) << m.sha256;
  }
}

TEST(PrivateModeDir, LiesBesideTheRecordingsFolder) {
  test_support::TempHome home;
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path expected = home.private_mode();
  EXPECT_EQ(transcribe::private_mode_dir(), expected);
  EXPECT_EQ(transcribe::models_dir(transcribe::private_mode_dir()), expected / "models");
  EXPECT_EQ(transcribe::tmp_dir(transcribe::private_mode_dir()), expected / "tmp");
  EXPECT_FALSE(fs::exists(expected));  // not created
  // Puts the environment back for the tests that follow, keeping an unset HOME apart from an empty
  // one. The checks above are EXPECTs, so a failed one does not return before this point.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

// Size is judged before digest, and the outcomes differ: a file of 2999 bytes instead of 3000 is
// reported missing and kept, while one of 3000 wrong bytes is a hash mismatch and removed. A
// folder under the model's name is kept as well, but a link or FIFO there is cleared away.
TEST(VerifiedPath, AnswersOnlyACompleteFileWithTheRightDigest) {
  ModelRig rig;
  const auto& model = rig.table[0];
  // Intact copies of the user's elsewhere, which links may point at.
  const fs::path outside = fs::path(rig.home.path()) / "copy.onnx";
  write_file(outside, rig.seg);
  const fs::path elsewhere = fs::path(rig.home.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / model.file_name, rig.seg);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<Kind> error;  // none: the final path
    // Whether an entry is still found under the final path after the call, whatever its type.
    bool file_stays;
  } cases[] = {
      {"missing", [] {}, Kind::ModelMissing, false},
      {"one byte short", [&] { rig.put_final(0, rig.seg.substr(1)); }, Kind::ModelMissing, true},
      {"a folder", [&] { fs::create_directories(rig.final_file(0)); }, Kind::ModelMissing, true},
      {"right size, wrong digest", [&] { rig.put_final(0, rig.emb.substr(0, rig.seg.size())); }, Kind::HashMismatch, false},
      {"intact", [&] { rig.put_final(0, rig.seg); }, std::nullopt, true},
      // Planted: never followed nor waited on, and cleared away.
      {"a link to an intact copy",
       [&] {
         fs::create_directories(rig.models());
         // The target has the right size and digest, so only the refusal to follow links can make
         // this case fail to verify.
         fs::create_symlink(outside, rig.final_file(0));
       },
       Kind::ModelMissing, false},
      {"a FIFO",
       [&] {
         fs::create_directories(rig.models());
         // ASSERT_EQ is allowed here because the lambda returns void. When it fails it leaves only
         // the lambda, and the checks on the case still run.
         ASSERT_EQ(::mkfifo(rig.final_file(0).c_str(), 0600), 0);
       },
       Kind::ModelMissing, false},
      {"models folder is a link to one holding an intact copy",
       [&] {
         fs::create_directories(rig.private_mode());
         // Here the link is the folder itself, so the final path leads through it to the intact
         // copy. That is why the file counts as staying, and the error is Io rather than
         // ModelMissing.
         fs::create_symlink(elsewhere, rig.models());
       },
       Kind::Io, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a models folder, so each arrange step has to create what it needs.
    fs::remove_all(rig.models());
    c.arrange();
    auto r = transcribe::verified_path(rig.models(), model);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, rig.final_file(0));
    }
    // symlink_status looks at the entry itself. A plain exists would follow a link and answer for
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(rig.final_file(0))), c.file_stays);
    // Checked after every case: clearing away a link must not touch the file it points at.
    EXPECT_EQ(read_file(outside), rig.seg);
    EXPECT_EQ(read_file(elsewhere / model.file_name), rig.seg);
  }
}

TEST(VerifiedPath, AModelWithoutADigestIsNeverTrustedNorDeleted) {
  ModelRig rig;
  // A copy, so the rig's own table keeps its digest.
  auto model = rig.table[0];
  model.sha256.clear();
  rig.put_final(0, rig.seg);
  auto r = transcribe::verified_path(rig.models(), model);
  ASSERT_FALSE(r.has_value());
  // The file is complete and intact, but with nothing to compare it against it is reported as
  // missing instead of as a mismatch, and so it is not deleted.
  EXPECT_EQ(r.error().kind, Kind::ModelMissing);
  EXPECT_EQ(read_file(rig.final_file(0)), rig.seg);
}

TEST(ModelStatuses, InstalledMeansTheExactSizeAndPartialsAreCounted) {
  ModelRig rig;
  rig.put_final(0, rig.emb.substr(0, rig.seg.size()));  // right size, wrong digest: still "installed"
  rig.put_partial(0, "12345");
  rig.put_final(1, rig.emb + "x");  // too large
  fs::create_directories(rig.partial_file(1));  // a folder is no partial file
  auto s = transcribe::model_statuses(rig.models(), rig.table);
  ASSERT_EQ(s.size(), 2u);
  // The exact text pins key names, key order and number format. The 5 partial bytes are the length
  // of "12345".
  EXPECT_EQ(transcribe::to_json(s[0]).dump(),
            R"({"id":"pyannote-segmentation-3.0","label":"Speech segmentation","bytes":3000,"installed":true,"partialBytes":5})");
  // The file has 5001 bytes where the table says 5000; the size has to match exactly, not just be
  // reached.
  EXPECT_FALSE(s[1].installed);
  EXPECT_EQ(s[1].partial_bytes, 0u);

  // Links are never followed: one to an intact copy is not installed, and
  // one to a partial file counts nothing; the status removes neither.
  const fs::path home(rig.home.path());
  write_file(home / "copy.onnx", rig.seg);
  write_file(home / "part", "123");
  // The old files must go first, as create_symlink fails when the name is taken.
  fs::remove(rig.final_file(0));
  fs::remove(rig.partial_file(0));
  fs::create_symlink(home / "copy.onnx", rig.final_file(0));
  fs::create_symlink(home / "part", rig.partial_file(0));
  s = transcribe::model_statuses(rig.models(), rig.table);
  EXPECT_FALSE(s[0].installed);
  EXPECT_EQ(s[0].partial_bytes, 0u);
  EXPECT_TRUE(fs::is_symlink(rig.final_file(0)));
  // Nor is a models folder that is a link to one holding the models.
  fs::create_directories(home / "elsewhere");
  write_file(home / "elsewhere" / rig.table[0].file_name, rig.seg);
  fs::remove_all(rig.models());
  fs::create_symlink(home / "elsewhere", rig.models());
  // The file behind the link has the right name and size, so only the link in the folder's place
  // can make this false.
  EXPECT_FALSE(transcribe::model_statuses(rig.models(), rig.table)[0].installed);
}

TEST(DeleteAll, RemovesFinalAndPartialFilesAndCountsTheirBytes) {
  ModelRig rig;
  auto empty = transcribe::delete_all(rig.models(), rig.table);  // folder missing: nothing to do
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);

  rig.put_final(0, rig.seg);
  rig.put_partial(0, "123");
  rig.put_final(1, rig.emb);
  rig.put_partial(1, "4567");
  write_file(rig.models() / "notes.txt", "not ours");
  auto removed = transcribe::delete_all(rig.models(), rig.table);
  ASSERT_TRUE(removed.has_value());
  // Final and partial files both count: 3000 + 3 + 5000 + 4 = 8007 bytes. The notes file is not in
  // the table, so it is neither counted nor removed.
  EXPECT_EQ(*removed, rig.seg.size() + 3 + rig.emb.size() + 4);
  for (std::size_t row : {0u, 1u}) {
    EXPECT_FALSE(fs::exists(rig.final_file(row)));
    EXPECT_FALSE(fs::exists(rig.partial_file(row)));
  }
  EXPECT_TRUE(fs::exists(rig.models() / "notes.txt"));

  // The name is free because the deletion above removed the model file.
  fs::create_directories(rig.final_file(0));  // something else under a model's name is skipped
  EXPECT_EQ(transcribe::delete_all(rig.models(), rig.table).value(), 0u);
  EXPECT_TRUE(fs::is_directory(rig.final_file(0)));

  // Planted links and FIFOs go without their targets, and their bytes are not counted.
  const fs::path victim = fs::path(rig.home.path()) / "victim";
  write_file(victim, "the user's own file");
  fs::create_symlink(victim, rig.final_file(1));
  ASSERT_EQ(::mkfifo(rig.partial_file(1).c_str(), 0600), 0);
  // Zero although two entries are removed, so the returned count does not tell whether anything
  // was deleted.
  EXPECT_EQ(transcribe::delete_all(rig.models(), rig.table).value(), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.final_file(1))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.partial_file(1))));
  EXPECT_EQ(read_file(victim), "the user's own file");

  // A models folder that is a link is not gone through.
  const fs::path elsewhere = fs::path(rig.home.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / rig.table[0].file_name, rig.seg);
  // Takes the folder with everything still in it, so that the link can have its name.
  fs::remove_all(rig.models());
  fs::create_symlink(elsewhere, rig.models());
  auto refused = transcribe::delete_all(rig.models(), rig.table);
  // A linked folder is an error, unlike the missing folder at the top of this test, which succeeds
  // with 0.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "File error: " + rig.models().string() + " is a symbolic link, which is not followed");
  EXPECT_EQ(read_file(elsewhere / rig.table[0].file_name), rig.seg);
}

// Both address functions drop user info, path, query and fragment, but keep the port. They differ
// in that scheme_and_host writes the scheme in lower case and answers "<address>" when it finds no
// usable one, while scrub_urls edits running text and leaves everything else as it was.
TEST(HttpText, StatusesAndAddressesAreSafeToShow) {
  EXPECT_EQ(transcribe::status_text(404), "404 Not Found");
  EXPECT_EQ(transcribe::status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(transcribe::status_text(599), "599 <unknown status code>");
  struct Case {
    std::string in, host, scrubbed;
  } cases[] = {
      {"https://cdn.example.org/a/b.onnx?token=SECRET#x", "https://cdn.example.org",
       "https://cdn.example.org"},
      {"HTTP://user:pw@127.0.0.1:8080/p", "http://127.0.0.1:8080", "HTTP://127.0.0.1:8080"},
      {"no address here", "<address>", "no address here"},
      {"://nothing", "<address>", "://nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcribe::scheme_and_host(c.in), c.host) << c.in;
    EXPECT_EQ(transcribe::scrub_urls(c.in), c.scrubbed) << c.in;
  }
  // An address ends at a quote or at white space, so the closing quote survives. The line break
  // becomes a space, which keeps the message on one line.
  EXPECT_EQ(transcribe::scrub_urls("Failed at 'https://h.example/x?sig=1' then\nhttp://h2/y z"),
            "Failed at 'https://h.example' then http://h2 z");
}

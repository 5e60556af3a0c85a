/*
 * Runs the model download against a test server whose behaviour is set for each route, then checks
 * the result, the requests the server saw, the progress sent and the files left. A download keeps
 * an intact final file, resumes a partial one with a Range header and moves it into place once its
 * digest matches. ModelRig gives each test its own home folder, server, free-space answer and
 * virtual clock. The cancel flag, the error reporter and the umask belong to the whole process, so
 * tests that change them put them back. Tests of cancelling and time-outs run the download in the
 * background while the server stalls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../capture/log_capture.h"
#include "base/error_reporter.h"
#include "model_rig.h"
#include "support/eventually.h"
#include "transcribe/cancel.h"

using namespace tervanholt;
using namespace tervanholt::test;
using transcribe::TranscribeError;
using Kind = TranscribeError::Kind;

namespace {

// 3000 + 5000 = 8000 bytes, the total that progress messages carry even when one model is already
// installed.
constexpr std::uint64_t TOTAL = ModelRig::SEG_BYTES + ModelRig::EMB_BYTES;

// Clears the process-wide cancel flag on entry and again on leaving the scope, so a failing ASSERT
// that returns early cannot pass a cancel on to the next case.
struct CancelCleared {
  CancelCleared() { transcribe::DOWNLOAD_CANCEL() = false; }
  ~CancelCleared() { transcribe::DOWNLOAD_CANCEL() = false; }
};

// What the models folder holds for one model afterwards.
enum class Left { Final, Partial, Nothing };

}  // namespace

// One row per server behaviour. The segmentation model (row 0) is the one
// under test; the embedding model is already installed unless the download
// stops before it.
TEST(ModelDownload, ServerBehaviours) {
  // The content the installed file must end up with. The other numbers given to model_bytes below
  // make files of the same size with different bytes, which the digest alone can tell apart.
  const std::string seg = model_bytes(ModelRig::SEG_BYTES, 1);
  // With 1000 bytes on disk the request asks for "bytes=1000-". A 206 continues the file, so
  // progress opens at 1000; a 200 sends the whole file, so it opens at 0 and the old bytes are
  // dropped. A 416 or a wrong Content-Range leads to a second request without a range. Bytes that
  // may still be good are kept after a 404 or a short body (2900 of 3000), while a file that is
  // too long or has the wrong digest is deleted.
  struct Case {
    const char* name;
    Serve serve;
    std::optional<std::string> partial;  // the partial file before the download
    std::optional<std::string> final_file;
    std::optional<std::string> error;  // the full message; none: success
    // The length matters too: an empty list means that no request may be made, and two entries
    // mean one restart.
    std::vector<std::optional<std::string>> ranges;  // Range header of each request
    Left left;
    std::uint64_t partial_after = 0;  // its size when a partial file stays
    std::optional<std::uint64_t> first_progress;  // "received" when the partial file was opened
    bool other_bytes = false;  // the server sends a file of the right size but other content
  } cases[] = {
      {"nothing yet", Serve::Ranges, {}, {}, {}, {std::nullopt}, Left::Final, 0, 0},
      {"partial + 206", Serve::Ranges, seg.substr(0, 1000), {}, {}, {"bytes=1000-"}, Left::Final, 0, 1000},
      {"partial + 200", Serve::IgnoreRange, seg.substr(0, 1000), {}, {}, {"bytes=1000-"}, Left::Final, 0, 0},
      {"partial too large", Serve::Ranges, seg + "extra", {}, {}, {std::nullopt}, Left::Final, 0, 0},
      // A stop between the last byte and the rename: nothing left to ask for.
      {"complete partial is checked and moved", Serve::Ranges, seg, {}, {}, {}, Left::Final, 0, 3000},
      {"complete partial with other bytes is fetched again", Serve::Ranges, model_bytes(ModelRig::SEG_BYTES, 77), {},
       {}, {std::nullopt}, Left::Final, 0, 0},
      {"416 to a resumed request starts over", Serve::RefuseRange, seg.substr(0, 1000), {}, {},
       {"bytes=1000-", std::nullopt}, Left::Final, 0, 0},
      {"404", Serve::NotFound, seg.substr(0, 10), {}, "Download failed: server answered 404 Not Found",
       {"bytes=10-"}, Left::Partial, 10, {}},
      {"one byte too many", Serve::OneByteTooMany, {}, {},
       "Download failed: the server sent more data than expected", {std::nullopt}, Left::Nothing, 0, 0},
      {"short body", Serve::ShortBody, {}, {}, "Download failed: the download was interrupted", {std::nullopt},
       Left::Partial, 2900, 0},
      {"wrong digest", Serve::Ranges, {}, {},
       "The downloaded file did not match its checksum, so it was deleted", {std::nullopt}, Left::Nothing, 0, 0,
       true},
      {"206 with the wrong Content-Range starts over", Serve::WrongRange, seg.substr(0, 1000), {}, {},
       {"bytes=1000-", std::nullopt}, Left::Final, 0, 0},
      {"206 from elsewhere to a whole-file request", Serve::PartialAlways, {}, {},
       "Download failed: the server sent another part of the file than the one asked for", {std::nullopt},
       Left::Nothing, 0, {}},
      {"final of the right size with a wrong digest is replaced", Serve::Ranges, {},
       model_bytes(ModelRig::SEG_BYTES, 99), {}, {std::nullopt}, Left::Final, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the flag is cleared around each case and not just around the
    // test.
    CancelCleared cleared;
    ModelRig rig;
    Route route{{}, c.serve};
    // In the other rows the body stays empty, and the rig then serves the model's own bytes.
    if (c.other_bytes) route.body = model_bytes(ModelRig::SEG_BYTES, 5);
    rig.serve(0, route);
    // With the second model in place, the requests compared below can belong to the first model
    // alone.
    rig.put_final(1, rig.emb);
    if (c.partial) rig.put_partial(0, *c.partial);
    if (c.final_file) rig.put_final(0, *c.final_file);

    auto r = rig.download();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    const auto seen = rig.server.requests();
    // An ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(seen.size(), c.ranges.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].path, "/seg.onnx");
      EXPECT_EQ(seen[i].range, c.ranges[i]) << "request " << i;
    }
    EXPECT_EQ(fs::exists(rig.final_file(0)), c.left == Left::Final);
    if (c.left == Left::Final) {
      EXPECT_EQ(read_file(rig.final_file(0)), seg);
    }
    EXPECT_EQ(fs::exists(rig.partial_file(0)), c.left == Left::Partial);
    if (c.left == Left::Partial) {
      EXPECT_EQ(fs::file_size(rig.partial_file(0)), c.partial_after);
    }

    const auto progress = rig.progress_seen();
    // Without a value the first message is left unchecked. It does not mean that none was sent.
    if (c.first_progress) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.front().model_id, "pyannote-segmentation-3.0");
      EXPECT_EQ(progress.front().received, *c.first_progress);
    }
    for (const auto& p : progress) EXPECT_EQ(p.total, TOTAL);
    if (!c.error) {
      EXPECT_EQ(progress.back().model_id, "nemo-titanet-small");
      // An installed model counts as received, so a successful run ends at the full total even
      // though the second model was not fetched.
      EXPECT_EQ(progress.back().received, TOTAL);
    }
  }
}

TEST(ModelDownload, BothModelsInPlaceSendProgressOnlyAndMakeNoRequest) {
  ModelRig rig;
  rig.put_final(0, rig.seg);
  rig.put_final(1, rig.emb);
  ASSERT_TRUE(rig.download().has_value());
  EXPECT_TRUE(rig.server.requests().empty());
  const auto p = rig.progress_seen();
  // An installed model sends a single message with the sum so far: 3000 after the first and 3000 +
  // 5000 = 8000 after the second.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(transcribe::to_json(p[0]).dump(), R"({"modelId":"pyannote-segmentation-3.0","received":3000,"total":8000})");
  EXPECT_EQ(transcribe::to_json(p[1]).dump(), R"({"modelId":"nemo-titanet-small","received":8000,"total":8000})");
}

TEST(ModelDownload, ProgressAtOpenAtTheFirstPieceAndAtTheEnd) {
  // The virtual clock stands still, so no piece after the first is 100 ms
  // after the last progress: each model sends exactly three messages.
  ModelRig rig;
  ASSERT_TRUE(rig.download().has_value());
  const auto p = rig.progress_seen();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].received, 0u);
  // How much the first piece holds depends on how the data arrives, so no exact number can be
  // expected here.
  EXPECT_GT(p[1].received, 0u);
  EXPECT_EQ(p[2].received, 3000u);
  // The second model opens at the 3000 bytes the first one ended with, not at 0.
  EXPECT_EQ(p[3].received, 3000u);
  EXPECT_EQ(p[3].model_id, "nemo-titanet-small");
  EXPECT_EQ(p[5].received, TOTAL);
  EXPECT_EQ(read_file(rig.final_file(1)), rig.emb);
}

// Folders others could enter are narrowed, and every file written is the
// owner's alone, whatever the umask and an older build left.
TEST(ModelDownload, FoldersAndFilesArePrivate) {
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // A path that cannot be read gives 0, which fails the comparison with 0600 or 0700 instead of
    // passing unnoticed.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ModelRig rig;
  fs::create_directories(rig.models());
  fs::permissions(rig.private_mode(), fs::perms(0755));
  fs::permissions(rig.models(), fs::perms(0755));
  // The partial file has wide permissions and is resumed rather than made anew, so the download
  // has to narrow the existing file for the final one to be 0600.
  rig.put_partial(1, rig.emb.substr(0, 1000));
  fs::permissions(rig.partial_file(1), fs::perms(0644));
  // The first run is cut off so that it leaves behind a partial file of its own making, whose mode
  // can be read.
  rig.serve(0, {{}, Serve::CutOff});
  // With a umask of 0 nothing is masked out, so narrow modes can come only from the download's own
  // code.
  const mode_t old_mask = ::umask(0);
  auto cut = rig.download();
  // Read between the two runs, because the second one moves the partial file to its final name.
  const auto cut_partial = mode(rig.partial_file(0));
  rig.serve(0, {});
  auto whole = rig.download();
  ::umask(old_mask);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut_partial, 0600u);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(mode(rig.private_mode()), 0700u);
  EXPECT_EQ(mode(rig.models()), 0700u);
  EXPECT_EQ(mode(rig.final_file(0)), 0600u);
  EXPECT_EQ(mode(rig.final_file(1)), 0600u);
}

// Whatever was planted under the names the download uses is never followed
// nor waited on: a link or FIFO under a file's name is cleared and the model
// fetched whole; a folder there, or anything but a real folder in place of
// "models" or "private-mode", stops it with an error naming the place. The
// user's files and folders outside are left exactly as they were.
TEST(ModelDownload, PlantedEntriesAreClearedOrRefusedNeverFollowed) {
  enum class Place { Partial, Final, Models, PrivateMode };
  enum class Thing { Link, Fifo, Folder, File };
  struct Case {
    const char* name;
    Place place;
    Thing thing;
    std::optional<std::string> refusal;  // after the place's path; none: the download succeeds
  } cases[] = {
      {"partial: a link to the user's file", Place::Partial, Thing::Link, {}},
      {"partial: a FIFO", Place::Partial, Thing::Fifo, {}},
      {"partial: a folder", Place::Partial, Thing::Folder, "is a folder, not a file"},
      {"final: a link to an intact copy", Place::Final, Thing::Link, {}},
      {"final: a FIFO", Place::Final, Thing::Fifo, {}},
      {"final: a folder", Place::Final, Thing::Folder, "is a folder, not a file"},
      {"models: a link to the user's folder", Place::Models, Thing::Link, "is a symbolic link, which is not followed"},
      {"models: a FIFO", Place::Models, Thing::Fifo, "is not a folder"},
      {"models: a file", Place::Models, Thing::File, "is not a folder"},
      {"private-mode: a link to the user's folder", Place::PrivateMode, Thing::Link,
       "is a symbolic link, which is not followed"},
      {"private-mode: a FIFO", Place::PrivateMode, Thing::Fifo, "is not a folder"},
      {"private-mode: a file", Place::PrivateMode, Thing::File, "is not a folder"},
  };
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat() reports on the entry itself, so a link put in place of a user's file or folder would
    // not pass for it.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelCleared cleared;
    ModelRig rig;
    const fs::path home(rig.home.path());
    // The user's own: a file that begins like the model (the whole model for
    // the final name) and a folder.
    const fs::path victim = home / "victim";
    // Bait for a download that follows links: as a partial file it would be resumed from byte
    // 1000, and as a final file it would pass the digest check and count as installed.
    write_file(victim, c.place == Place::Final ? rig.seg : rig.seg.substr(0, 1000));
    fs::permissions(victim, fs::perms(0644));
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));

    const bool file_place = c.place == Place::Partial || c.place == Place::Final;
    // Left out for the folder cases, since writing this file would create the folders in whose
    // place something is to be planted.
    if (file_place) rig.put_final(1, rig.emb);
    fs::path at = c.place == Place::Partial ? rig.partial_file(0)
                  : c.place == Place::Final ? rig.final_file(0)
                  : c.place == Place::Models ? rig.models()
                                             : rig.private_mode();
    // Creates just the levels above the planted entry. For "models" that includes a real
    // private-mode folder, so the error has to name the deeper place.
    fs::create_directories(at.parent_path());
    switch (c.thing) {
      case Thing::Link:
        fs::create_symlink(file_place ? victim : elsewhere, at);
        break;
      case Thing::Fifo:
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
        // download that opened it would hang instead of failing.
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Thing::Folder:
        fs::create_directory(at);
        break;
      case Thing::File:
        write_file(at, "not a folder");
        break;
    }

    auto r = rig.download();
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "File error: " + at.string() + " " + *c.refusal);
      // The refusal has to come before any network traffic.
      EXPECT_TRUE(rig.server.requests().empty());
      // symlink_status() looks at the planted entry without following it, so this shows that a
      // refusal leaves the entry where it was.
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const auto seen = rig.server.requests();
      ASSERT_EQ(seen.size(), 1u);
      // No Range header means that none of the 1000 matching bytes behind the link were counted as
      // already downloaded.
      EXPECT_EQ(seen[0].range, std::nullopt);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.final_file(0))));
      EXPECT_EQ(read_file(rig.final_file(0)), rig.seg);
      EXPECT_FALSE(fs::exists(fs::symlink_status(rig.partial_file(0))));
    }
    // Neither content nor mode may change, and nothing may have been created in the folder.
    // Writing or changing permissions through the link would show in one of these four checks.
    EXPECT_EQ(read_file(victim), c.place == Place::Final ? rig.seg : rig.seg.substr(0, 1000));
    EXPECT_EQ(mode(victim), 0644u);
    EXPECT_EQ(mode(elsewhere), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST(ModelDownload, FreeSpaceBoundary) {
  // 1,000 of 3,000 bytes are there: 2,000 remain and 2,200 are needed.
  for (std::uint64_t available : {std::uint64_t{2200}, std::uint64_t{2199}}) {
    SCOPED_TRACE(available);
    ModelRig rig;
    rig.put_final(1, rig.emb);
    rig.put_partial(0, rig.seg.substr(0, 1000));
    rig.free_space->set(available);
    auto r = rig.download();
    ASSERT_FALSE(rig.free_space->asked().empty());
    EXPECT_EQ(rig.free_space->asked().front(), fs::canonical(rig.models()));
    if (available == 2200) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      // The arguments are the bytes needed and then the bytes free, in the order the message
      // prints them.
      EXPECT_EQ(r.error(), TranscribeError::insufficient_disk(2200, 2199));
      EXPECT_EQ(r.error().message(), "Not enough free disk space: 2200 bytes needed, 2199 free");
      EXPECT_TRUE(rig.server.requests().empty());
      // A refusal for lack of space keeps the partial file, so a later try can go on from byte
      // 1000.
      EXPECT_EQ(fs::file_size(rig.partial_file(0)), 1000u);
    }
  }
}

TEST(ModelDownload, UnknownFreeSpaceIsAnIoError) {
  ModelRig rig;
  // Free space that cannot be found out stops the download instead of being taken as enough.
  rig.free_space->set(std::nullopt);
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_TRUE(rig.server.requests().empty());
}

TEST(ModelDownload, ABuildWithoutADigestDownloadsNothing) {
  ModelRig rig;
  // The digest is taken from the second model, yet the first must not be fetched either: the whole
  // table is checked before the first request.
  rig.table[1].sha256.clear();
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Download failed: this build has no SHA-256 digest for the model nemo-titanet-small");
  EXPECT_TRUE(rig.server.requests().empty());
  EXPECT_FALSE(fs::exists(rig.final_file(0)));
}

TEST(ModelDownload, AConnectionFailureKeepsThePartialFile) {
  ModelRig rig;
  rig.put_partial(0, rig.seg.substr(0, 500));
  rig.table[0].url = "http://127.0.0.1:1/seg.onnx";  // nothing listens on port 1
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Download);
  // Nothing arrived, so the 500 bytes from before must be neither cut nor deleted, and the next
  // run can resume from them.
  EXPECT_EQ(fs::file_size(rig.partial_file(0)), 500u);
}

TEST(ModelDownload, ABodyCutShortIsTheClientsErrorAndKeepsWhatArrived) {
  ModelRig rig;
  rig.serve(0, {{}, Serve::CutOff});
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Download);
  // That message belongs to a body that ends early without a transport error, as in the short body
  // row above. Here the connection itself breaks, so the HTTP client's own error has to come
  // through.
  EXPECT_NE(r.error().message(), "Download failed: the download was interrupted");
  // The server stops after half of the 3000 bytes, and the 1500 that arrived stay for a resume.
  EXPECT_EQ(fs::file_size(rig.partial_file(0)), ModelRig::SEG_BYTES / 2);
}

TEST(ModelDownload, RedirectsAreFollowedWithTheirRange) {
  ModelRig rig;
  // The route sends no content, just the address of the real file on the same server.
  rig.server.route("/moved", {{}, Serve::Redirect, 0, rig.server.url("/seg.onnx")});
  rig.table[0].url = rig.server.url("/moved");
  rig.put_partial(0, rig.seg.substr(0, 100));
  rig.put_final(1, rig.emb);
  ASSERT_TRUE(rig.download().has_value());
  const auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/moved");
  EXPECT_EQ(seen[1].path, "/seg.onnx");
  // The range has to be sent again to the new address. Without it the server would send the whole
  // file, and the 100 bytes already there would have been kept for nothing.
  EXPECT_EQ(seen[1].range, "bytes=100-");
  EXPECT_EQ(read_file(rig.final_file(0)), rig.seg);
}

TEST(ModelDownload, HttpsNeverRedirectsToAnotherScheme) {
  test_support::TempHome certs;
  auto tls = make_test_certificate(certs.path());
  ASSERT_TRUE(tls.has_value()) << "openssl could not make a test certificate";
  ModelRig rig(tls);
  RangeServer plain;
  plain.route("/seg.onnx", {rig.seg});
  rig.put_final(1, rig.emb);

  // The https server itself is trusted: a download straight from it works.
  ASSERT_TRUE(rig.download().has_value());
  // With the final file in place the next download would make no request, and the redirect would
  // not be tried at all.
  fs::remove(rig.final_file(0));

  rig.server.route("/seg.onnx", {{}, Serve::Redirect, 0, plain.url("/seg.onnx")});
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Download);
  // It is not enough that the download fails: the plain server must not have been contacted, so
  // the redirect is refused before it is followed.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(fs::exists(rig.final_file(0)));
}

TEST(ModelDownload, LogsAndErrorsNameSchemeAndHostOnly) {
  tervanholt::testing::LogCapture logs("tervanholt_lib::transcribe::models");
  ModelRig rig;
  rig.serve(0, {{}, Serve::NotFound});
  // The marker sits in the query and the file name in the path, so a leak of either part can be
  // found in the logs.
  rig.table[0].url = rig.server.url("/seg.onnx?token=SECRET");
  auto r = rig.download();
  ASSERT_FALSE(r.has_value());
  const std::string host = rig.server.url("");
  // Proves that the captured lines do describe this download. Without it the test would also pass
  // if nothing had been logged.
  bool named_host = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("seg.onnx"), std::string::npos) << line;
    named_host = named_host || line.find(host) != std::string::npos;
  }
  EXPECT_TRUE(named_host);

  // The client's own texts are cut down too.
  rig.table[0].url = "http://127.0.0.1:1/seg.onnx?token=SECRET";
  auto refused = rig.download();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().find("SECRET"), std::string::npos);
}

TEST(ModelDownload, AFailureLeavesTheBreadcrumbWithItsCode) {
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  ModelRig rig;
  rig.serve(0, {{}, Serve::NotFound});
  ASSERT_FALSE(rig.download().has_value());
  // Removed right after the download, before the ASSERT below can end the test with the recorder
  // still installed.
  base::set_error_reporter(nullptr);
  const auto crumbs = reporter->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].category, "private-mode");
  // The last word is the error's code, which is "cancelled" for a cancel. The message has no room
  // for a URL or the server's answer.
  EXPECT_EQ(crumbs[0].message, "model download failed: download");
  EXPECT_EQ(crumbs[0].level, base::ReportLevel::Warning);
}

// A cancel ends the download within a second, whether the body stopped
// coming or the server never answered, and keeps what arrived.
TEST(ModelDownload, CancelIsSeenWithinASecondEvenFromAStalledServer) {
  struct Case {
    const char* name;
    Serve serve;
    // The size the partial file must have after the cancel: the 1000 bytes the server sent before
    // stalling, or the 700 that were there before a request that got no answer.
    std::uint64_t kept;
  } cases[] = {
      {"mid-body", Serve::StallMidBody, 1000},
      {"before the head", Serve::StallBeforeHead, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelCleared cleared;
    ModelRig rig;
    if (c.serve == Serve::StallBeforeHead) rig.put_partial(0, rig.seg.substr(0, 700));
    rig.serve(0, {{}, c.serve, 1000});
    BackgroundDownload download(rig);
    ASSERT_TRUE(test_support::eventually([&] { return rig.server.stalled() == 1; }));
    if (c.serve == Serve::StallMidBody) {
      // The server counts as stalled once it has sent its bytes, but they may not have arrived
      // yet. Waiting for the progress message makes sure that all 1000 are there to be kept.
      ASSERT_TRUE(test_support::eventually([&] {
        const auto p = rig.progress_seen();
        return !p.empty() && p.back().received == 1000;
      }));
    }
    // Measured in real time, since the virtual clock stands still here. The cancel therefore has
    // to be noticed without that clock moving.
    const auto asked = std::chrono::steady_clock::now();
    transcribe::DOWNLOAD_CANCEL() = true;
    // Blocks until the background download has ended, so the time taken on the next line includes
    // the whole shutdown.
    const auto& result = download.result();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_EQ(fs::file_size(rig.partial_file(0)), c.kept);
    EXPECT_EQ(read_file(rig.partial_file(0)), rig.seg.substr(0, c.kept));
  }
}

TEST(ModelDownload, ASilentServerTimesOutAfterTheReadTimeout) {
  ModelRig rig;
  rig.serve(0, {{}, Serve::StallBeforeHead});
  BackgroundDownload download(rig);
  ASSERT_TRUE(test_support::eventually([&] { return rig.server.stalled() == 1; }));
  rig.clock->advance(std::chrono::seconds(59));
  // The clock jumps at once, but the download runs on its own thread and needs a little real time
  // to act on it. Without this pause a time-out that came too early could be missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(download.finished()) << "gave up before the read time-out";
  // 59 + 1 reaches the limit of 60 s exactly, so the time-out has to fire at the limit and not
  // just after it.
  rig.clock->advance(std::chrono::seconds(1));
  const auto& result = download.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Download failed: the server sent nothing for 60 s");
}

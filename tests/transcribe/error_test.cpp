/*
 * Pins down the texts of TranscribeError in both directions. One table walks the kinds in enum
 * order and checks the code, message and JSON built from each error; a second feeds codes back
 * through from_code and compares whole errors. The two directions are not symmetric, since several
 * codes that code() produces come back as the engine kind. The last test converts an operating
 * system error. The tests share no state and can run in any order.
 */
#include "transcribe/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tervanholt::transcribe {
namespace {

using Kind = TranscribeError::Kind;

TEST(TranscribeError, CodeAndMessageOfEveryCaseInDeclaredOrder) {
  struct Case {
    TranscribeError error;
    const char* code;
    const char* message;
  };
  // Row order matters: the loop compares a row's index with the numeric value of its kind. A kind
  // inserted in the middle of the enum shifts the later ones, so its row has to go in at the same
  // place.
  const Case cases[] = {
      {TranscribeError::simple(Kind::Unavailable), "unavailable", "Private mode needs the on-device speech recognizer and its English model on this computer"},
      {TranscribeError::with_detail(Kind::LocaleUnsupported, "fr-FR"), "locale_unsupported",
       "This computer can't transcribe fr-FR on the device"},
      {TranscribeError::decode("empty file"), "decode", "The recording could not be read: empty file"},
      {TranscribeError::simple(Kind::NotARecording), "not_a_recording",
       "Only recordings made by Tervanholt can be transcribed privately"},
      {TranscribeError::simple(Kind::ModelMissing), "model_missing", "The speaker models are not downloaded yet"},
      {TranscribeError::engine("\"quoted\" {}"), "engine", "Transcription failed: \"quoted\" {}"},
      {TranscribeError::with_detail(Kind::EngineCrashed, "signal: 9 (SIGKILL)"), "engine_crashed",
       "The transcription process stopped unexpectedly: signal: 9 (SIGKILL)"},
      {TranscribeError::simple(Kind::Busy), "busy", "Another private transcription is already running"},
      {TranscribeError::simple(Kind::Cancelled), "cancelled", "Cancelled"},
      {TranscribeError::insufficient_disk(1048576, 0), "insufficient_disk",
       "Not enough free disk space: 1048576 bytes needed, 0 free"},
      {TranscribeError::with_detail(Kind::Download, "HTTP 404"), "download", "Download failed: HTTP 404"},
      {TranscribeError::simple(Kind::HashMismatch), "hash_mismatch",
       "The downloaded file did not match its checksum, so it was deleted"},
      {TranscribeError::io("Permission denied (os error 13)"), "io", "File error: Permission denied (os error 13)"},
  };
  // Catches a row added or dropped by mistake. The count has to be raised together with the enum
  // and the table.
  ASSERT_EQ(std::size(cases), 13u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.code);
    // For example, Unavailable must be 0 and HashMismatch, the twelfth row, must be 11.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind), i);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(base::dump_json(c.error.to_json()), base::dump_json(base::Json{{"code", c.code}, {"message", c.message}}));
    // The expected object above is built with the same Json type, so the position of "code" is
    // checked on its own.
    EXPECT_EQ(c.error.to_json().begin().key(), "code");
  }
  // The largest 64-bit count must print unsigned; passed through a signed type it would come out
  // as -1.
  EXPECT_EQ(TranscribeError::insufficient_disk(UINT64_MAX, 7).message(),
            "Not enough free disk space: 18446744073709551615 bytes needed, 7 free");
}

TEST(TranscribeError, FromCodeRebuildsWorkerErrors) {
  struct Case {
    const char* code;
    TranscribeError expected;
  };
  // Three groups: io, decode and locale_unsupported keep the text as detail, four codes give a
  // simple error and drop the text, and the rest become engine errors carrying it. Matching is
  // exact, so "Cancelled" with a capital, "io " with a trailing space and the empty code land in
  // the last group.
  const Case cases[] = {
      {"io", TranscribeError::io("text")},
      {"decode", TranscribeError::decode("text")},
      {"locale_unsupported", TranscribeError::with_detail(Kind::LocaleUnsupported, "text")},
      {"unavailable", TranscribeError::simple(Kind::Unavailable)},
      {"model_missing", TranscribeError::simple(Kind::ModelMissing)},
      {"not_a_recording", TranscribeError::simple(Kind::NotARecording)},
      {"cancelled", TranscribeError::simple(Kind::Cancelled)},
      {"engine", TranscribeError::engine("text")},
      {"engine_crashed", TranscribeError::engine("text")},
      {"busy", TranscribeError::engine("text")},
      {"insufficient_disk", TranscribeError::engine("text")},
      {"download", TranscribeError::engine("text")},
      {"hash_mismatch", TranscribeError::engine("text")},
      {"Cancelled", TranscribeError::engine("text")},
      {"io ", TranscribeError::engine("text")},
      {"", TranscribeError::engine("text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TranscribeError::from_code(c.code, "text"), c.expected);
  }
  // The case's own sentence arrives as detail and is wrapped once more.
  EXPECT_EQ(TranscribeError::from_code("hash_mismatch", TranscribeError::simple(Kind::HashMismatch).message()).message(),
            "Transcription failed: The downloaded file did not match its checksum, so it was deleted");
}

TEST(TranscribeError, FromOsErrorIsIoWithTheSystemText) {
  // ENOENT is error number 2, which the message repeats after the system's own wording.
  auto e = TranscribeError::from(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.kind, Kind::Io);
  EXPECT_EQ(e.message(), "File error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tervanholt::transcribe

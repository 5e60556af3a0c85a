// transcribe_on_device against the scripted bridge: how each answer is read,
// what reaches the bridge, and the progress lines it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "fake_bridge.h"
#include "transcribe/speech.h"

namespace {

using namespace tervanholt::transcribe;
using tervanholt::speech_fake::calls;
using tervanholt::speech_fake::Script;
using tervanholt::speech_fake::set_script;
using Kind = TranscribeError::Kind;

// A memory stream for the worker lines, read back as text.
class Lines {
 public:
  // The unique_ptr closes the file, and a tmpfile is deleted when it is closed, so nothing is left
  // on disk.
  Lines() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* file() const { return file_.get(); }
  // Flushes first, because C allows a read after a write on the same stream only with a flush or a
  // reposition between them. It reads from the start each time, so it returns everything written
  // so far, and leaves the position at the end.
  std::string text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_.get())) out.append(buffer, n);
    return out;
  }

 private:
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_;
};

// Scripts one answer and runs one transcription without a locale. A missing answer makes the
// bridge return null. The progress lines are thrown away with the local stream.
std::expected<SpeechTranscript, TranscribeError> run_with_answer(std::optional<std::string> answer) {
  Script script;
  script.answer = std::move(answer);
  set_script(script);
  Lines lines;
  return transcribe_on_device("/tmp/a.wav", std::nullopt, lines.file());
}

TEST(TranscribeOnDevice, EachAnswerOfTheBridge) {
  // A non-null error decides the result. With no code, "failed" or "model_unavailable" it becomes
  // an engine error with the bridge's text; "unavailable" drops that text; "locale_unsupported"
  // keeps only the locale, or "that language" when none is given. A null error counts as none, and
  // the code is then ignored. Missing top-level fields stay empty and unknown ones such as "audio"
  // are skipped, but a segment or word without start, end or text is refused, as are a repeated
  // known field and a value of the wrong type.
  const struct {
    std::optional<std::string> answer;
    std::expected<SpeechTranscript, TranscribeError> expected;
  } cases[] = {
      {R"({"error":"boom"})", std::unexpected(TranscribeError::engine("boom"))},
      {R"({"error":"no audio path","code":"failed"})", std::unexpected(TranscribeError::engine("no audio path"))},
      {R"({"error":"model gone","code":"model_unavailable"})", std::unexpected(TranscribeError::engine("model gone"))},
      {R"({"code":"locale_unsupported","error":"This computer can't transcribe fr on the device","locale":"fr"})",
       std::unexpected(TranscribeError::with_detail(Kind::LocaleUnsupported, "fr"))},
      {R"({"code":"locale_unsupported","error":"This computer can't transcribe fr on the device"})",
       std::unexpected(TranscribeError::with_detail(Kind::LocaleUnsupported, "that language"))},
      {R"({"error":"needs a model","code":"unavailable"})", std::unexpected(TranscribeError::simple(Kind::Unavailable))},
      {R"({"error":null,"code":"failed","locale":"en-US"})", SpeechTranscript{{}, "en-US"}},
      {R"({"locale":"en-US","segments":[],"code":"failed"})", SpeechTranscript{{}, "en-US"}},
      {R"({})", SpeechTranscript{}},
      {" \n{\"locale\":\"en-US\"}\r\n\t", SpeechTranscript{{}, "en-US"}},
      {R"({"segments":[{"start":0.5,"end":2,"text":" hi there","audio":1}]})",
       SpeechTranscript{{{0.5, 2.0, " hi there", {}}}, ""}},
      {R"({"audio_secs":3.5,"locale":"en-US","segments":[{"start":0,"end":1,"text":"go on","words":[)"
       R"({"start":0,"end":0.4,"text":"go"},{"text":" on","end":1,"start":0.5}]}]})",
       SpeechTranscript{{{0, 1, "go on", {{0, 0.4, "go"}, {0.5, 1, " on"}}}}, "en-US"}},
      {R"({"segments":[{"end":1,"text":"a"}]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: missing field `start`"))},
      {R"({"segments":[{"start":0,"end":1,"text":"a","words":[{"start":0,"end":1}]}]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: missing field `text`"))},
      {R"({"locale":"en-US","locale":"de-DE"})",
       std::unexpected(TranscribeError::engine("unreadable engine output: duplicate field `locale`"))},
      {R"({"segments":[{"start":0,"end":1,"text":"a","text":"b"}]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: duplicate field `text`"))},
      {R"([])",
       std::unexpected(TranscribeError::engine("unreadable engine output: invalid type: sequence, expected struct BridgeResult"))},
      {R"({"segments":[7]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: invalid type: integer `7`, expected struct RawSegment"))},
      {R"({"segments":[{"start":0,"end":1,"text":"a","words":["w"]}]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: invalid type: string \"w\", expected struct Word"))},
      {R"({"segments":[{"start":"0","end":1,"text":"a"}]})",
       std::unexpected(TranscribeError::engine("unreadable engine output: invalid type: string \"0\", expected f64"))},
      {R"({"locale":null})",
       std::unexpected(TranscribeError::engine("unreadable engine output: invalid type: null, expected a string"))},
      {std::nullopt, std::unexpected(TranscribeError::engine("the speech engine returned nothing"))},
  };
  // Two std::expected values are equal only when both hold a value or both hold an error, and
  // those are equal, so a failure can't pass for an empty transcript.
  for (const auto& c : cases) EXPECT_EQ(run_with_answer(c.answer), c.expected) << c.answer.value_or("(null)");
}

TEST(TranscribeOnDevice, TextThatIsNotJsonOrNotUtf8) {
  // The object itself is complete; only the text after it makes the answer unreadable. The check
  // stops at the prefix, so the wording of the JSON reader's own message stays free.
  auto trailing = run_with_answer(R"({"locale":"en-US"} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, Kind::Engine);
  EXPECT_TRUE(trailing.error().detail.starts_with("unreadable engine output: ")) << trailing.error().detail;

  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // answer is still accepted.
  auto replaced = run_with_answer("{\"locale\":\"en\xff\"}");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->locale, "en\xEF\xBF\xBD");
}

TEST(TranscribeOnDevice, WhatReachesTheBridge) {
  const struct {
    std::optional<std::string> locale;
    // An empty locale must stay apart from a missing one: the first arrives as an empty string,
    // the second as a null pointer, which the fake records as no value.
    std::optional<std::string> passed;
  } cases[] = {{std::nullopt, std::nullopt}, {"", ""}, {"fr-FR", "fr-FR"}};
  for (const auto& c : cases) {
    // The reset forgets the call of the previous case, so the count of 1 below holds for each
    // case. The default answer is a valid empty transcript, which lets the call succeed.
    set_script({});
    Lines lines;
    ASSERT_TRUE(transcribe_on_device("/tmp/rec \xff.wav", c.locale, lines.file()));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].path, "/tmp/rec \xEF\xBF\xBD.wav");
    EXPECT_EQ(calls()[0].locale, c.passed);
    EXPECT_TRUE(calls()[0].progress_given);
  }
}

TEST(TranscribeOnDevice, RefusedBeforeTheBridgeIsCalled) {
  Lines lines;
  set_script({});
  // The length of 12 keeps the NUL and what follows it: 6 bytes of "/tmp/a", the NUL and 5 bytes
  // of "b.wav". As a C string the path would end at "/tmp/a" and name another file.
  auto nul_path = transcribe_on_device(std::string("/tmp/a\0b.wav", 12), std::nullopt, lines.file());
  EXPECT_EQ(nul_path, std::unexpected(TranscribeError::io("audio path contains a NUL byte")));
  auto nul_locale = transcribe_on_device("/tmp/a.wav", std::string("en\0US", 5), lines.file());
  EXPECT_EQ(nul_locale, std::unexpected(TranscribeError::engine("locale contains a NUL byte")));
  Script unavailable;
  unavailable.available = 0;
  // From here the bridge says it is not available, so the answer in the script must not be asked
  // for.
  set_script(unavailable);
  EXPECT_EQ(transcribe_on_device("/tmp/a.wav", "en-US", lines.file()),
            std::unexpected(TranscribeError::simple(Kind::Unavailable)));
  EXPECT_TRUE(calls().empty());
  // All three attempts share this stream, so none of them wrote a progress line.
  EXPECT_EQ(lines.text(), "");
}

TEST(TranscribeOnDevice, ProgressBecomesWorkerLinesWithFractionsLimited) {
  Script script;
  // Stage 0 is "preparing", while 1 and the unknown 7 both become "transcribing". Fractions are
  // held to 0 through 1: 1.7 is written as 1.0 and -0.2 as 0.0, while 0.25 passes unchanged.
  script.progress = {{0, 0.0}, {0, 1.7}, {1, -0.2}, {1, 0.25}, {7, 1.0}};
  set_script(script);
  Lines lines;
  ASSERT_TRUE(transcribe_on_device("/tmp/a.wav", std::nullopt, lines.file()));
  // The text is complete at this point, because the fake joins its reporting thread before it
  // returns.
  EXPECT_EQ(lines.text(),
            "{\"type\":\"progress\",\"stage\":\"preparing\",\"fraction\":0.0}\n"
            "{\"type\":\"progress\",\"stage\":\"preparing\",\"fraction\":1.0}\n"
            "{\"type\":\"progress\",\"stage\":\"transcribing\",\"fraction\":0.0}\n"
            "{\"type\":\"progress\",\"stage\":\"transcribing\",\"fraction\":0.25}\n"
            "{\"type\":\"progress\",\"stage\":\"transcribing\",\"fraction\":1.0}\n");
  ASSERT_EQ(calls().size(), 1u);
  // Shows that the lines above came from reports on a thread other than the caller's, not from a
  // plain nested call.
  EXPECT_NE(calls()[0].reporting_thread, std::this_thread::get_id());
}

TEST(ProgressTrampoline, CallsTheCallableAndIgnoresANullContext) {
  std::vector<std::pair<bool, double>> seen;
  const SpeechProgress progress = [&seen](bool transcribing, double fraction) {
    seen.emplace_back(transcribing, fraction);
  };
  // The callable travels as the untyped context pointer of a C callback. That pointer is not
  // const, hence the cast.
  progress_trampoline(0, 0.5, const_cast<SpeechProgress*>(&progress));
  progress_trampoline(1, 0.75, const_cast<SpeechProgress*>(&progress));
  // Without a context there is nothing to call, so this report is dropped and the list below keeps
  // two entries.
  progress_trampoline(1, 0.9, nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, double>>{{false, 0.5}, {true, 0.75}}));
}

}  // namespace

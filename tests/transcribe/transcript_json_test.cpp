/*
 * Checks the JSON form of a transcript from both sides: to_json with dump_json writes it, and
 * parse_local_transcript reads it back or refuses it with an exact message. The round-trip tests
 * start from one sample and change single fields, so whatever the writer emits has to be
 * acceptable to the reader. The table test then feeds the reader hand-written text the writer
 * would not produce. The last two tests cover repeated keys, which are found while parsing and
 * handed to the reader as a separate list.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "transcribe/transcript.h"

namespace tervanholt::transcribe {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double MAX = std::numeric_limits<double>::max();

// Fields are filled by position, so reordering the struct's members changes what this means. The
// quotes need escaping in JSON and the last two bytes are one UTF-8 character, so the round trip
// covers both.
LocalTranscript sample() {
  return {"Speaker 1: Hello\nSpeaker 2: \"Hi\" \xC3\xA9",
          {{1.5, 3.0, "Hello", "Speaker 1"}, {3.0, 4.25, "\"Hi\" \xC3\xA9", "Speaker 2"}},
          4.3125,
          "apple-speech",
          "en-US",
          2};
}

TEST(TranscriptJson, SegmentIsCompactWithKeysInFieldOrder) {
  // The whole number 3.0 keeps its decimal part in the output, and the keys follow the order of
  // the fields rather than the alphabet.
  EXPECT_EQ(base::dump_json(to_json(LocalSegment{1.5, 3.0, "Hello", "Speaker 1"})),
            R"({"start":1.5,"end":3.0,"text":"Hello","speaker":"Speaker 1"})");
  // The speaker count is the largest 32-bit unsigned value, and the empty strings and list are
  // still written out rather than left off.
  LocalTranscript t{"", {}, 0.1, "apple-speech", "", 4294967295u};
  EXPECT_EQ(base::dump_json(to_json(t)),
            R"({"text":"","segments":[],"durationSeconds":0.1,"engine":"apple-speech","locale":"","speakerCount":4294967295})");
}

TEST(TranscriptJson, RoundTripKeepsEveryValue) {
  const auto text = base::dump_json(to_json(sample()));
  auto back = parse_local_transcript(text);
  // The error is evaluated only when the check fails, which matters because a successful result
  // holds none.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample());

  // Shortest form that still reads back to the same double.
  LocalTranscript odd = sample();
  // This sum is 0.30000000000000004, not 0.3, so rounding to fewer digits would break the
  // comparison. The two values after it probe the ends of the range: 5e-324 is the smallest
  // positive double.
  odd.duration_seconds = 0.1 + 0.2;
  odd.segments[0].start = 5e-324;
  odd.segments[0].end = 1e300;
  back = parse_local_transcript(base::dump_json(to_json(odd)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, odd);
}

// A non-finite time used to be written as null, which the reader refuses, so
// a finished job looked like a crash.
TEST(TranscriptJson, NonFiniteTimesAreWrittenFiniteAndReadBack) {
  struct Case {
    // NaN of either sign becomes 0, an infinity becomes the largest finite double of its sign, and
    // finite values pass through unchanged.
    double in, out;
  } cases[] = {{std::nan(""), 0.0}, {-std::nan(""), 0.0}, {INF, MAX}, {-INF, -MAX}, {-0.0, -0.0}, {2.5, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    LocalTranscript t = sample();
    t.duration_seconds = c.in;
    // Only the second segment is changed, so a time inside the list is covered as well as the one
    // at the top level.
    t.segments[1].start = c.in;
    t.segments[1].end = c.in;
    const auto text = base::dump_json(to_json(t));
    // The sample's own texts don't contain this word, so a match could only come from a value
    // written as null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    auto back = parse_local_transcript(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->duration_seconds, c.out);
    EXPECT_EQ(back->segments[1].start, c.out);
    EXPECT_EQ(back->segments[1].end, c.out);
  }
}

TEST(TranscriptJson, ReaderTable) {
  // The end time is a plain integer here, and rows that use this segment show that a whole number
  // is accepted where a double is expected.
  const std::string seg = R"({"start":1.5,"end":3,"text":"Hello","speaker":"Speaker 1"})";
  struct Case {
    std::string text;
    // The accepted rows show that key order is free and unknown keys are skipped, even when they
    // repeat or hold repeated keys themselves. Among the refusals, a speaker count of -1 or
    // 4294967296 is an invalid value, being an integer out of range, while 1.0 is an invalid type
    // although it is a whole number.
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":0})", nullptr},
      {R"({"speakerCount":1,"locale":"l","engine":"e","durationSeconds":1.5,"segments":[)" + seg + R"(],"text":"t"})",
       nullptr},
      {R"({"text":"t","words":[1,{"a":1,"a":2}],"segments":[],"durationSeconds":1,"engine":"e","locale":"l",)"
       R"("speakerCount":0,"text2":null,"words":0})",
       nullptr},
      {R"({"text":"t","segments":[{"start":0,"end":1,"text":"x","speaker":"S","extra":true}],"durationSeconds":1,)"
       R"("engine":"e","locale":"l","speakerCount":1})",
       nullptr},
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l"})",
       "missing field `speakerCount`"},
      {R"({"text":"t","segments":[{"start":0,"text":"x","speaker":"S"}],"durationSeconds":1,"engine":"e",)"
       R"("locale":"l","speakerCount":1})",
       "missing field `end`"},
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":0,"text":"u"})",
       "duplicate field `text`"},
      {R"({"text":"t","segments":[)" + seg + "," +
           R"({"start":0,"end":1,"start":2,"text":"x","speaker":"S"}],"durationSeconds":1,"engine":"e",)"
           R"("locale":"l","speakerCount":1})",
       "duplicate field `start`"},
      {R"({"text":"t","segments":[],"durationSeconds":null,"engine":"e","locale":"l","speakerCount":0})",
       "invalid type: null, expected f64"},
      {R"({"text":"t","segments":[],"durationSeconds":"1","engine":"e","locale":"l","speakerCount":0})",
       "invalid type: string \"1\", expected f64"},
      {R"({"text":1,"segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":0})",
       "invalid type: integer `1`, expected a string"},
      {R"({"text":"t","segments":{},"durationSeconds":1,"engine":"e","locale":"l","speakerCount":0})",
       "invalid type: map, expected a sequence"},
      {R"({"text":"t","segments":[1],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":0})",
       "invalid type: integer `1`, expected struct LocalSegment"},
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"t","segments":[],"durationSeconds":1,"engine":"e","locale":"l","speakerCount":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"(["t",[],1,"e","l",0])", "invalid type: sequence, expected struct LocalTranscript"},
      {"null", "invalid type: null, expected struct LocalTranscript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_local_transcript(c.text);
    if (c.error == nullptr) {
      // Reading the error is left to the failure branch here too.
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // Must stop the test on failure, since the next line reads an error that a successful result
      // does not have.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(TranscriptJson, ReaderTakesDuplicatesRelativeToTheValue) {
  // As the worker's done line holds it: the transcript under "/transcript".
  auto parsed = base::parse_json_checked(
      R"({"type":"done","transcript":{"text":"t","segments":[],"durationSeconds":1,"engine":"e","engine":"f",)"
      R"("locale":"l","speakerCount":0}})");
  ASSERT_TRUE(parsed.has_value());
  // The parsed value can't show that a key was repeated, so the parser's list goes along with it.
  // That list covers the whole line, and duplicates_under narrows it to the transcript, so the
  // reader can match the names against its own fields.
  auto read = read_local_transcript(parsed->value["transcript"],
                                    base::duplicates_under(parsed->duplicate_keys, "/transcript"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "duplicate field `engine`");
}

TEST(TranscriptJson, TooManyDuplicatesElsewhereStillRefuseARepeatedKey) {
  std::string junk;
  // Each piece ends in a comma, which is why "k" closes the object below. "j" occurs 20 times, so
  // 19 repeats in a skipped object come before the repeated "text". Only the refusal is checked,
  // not its wording.
  for (int i = 0; i < 20; ++i) junk += R"("j":0,)";
  auto read = parse_local_transcript(R"({"x":{)" + junk + R"("k":0},"text":"t","text":"u","segments":[],)"
                                     R"("durationSeconds":1,"engine":"e","locale":"l","speakerCount":0})");
  EXPECT_FALSE(read.has_value());
}

}  // namespace
}  // namespace tervanholt::transcribe

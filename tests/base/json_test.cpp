/*
 * Checks the JSON helpers: repair of broken UTF-8, reading of byte arrays, and a parse that also
 * reports repeated keys and the original text of a number. Most cases are tables of literal input
 * and exact expected output. The parse returns a result that is tested for success before its
 * value, duplicate list or number text is read.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

using tervanholt::base::Json;
using tervanholt::base::lossy_utf8;
using tervanholt::base::parse_json_checked;
using tervanholt::base::read_byte_array;

TEST(LossyUtf8, ReplacesInvalidSequencesOnly) {
  // Literals such as "a\xFF" "b" are split because b is a hex digit and would otherwise become
  // part of the escape. In the surrogate case A0 cannot follow ED, so no prefix is valid and the
  // three bytes give three replacements.
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC3", "\xEF\xBF\xBD"},                                 // truncated
      // A cut-off sequence is one replacement, whatever its length.
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xF0\x9F\x98" "B", "\xEF\xBF\xBD" "B"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: no valid prefix
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(ByteArray, AcceptsOnlyZeroTo255) {
  EXPECT_EQ(read_byte_array(Json::parse("[0,1,255]")).value(), (std::vector<std::uint8_t>{0, 1, 255}));
  // These are all valid JSON, so the refusal comes from read_byte_array: out of range above and
  // below, a fraction, a string element, and two values that are not arrays.
  for (const char* bad : {"[256]", "[-1]", "[1.5]", "[\"1\"]", "{}", "null"}) {
    EXPECT_FALSE(read_byte_array(Json::parse(bad)).has_value()) << bad;
  }
}

TEST(CheckedParse, ReportsDuplicateKeysWithTheirPointer) {
  auto r = parse_json_checked(R"({"a":[1,{"b":2,"b":3}],"c":{"d":1},"e":{"x/y":1,"x/y":2},"c":0})");
  ASSERT_TRUE(r.has_value());
  // Pointers include array indexes, and the slash inside the key x/y is written ~1. The order is
  // that in which the repeats appear, so "/c" comes last although its first use precedes "e".
  EXPECT_EQ(r->duplicate_keys, (std::vector<std::string>{"/a/1/b", "/e/x~1y", "/c"}));
  EXPECT_FALSE(parse_json_checked("{\"a\":").has_value());
  // The same key at two different levels is not a repeat.
  EXPECT_TRUE(parse_json_checked(R"({"a":{"b":1},"b":2})")->duplicate_keys.empty());
}

TEST(CheckedParse, DuplicatesUnderAValueAreRelativeToIt) {
  const std::vector<std::string> all = {"/a/1/b", "/ab/c", "/a", "/e/x~1y", "/a/"};
  // "/ab/c" shares the leading text but not the path element, and "/a" is a repeat of the value
  // itself, so both are left out. "/a/" names an empty key inside the value and becomes "/".
  EXPECT_EQ(tervanholt::base::duplicates_under(all, "/a"), (std::vector<std::string>{"/1/b", "/"}));
  EXPECT_EQ(tervanholt::base::duplicates_under(all, "/e/x~1y"), (std::vector<std::string>{}));
  EXPECT_EQ(tervanholt::base::duplicates_under(all, ""), all);
}

TEST(CheckedParse, RefusesDeepNestingAndListsFewRepeats) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(parse_json_checked(nested(tervanholt::base::MAX_JSON_DEPTH)).has_value());
  const auto deep = parse_json_checked(nested(tervanholt::base::MAX_JSON_DEPTH + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 128");
  EXPECT_FALSE(parse_json_checked(nested(200'000)).has_value());  // no stack overflow

  std::string repeats = "{";
  // With the closing member, k stands 1001 times and so repeats 1000 times, but the list is
  // expected to hold just MAX_DUPLICATES_KEPT entries while the parse succeeds.
  for (int i = 0; i < 1000; ++i) repeats += "\"k\":1,";
  repeats += "\"k\":1}";
  const auto r = parse_json_checked(repeats);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->duplicate_keys.size(), tervanholt::base::MAX_DUPLICATES_KEPT);
  EXPECT_EQ(r->duplicate_keys.front(), "/k");
}

TEST(CheckedParse, RepeatedKeyKeepsTheLastValueInTheFirstPlace) {
  auto r = parse_json_checked(R"({"a":1,"b":{"x":[1]},"a":{"y":2},"b":3})");
  ASSERT_TRUE(r.has_value());
  // The later object replaces the earlier value whole, with no merging, and "a" keeps its place
  // before "b".
  EXPECT_EQ(r->value.dump(), R"({"a":{"y":2},"b":3})");
  EXPECT_EQ(r->duplicate_keys, (std::vector<std::string>{"/a", "/b"}));
}

TEST(CheckedParse, ManyKeysKeepTheirOrderAndRepeatsAreStillFound) {
  // Reading costs time linear in the text: a request of this size answered in
  // well under a second is measured by bench/request_line, not here.
  constexpr int KEYS = 200'000;
  std::string text = R"({"args":{)";
  for (int i = 0; i < KEYS; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeat of k7 comes after all the other keys, so finding it needs a lookup across the whole
  // object.
  text += R"("k7":"again"},"id":1})";
  auto r = parse_json_checked(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& args = r->value["args"];
  ASSERT_EQ(args.size(), static_cast<std::size_t>(KEYS));
  EXPECT_EQ(args.begin().key(), "k0");
  // Had the repeated k7 moved to the end, it would be the last key here.
  EXPECT_EQ(std::prev(args.end()).key(), "k199999");
  EXPECT_EQ(args["k7"], "again");
  EXPECT_EQ(args["k123456"], 123456);
  EXPECT_EQ(r->duplicate_keys, std::vector<std::string>{"/args/k7"});
}

TEST(CheckedParse, ANulByteIsAnInvalidByteWhereverItStands) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL and what follows it; a plain literal would end at the NUL.
  // The first text has it after a complete document, where it must not pass for the end of input.
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":\0 1}"s, "{\"a\":\"x\0y\"}"s, "\0"s}) {
    const auto r = parse_json_checked(text);
    ASSERT_FALSE(r.has_value()) << text.size();
    EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
  }
  // Escaped, it is an ordinary character of a string.
  const auto escaped = parse_json_checked(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->value["a"].get<std::string>(), "x\0y"s);
}

TEST(CheckedParse, KeepsTheTextOfATopLevelNumberAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  } cases[] = {
      {R"({"id":18446744073709551617})", "18446744073709551617"},  // 2^64 + 1
      {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"id":18446744073709551615})", "18446744073709551615"},
      {R"({"id":-9223372036854775808})", "-9223372036854775808"},
      {R"({"id":1.50})", "1.50"},
      {R"({"id":1E2})", "1E2"},
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":7,"id":"7"})", std::nullopt},  // the last value counts
      {R"({"id":"7","id":7})", "7"},
      {R"({"x":{"id":5}})", std::nullopt},  // only the top level
      {R"({"id":[5]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument names the key whose number text is kept. Conversion would lose digits of
    // 2^64 + 1 and the final zero of 1.50.
    const auto r = parse_json_checked(c.text, "id");
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->number_text, c.kept) << c.text;
  }
  EXPECT_FALSE(parse_json_checked(R"({"id":5})")->number_text.has_value());  // nothing asked
}

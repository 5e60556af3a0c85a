/*
 * Checks how JSON text becomes an EnqueueRequest, or an error message, in two accepted shapes: an
 * object with named keys and an array with values by position. Both test tables go through
 * read_text, which parses the text and hands the value and the list of duplicate keys to
 * read_enqueue_request. The messages are compared word for word, so a change in wording breaks
 * these tests.
 */
#include "upload/enqueue_request.h"

#include <gtest/gtest.h>

namespace tervanholt::upload {
namespace {

// The text must be valid JSON, even in the failing cases, since only the step after parsing is
// under test. Duplicate keys travel beside the parsed value so the reader can refuse repeated
// known fields.
std::expected<EnqueueRequest, std::string> read_text(std::string_view text) {
  auto parsed = base::parse_json_checked(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return read_enqueue_request(parsed->value, parsed->duplicate_keys);
}

// The values stand in the order of the array form, so the same result serves for both shapes.
EnqueueRequest full() {
  return {"m-1", "p-1", "u-1", "/r/a.ogg", "f/a.ogg", std::string("audio/ogg"), "tok", std::string("Standup")};
}

// Only the MIME type and the display name are optional. In an object they may be null or absent;
// in an array the seventh element is the token, so the MIME type needs a null to hold its place,
// while the display name may be dropped from the end. Empty strings count as present.
TEST(EnqueueRequest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    EnqueueRequest expected;
  };
  EnqueueRequest no_options = full();
  no_options.mime_type.reset();
  no_options.display_name.reset();
  EnqueueRequest empty_texts{"", "", "", "", "", std::nullopt, "", std::nullopt};
  // Line breaks inside the raw strings fall between JSON tokens, where whitespace is allowed.
  const Case cases[] = {
      {R"({"meetingId":"m-1","projectId":"p-1","userId":"u-1","filePath":"/r/a.ogg","fileName":"f/a.ogg",
           "mimeType":"audio/ogg","authToken":"tok","displayName":"Standup"})",
       full()},
      // Key order is free; unknown keys are skipped, even duplicated ones.
      {R"({"displayName":"Standup","authToken":"tok","priority":1,"priority":2,"mimeType":"audio/ogg",
           "fileName":"f/a.ogg","filePath":"/r/a.ogg","userId":"u-1","projectId":"p-1","meetingId":"m-1"})",
       full()},
      {R"({"meetingId":"m-1","projectId":"p-1","userId":"u-1","filePath":"/r/a.ogg","fileName":"f/a.ogg",
           "mimeType":null,"authToken":"tok"})",
       no_options},
      {R"({"meetingId":"","projectId":"","userId":"","filePath":"","fileName":"","authToken":""})", empty_texts},
      {R"(["m-1","p-1","u-1","/r/a.ogg","f/a.ogg","audio/ogg","tok","Standup"])", full()},
      {R"(["m-1","p-1","u-1","/r/a.ogg","f/a.ogg",null,"tok"])", no_options},
      {R"(["m-1","p-1","u-1","/r/a.ogg","f/a.ogg",null,"tok",null])", no_options},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_text(c.json);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// When several fields are missing, the first in declaration order is named: an object with only
// authToken reports meetingId. Null is refused for required fields. Arrays of 6 and 9 elements
// fail, and the message speaks of 8 although 7 are accepted.
TEST(EnqueueRequest, FailsWithReaderMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"meetingId":"m","projectId":"p","userId":"u","filePath":"f","fileName":"n"})",
       "missing field `authToken`"},
      {R"({"authToken":"t"})", "missing field `meetingId`"},
      {R"({"meetingId":"m","projectId":"p","userId":"u","fileName":"n","authToken":"t"})",
       "missing field `filePath`"},
      {R"({"meetingId":"m","meetingId":"m2","projectId":"p","userId":"u","filePath":"f","fileName":"n",
           "authToken":"t"})",
       "duplicate field `meetingId`"},
      {R"({"meetingId":5,"projectId":"p","userId":"u","filePath":"f","fileName":"n","authToken":"t"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"meetingId":null,"projectId":"p","userId":"u","filePath":"f","fileName":"n","authToken":"t"})",
       "invalid type: null, expected a string"},
      {R"({"meetingId":"m","projectId":"p","userId":"u","filePath":"f","fileName":"n","authToken":"t",
           "mimeType":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"(["m","p","u","f","n",null])", "invalid length 6, expected struct EnqueueRequest with 8 elements"},
      {R"(["m","p","u","f","n",null,"t",null,"x"])",
       "invalid length 9, expected struct EnqueueRequest with 8 elements"},
      {R"(["m","p","u","f","n",1.5,"t"])", "invalid type: floating point `1.5`, expected a string"},
      {R"("m-1")", "invalid type: string \"m-1\", expected struct EnqueueRequest"},
      {R"(null)", "invalid type: null, expected struct EnqueueRequest"},
      {R"(7)", "invalid type: integer `7`, expected struct EnqueueRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_text(c.json);
    ASSERT_FALSE(got.has_value());
    // The error is a std::string, so this compares text, not pointers.
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace
}  // namespace tervanholt::upload

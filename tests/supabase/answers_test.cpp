// How each request's answers become results and errors: one table over the
// five requests, scripted on the loopback backend.
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "client_fixture.h"
#include "upload/status.h"

namespace tervanholt::upload {
namespace {

using test::BackendRoute;
using test::ScriptedAnswer;

// "ok", "ok:true", "ok:false", or "{message} [{category}]".
template <typename T>
std::string outcome(const std::expected<T, UploadError>& r) {
  // Message and category go into one string, so a table row checks both at once.
  if (!r) return fmt::format("{} [{}]", r.error().message(), category_word(r.error().category()));
  // The void case comes first because an expected without a value has nothing to test with *r.
  // With if constexpr the branches that don't fit T are never instantiated.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, UploadOutcome>) {
    return *r == UploadOutcome::Stored ? "ok" : "ok:exists";
  } else if constexpr (std::is_same_v<T, std::optional<ListedObject>>) {
    // Two optionals are nested here: the outer one is empty when the object is not listed, the
    // inner one when its size is unknown. A size of 0 is a known size and prints as "ok:true size
    // 0".
    if (!*r) return "ok:false";
    return (*r)->size ? fmt::format("ok:true size {}", *(*r)->size) : "ok:true";
  } else {
    return *r ? "ok:true" : "ok:false";
  }
}

enum class Op { Lookup, Validate, List, Upload, SyncStatus };

// One row: the answer the backend is told to give to one request, and the text that outcome must
// make of the result.
struct Case {
  Op op;
  int status;
  std::string body;
  std::string expected;
  bool prefix = false;  // expected is only the start (the JSON reader's text follows)
};

class AnswersTest : public SupabaseTest {
 protected:
  // Sends the one request that belongs to op. It must stay in step with route, or the answer is
  // scripted for a route the request doesn't take.
  std::string run(Op op) {
    switch (op) {
      case Op::Lookup: return outcome(client_.meeting_exists(TOKEN, "m-1"));
      case Op::Validate: return outcome(client_.validate_upload(TOKEN, "p-1", 1024));
      case Op::List: return outcome(client_.find_object(TOKEN, "f", "a.ogg"));
      case Op::Upload: return outcome(client_.upload_object(TOKEN, "f/a.ogg", "audio/ogg", file_));
      case Op::SyncStatus: return outcome(client_.update_sync_status(TOKEN, "m-1", "synced"));
    }
    // The switch names every Op, but an enum can hold other values, so the function still needs a
    // return here.
    return {};
  }
  static BackendRoute route(Op op) {
    switch (op) {
      case Op::Lookup: return BackendRoute::MeetingLookup;
      case Op::Validate: return BackendRoute::ValidateUpload;
      case Op::List: return BackendRoute::ObjectList;
      case Op::Upload: return BackendRoute::ObjectUpload;
      case Op::SyncStatus: return BackendRoute::MeetingUpdate;
    }
    return BackendRoute::MeetingLookup;
  }

  // Initialized after the base class constructor has made the folder, so write_file can already be
  // used here.
  std::filesystem::path file_ = write_file("a.ogg", "OggS-bytes");
};

TEST_F(AnswersTest, EachStatusAndBodyMapsToItsResult) {
  const std::string decode = "meeting lookup decode failed: error decoding response body: ";
  // A 401 means expired sign-in for every request, whatever the body says. A lookup needs an array
  // and asks only whether it is empty, so [{}] counts as found. A validation is refused only by an
  // object whose "allowed" is exactly false; other valid JSON allows it, and text that isn't JSON
  // is an error. A listing goes by its body even with status 400 or 500, wants the exact name, and
  // keeps a size only if it is a whole number of 0 or more. For an upload, 409 means the object
  // exists.
  const Case cases[] = {
      {Op::Lookup, 200, "[]", "ok:false"},
      {Op::Lookup, 200, R"([{"id":"m-1"}])", "ok:true"},
      {Op::Lookup, 206, R"([{}])", "ok:true"},
      {Op::Lookup, 200, R"({"id":"m-1"})", decode + "expected an array, found object [retriable]"},
      {Op::Lookup, 200, "not json", decode, true},
      {Op::Lookup, 204, "", decode, true},
      {Op::Lookup, 404, "x", "meeting lookup failed (404 Not Found): x [retriable]"},
      {Op::Lookup, 500, "", "meeting lookup failed (500 Internal Server Error):  [retriable]"},
      {Op::Lookup, 599, "odd", "meeting lookup failed (599): odd [retriable]"},
      {Op::Lookup, 401, "", "Auth expired [auth_expired]"},

      {Op::Validate, 200, R"({"allowed":false})", "ok:false"},
      {Op::Validate, 200, R"({"allowed":true})", "ok:true"},
      {Op::Validate, 200, R"({"allowed":"no"})", "ok:true"},
      {Op::Validate, 200, "{}", "ok:true"},
      {Op::Validate, 200, "[]", "ok:true"},
      {Op::Validate, 200, "false", "ok:true"},
      {Op::Validate, 200, "not json", "HTTP error: error decoding response body: ", true},
      {Op::Validate, 500, "boom", "Validation call failed: boom [retriable]"},
      {Op::Validate, 403, "a\xFF", "Validation call failed: a\xEF\xBF\xBD [retriable]"},
      {Op::Validate, 401, R"({"allowed":true})", "Auth expired [auth_expired]"},

      {Op::List, 200, R"([{"name":"a.ogg","id":"x"}])", "ok:true"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":{"size":42}}])", "ok:true size 42"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":{"size":0}}])", "ok:true size 0"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":{"size":"42"}}])", "ok:true"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":{"size":-1}}])", "ok:true"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":{"size":4.5}}])", "ok:true"},
      {Op::List, 200, R"([{"name":"a.ogg","metadata":null}])", "ok:true"},
      {Op::List, 200, R"([{"name":"a.ogg.part"},{"name":"A.ogg"},"a.ogg",{"name":1},{"id":"a.ogg"}])", "ok:false"},
      {Op::List, 200, "[]", "ok:false"},
      {Op::List, 400, R"({"statusCode":"400","error":"Bad Request"})", "ok:false"},
      {Op::List, 500, R"([{"name":"a.ogg"}])", "ok:true"},
      {Op::List, 200, "garbage", "ok:false"},
      {Op::List, 401, "[]", "Auth expired [auth_expired]"},

      {Op::Upload, 200, R"({"Key":"meeting-files/f/a.ogg"})", "ok"},
      {Op::Upload, 201, "", "ok"},
      {Op::Upload, 409, R"({"error":"Duplicate"})", "ok:exists"},
      {Op::Upload, 413, "too big", "Storage upload failed: 413 Payload Too Large - too big [retriable]"},
      {Op::Upload, 500, "oops", "Storage upload failed: 500 Internal Server Error - oops [retriable]"},
      {Op::Upload, 400, "", "Storage upload failed: 400 Bad Request -  [retriable]"},
      {Op::Upload, 401, "", "Auth expired [auth_expired]"},

      {Op::SyncStatus, 204, "", "ok"},
      {Op::SyncStatus, 200, "[]", "ok"},
      {Op::SyncStatus, 404, "gone", "ok"},  // a warning, and done
      {Op::SyncStatus, 500, "", "ok"},
      {Op::SyncStatus, 401, "", "Auth expired [auth_expired]"},
  };
  for (const auto& c : cases) {
    // Scripted right before the request it is for, so each request meets the answer of its own
    // row.
    backend_.script(route(c.op), ScriptedAnswer{c.status, c.body});
    const auto got = run(c.op);
    // The op is printed as its position in the enum, from 0 for Lookup to 4 for SyncStatus.
    const auto label = fmt::format("op {} answered {} {}", static_cast<int>(c.op), c.status, c.body);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.expected)) << label << "\n got: " << got;
      // A prefix row can't hold the end of the text, so the category is checked here instead.
      EXPECT_TRUE(got.ends_with("[retriable]")) << label << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << label;
    }
  }
  // Every scripted answer was used by exactly one request.
  EXPECT_EQ(backend_.requests().size(), std::size(cases));
}

// Only an object listed under exactly its name with exactly the file's size,
// as a whole number, proves that the backend holds the file.
TEST_F(AnswersTest, HeldMeansListedWithTheFilesSizeAsAWholeNumber) {
  // The file size asked about is 100. The refused rows are near misses: no size, the text "100",
  // 100.0 with a fraction part, 99, -100, and the right size under another name. The last row has
  // the match in second place, so the search must go past the first entry.
  const struct {
    const char* listing;
    bool held;
  } cases[] = {
      {R"([{"name":"a.ogg"}])", false},
      {R"([{"name":"a.ogg","metadata":null}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":null}}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":"100"}}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":100.0}}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":99}}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":-100}}])", false},
      {R"([{"name":"b.ogg","metadata":{"size":100}}])", false},
      {R"([{"name":"a.ogg","metadata":{"size":100}}])", true},
      {R"([{"name":"b.ogg","metadata":{"size":1}},{"name":"a.ogg","metadata":{"size":100}}])", true},
  };
  for (const auto& c : cases) {
    backend_.script(BackendRoute::ObjectList, ScriptedAnswer{200, c.listing});
    // An expected equals a plain bool only when it holds a value, so an error fails the rows with
    // false too.
    EXPECT_EQ(client_.holds_object(TOKEN, "f", "a.ogg", 100), c.held) << c.listing;
  }
  // An expired sign-in must come back as an error; reported as false, it would look like a file
  // the backend doesn't hold.
  backend_.script(BackendRoute::ObjectList, ScriptedAnswer{401, "[]"});
  EXPECT_EQ(outcome(client_.holds_object(TOKEN, "f", "a.ogg", 100)), "Auth expired [auth_expired]");
}

// A refused status update is a warning that names the meeting, the status
// and the answer, never the token, and the update counts as done.
TEST_F(AnswersTest, RefusedStatusUpdateIsAWarningWithoutTheToken) {
  std::ostringstream lines;
  auto& log = base::logger("tervanholt_lib::upload::supabase");
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // The logger is shared, so the test adds its own sink and keeps the others. The sink holds a
  // reference to the local stream and must be gone before the stream is destroyed.
  log.sinks().push_back(sink);
  const auto level = log.level();
  // Makes sure a warning gets through whatever level was set before; the old level is put back
  // below.
  log.set_level(spdlog::level::warn);

  backend_.script(BackendRoute::MeetingUpdate, ScriptedAnswer{503, "down"});
  const auto r = client_.update_sync_status(TOKEN, "m-7", "failed");

  // Removes the last sink, which is the one added above. The checks come only after this clean-up,
  // so a failed one can't leave the sink behind.
  log.sinks().pop_back();
  log.set_level(level);
  EXPECT_TRUE(r.has_value());
  // The body of the 503 answer, "down", ends the message, after the meeting and the status that
  // was to be set.
  EXPECT_NE(lines.str().find("Failed to update meeting m-7 sync_status to failed: down"), std::string::npos)
      << lines.str();
  EXPECT_EQ(lines.str().find(TOKEN), std::string::npos);
}

}  // namespace
}  // namespace tervanholt::upload

// The maintenance check against the loopback backend.
#include <gtest/gtest.h>

#include "commands/maintenance.h"
#include "support/fake_backend.h"
#include "upload/supabase_config.h"

using namespace tervanholt;
using base::Json;
using test::BackendRoute;
using test::FakeBackend;
using test::ScriptedAnswer;

namespace {

// Sets no time-out; the test that needs a short one assigns it afterwards.
commands::MaintenanceTarget target_of(const FakeBackend& backend) {
  return {backend.base_url(), backend.publishable_key()};
}

struct BodyCase {
  int status;
  const char* body;
  std::optional<bool> answer;  // none: the check fails
  // Every text starts with the empty string, so a failing case must set this for its error to be
  // checked.
  const char* error_start = "";
};

TEST(Maintenance, TheBodyDecidesTheAnswer) {
  // Only the JSON value true and the exact string "true" mean maintenance. "True", 1, null, a row
  // without the field and a row that is no object all count as off, as does an empty list. The
  // check fails only when the body is not JSON or not an array, which is how the 401 answer is
  // noticed although its status is ignored.
  const BodyCase cases[] = {BodyCase{200, "[]", false}, BodyCase{200, R"([{"value": "true"}])", true},
                      BodyCase{200, R"([{"value": true}])", true}, BodyCase{200, R"([{"value": "True"}])", false},
                      BodyCase{200, R"([{"value": "false"}])", false}, BodyCase{200, R"([{"value": 1}])", false},
                      BodyCase{200, R"([{"value": null}])", false}, BodyCase{200, R"([{}])", false},
                      BodyCase{200, R"(["true"])", false},
                      // Only the first row counts.
                      BodyCase{200, R"([{"value": false}, {"value": true}])", false},
                      BodyCase{200, "[{\"value\": true}] \r\n\t", true},
                      // The status is not looked at, the body is.
                      BodyCase{500, R"([{"value": true}])", true},
                      BodyCase{401, R"({"message": "Invalid API key"})", std::nullopt,
                               "invalid type: map, expected a sequence"},
                      BodyCase{200, "[] trailing", std::nullopt, "[json.exception.parse_error"},
                      BodyCase{200, "", std::nullopt, "[json.exception.parse_error"}};
  FakeBackend backend;
  upload::HttpClient client(std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Scripted anew before each request, so one backend and one client can serve all cases.
    backend.script(BackendRoute::SystemSettings, ScriptedAnswer{c.status, c.body});
    auto result = commands::check_maintenance_with(client, target_of(backend));
    if (c.answer) {
      ASSERT_TRUE(result) << result.error();
      // The answer is compared as JSON, so a string "true" passed through unchanged would not
      // equal the boolean.
      EXPECT_EQ(*result, Json(*c.answer));
    } else {
      ASSERT_FALSE(result) << "answered " << result->dump();
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    }
  }
}

TEST(Maintenance, AsksForTheOneSettingWithThePublishableKeyAsBearer) {
  FakeBackend backend;
  backend.set_system_setting("maintenance_mode_enabled", "true");
  // This setting is true as well, so the answer alone could not tell which one was read; the query
  // checked below does.
  backend.set_system_setting("other", true);
  upload::HttpClient client(std::chrono::seconds(5));
  auto result = commands::check_maintenance_with(client, target_of(backend));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, true);
  const auto requests = backend.requests(BackendRoute::SystemSettings);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/rest/v1/system_settings");
  EXPECT_EQ(requests[0].query, "key=eq.maintenance_mode_enabled&select=value");
  EXPECT_EQ(requests[0].header("apikey"), backend.publishable_key());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + backend.publishable_key());
}

TEST(Maintenance, GivesUpAfterItsTimeOutAndFailsWithoutAServer) {
  FakeBackend backend;
  backend.script(BackendRoute::SystemSettings, ScriptedAnswer{200, "[]", std::chrono::seconds(5)});
  upload::HttpClient client(std::chrono::seconds(5));
  auto target = target_of(backend);
  // The scripted answer takes five seconds and the client was built with five too, so an end
  // within three can only come from this shorter limit. The gap between 300 milliseconds and three
  // seconds leaves room for a slow computer.
  target.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto late = commands::check_maintenance_with(client, target);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("error sending request to " + backend.base_url())) << late.error();

  // Outlives the backend below, whose address had a listener a moment ago and has none once the
  // block ends, so connecting there fails.
  std::string closed_url;
  {
    FakeBackend gone;
    closed_url = gone.base_url();
  }
  // The key comes from the class constant because the backend object is gone by now.
  auto nobody = commands::check_maintenance_with(client, {closed_url, std::string(FakeBackend::PUBLISHABLE_KEY)});
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().starts_with("error sending request to " + closed_url)) << nobody.error();
}

TEST(Maintenance, TheProgramAsksTheBackendOfTheUploads) {
  // Compares settings and checks no request: the maintenance check and the uploads must name the
  // same server and key, so changing one without the other fails here.
  const auto target = commands::maintenance_target();
  const auto config = upload::SupabaseConfig::defaults();
  EXPECT_EQ(target.base_url, config.base_url);
  EXPECT_EQ(target.publishable_key, config.publishable_key);
  EXPECT_EQ(target.timeout, std::chrono::seconds(3));
}

}  // namespace

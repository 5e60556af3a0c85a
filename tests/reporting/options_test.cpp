#include <gtest/gtest.h>

#include "reporting/sentry_dsn.h"
#include "reporting/sentry_options.h"

using namespace tervanholt;
using app::parse_sentry_dsn;
using app::sentry_options_from_env;

namespace {

const std::string kBuiltin = "https://00000000000000000000000000000000@o1.ingest.example.invalid/77";
const std::string kOther = "https://abcdef0123456789abcdef0123456789@reports.example.com/9";

}  // namespace

TEST(SentryOptions, EndpointFromTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> dsn;  // SENTRY_DSN; nullopt: unset
    std::string builtin;
    std::optional<std::string> want_key;  // nullopt: reporting is off
  } cases[] = {
      {"unset selects the built-in endpoint", std::nullopt, kBuiltin, "00000000000000000000000000000000"},
      {"not valid UTF-8 selects the built-in endpoint", std::string("https://k\xff@h/1"), kBuiltin,
       "00000000000000000000000000000000"},
      {"set and empty turns reporting off", std::string(""), kBuiltin, std::nullopt},
      {"a valid DSN is the endpoint", kOther, kBuiltin, "abcdef0123456789abcdef0123456789"},
      {"text that is not a DSN leaves no endpoint", std::string("not a dsn"), kBuiltin, std::nullopt},
      {"blank text is not a DSN", std::string(" "), kBuiltin, std::nullopt},
      {"an empty built-in endpoint reports nothing", std::nullopt, "", std::nullopt},
      {"a broken built-in endpoint reports nothing", std::nullopt, "https://nokey.example/1", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::Environment env{{"HOME", "/home/x"}};
    if (c.dsn) env["SENTRY_DSN"] = *c.dsn;
    const auto options = sentry_options_from_env(env, c.builtin);
    ASSERT_EQ(options.dsn.has_value(), c.want_key.has_value()) << c.what;
    if (c.want_key) {
      EXPECT_EQ(options.dsn->public_key, *c.want_key) << c.what;
    }
    EXPECT_EQ(options.release, "1.1.3") << c.what;
    EXPECT_EQ(options.max_breadcrumbs, 100u) << c.what;
  }
}

TEST(SentryOptions, EnvironmentDefaultsToProduction) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "production"},
      {std::string(""), "production"},
      {std::string("\xc3("), "production"},
      {std::string("staging"), "staging"},
  };
  for (const auto& c : cases) {
    platform::Environment env;
    if (c.value) env["SENTRY_ENVIRONMENT"] = *c.value;
    EXPECT_EQ(sentry_options_from_env(env, kBuiltin).environment, c.want) << c.value.value_or("(unset)");
  }
}

TEST(SentryDsn, ParsesTheServiceForm) {
  auto dsn = parse_sentry_dsn("https://pub123:sec456@o9.ingest.example.com:8443/prefix/sub/4507");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->envelope_url(), "https://o9.ingest.example.com:8443/prefix/sub/api/4507/envelope/");
  EXPECT_EQ(dsn->origin(), "https://o9.ingest.example.com:8443");
  EXPECT_EQ(dsn->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub123, sentry_secret=sec456");

  auto plain = parse_sentry_dsn("http://pub@127.0.0.1:5000/42");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->envelope_url(), "http://127.0.0.1:5000/api/42/envelope/");
  EXPECT_EQ(plain->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub");
  EXPECT_TRUE(parse_sentry_dsn("https://k@[::1]:9000/3"));

  for (const char* bad : {"", "https://", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k:@h/1",
                          "https://k@/1", "https://k@h", "https://k@h/", "https://k@h/abc", "https://k@h:x/1",
                          "https://k@h/1?x=y", "https://k@h/1#f", "https://k@h//1", "https://k y@h/1",
                          "https://k@h/p q/1"}) {
    EXPECT_FALSE(parse_sentry_dsn(bad)) << bad;
  }
}

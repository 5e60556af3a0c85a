// URL text that reaches the wire or an error message.
#include <gtest/gtest.h>

#include "upload/supabase_config.h"
#include "upload/supabase_url.h"

namespace tervanholt::upload {
namespace {

TEST(SupabaseUrl, OriginNeverCarriesCredentialsPathOrQuery) {
  const struct {
    std::string url, origin;
  } cases[] = {
      {"https://abc.supabase.co/rest/v1/meetings?id=eq.m-1&select=id", "https://abc.supabase.co"},
      {"https://user:secret@abc.supabase.co:8443/storage/v1/object/x#frag", "https://abc.supabase.co:8443"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"not a url at all", "the backend"},
      {"", "the backend"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(SupabaseUrl, QueryValuesAreFormEncoded) {
  EXPECT_EQ(query_string({{"id", "eq.m-1"}, {"select", "id"}}), "?id=eq.m-1&select=id");
  EXPECT_EQ(query_string({{"id", "eq.a b&c=d*~/\xC3\xA9"}}), "?id=eq.a+b%26c%3Dd*%7E%2F%C3%A9");
}

TEST(SupabaseUrl, ObjectPathSegmentsArePercentEncoded) {
  EXPECT_EQ(encode_object_path("f/a.ogg").value(), "f/a.ogg");
  EXPECT_EQ(encode_object_path("m 1/Meeting (2)\\x?.ogg").value(), "m%201/Meeting%20%282%29%5Cx%3F.ogg");
  EXPECT_EQ(encode_object_path("%2e%2e/a").value(), "%252e%252e/a");
  EXPECT_EQ(encode_object_path("a/\n/b").value(), "a/%0A/b");
  for (const char* bad : {"", "/", "a//b", "./a", "a/..", "../a"}) {
    EXPECT_FALSE(encode_object_path(bad).has_value()) << bad;
  }
}

// A development aid points the program at a backend on this machine, and
// at nothing else.
TEST(SupabaseUrl, OnlyALoopbackOriginMayReplaceTheBuildsOrigin) {
  const struct {
    const char* value;
    const char* origin;  // null: ignored
  } cases[] = {
      {"http://127.0.0.1:54321", "http://127.0.0.1:54321"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"http://127.0.0.1:65536", nullptr},
      {"http://127.0.0.1:0", nullptr},
      {"http://127.0.0.1:080", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.0.0.1:", nullptr},
      {"http://127.0.0.1:80/rest", nullptr},
      {"http://127.0.0.1:80@evil.example", nullptr},
      {"http://127.0.0.1.evil.example:80", nullptr},
      {"https://127.0.0.1:443", nullptr},
      {"http://localhost:8080", nullptr},
      {"http://10.0.0.1:8080", nullptr},
      {"https://abc.supabase.co", nullptr},
      {"HTTP://127.0.0.1:80", nullptr},
  };
  const auto build = SupabaseConfig::defaults();
  for (const auto& c : cases) {
    const auto config = SupabaseConfig::with_origin_override(c.value);
    EXPECT_EQ(config.base_url, c.origin ? c.origin : build.base_url) << c.value;
    EXPECT_EQ(config.publishable_key, build.publishable_key) << c.value;
  }
  EXPECT_EQ(SupabaseConfig::with_origin_override(nullptr).base_url, build.base_url);
  EXPECT_EQ(SupabaseConfig::with_origin_override("").base_url, build.base_url);
}

}  // namespace
}  // namespace tervanholt::upload

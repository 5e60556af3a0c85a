/*
 * Checks parse_url against two tables, one of inputs it accepts and one of inputs it refuses. An
 * accepted input has its serialised form, scheme and host compared, and the serialised form is
 * then parsed again to show that normalising twice changes nothing. A refused input must give the
 * exact reason, so rewording an error in the parser breaks the second test. The rows share no
 * state, and a failure is traced by its input.
 */
#include <gtest/gtest.h>

#include "app/url.h"

using tervanholt::app::parse_url;

namespace {

struct Parsed {
  const char* input;
  const char* serialized;
  const char* scheme;
  const char* host;  // "" when there is none
};

const Parsed PARSED[] = {
        Parsed{"tervanholt://auth/callback?code=abc&state=x#frag", "tervanholt://auth/callback?code=abc&state=x#frag",
               "tervanholt", "auth"},
        Parsed{"tervanholt://cb?code=1#f", "tervanholt://cb?code=1#f", "tervanholt", "cb"},
        // The scheme is lower-cased; the host of a scheme like ours keeps its case.
        Parsed{"TerVanHolt://Open/Meeting", "tervanholt://Open/Meeting", "tervanholt", "Open"},
        Parsed{"tervanholt:", "tervanholt:", "tervanholt", ""},
        Parsed{"tervanholt:///open", "tervanholt:///open", "tervanholt", ""},
        Parsed{"tervanholt://h/a/../b/./c/%2E%2e/d", "tervanholt://h/b/d", "tervanholt", "h"},
        Parsed{"tervanholt://h/a/..", "tervanholt://h/", "tervanholt", "h"},
        Parsed{"tervanholt://h/a b?x y#z w", "tervanholt://h/a%20b?x%20y#z%20w", "tervanholt", "h"},
        Parsed{"tervanholt://h/\xC3\xA9?\xC3\xA9", "tervanholt://h/%C3%A9?%C3%A9", "tervanholt", "h"},
        Parsed{"tervanholt://h/\xFF", "tervanholt://h/%FF", "tervanholt", "h"},
        Parsed{"  tervanholt://h/\tx\n ", "tervanholt://h/x", "tervanholt", "h"},
        Parsed{"tervanholt:/.//p", "tervanholt:/.//p", "tervanholt", ""},
        Parsed{"HTTPS://Example.COM:443/a/%2e%2E/b", "https://example.com/b", "https", "example.com"},
        Parsed{"http://example.com", "http://example.com/", "http", "example.com"},
        Parsed{"http://user:pa ss@h:8080/p", "http://user:pa%20ss@h:8080/p", "http", "h"},
        Parsed{"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1"},
        Parsed{"http://[0:0::1]:80/", "http://[::1]/", "http", "[::1]"},
        Parsed{"http:\\\\h\\a\\b", "http://h/a/b", "http", "h"},
        Parsed{"https://h/?q='x'", "https://h/?q=%27x%27", "https", "h"},
        Parsed{"mailto:someone@example.com", "mailto:someone@example.com", "mailto", ""},
        Parsed{"file:///tmp/x", "file:///tmp/x", "file", ""},
        Parsed{"data:text/plain,hi", "data:text/plain,hi", "data", ""}};

TEST(Url, ParsesIntoTheNormalisedForm) {
  for (const auto& c : PARSED) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Must be an ASSERT because url is dereferenced below. It also ends the whole test, so rows
    // after a failing one are not run.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host_text(), c.host);
    // The serialised form is a fixed point.
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialize(), c.serialized);
  }
}

struct Refused {
  const char* input;
  const char* reason;
};

// A scheme starts with a letter, so 1abc:x has none and counts as relative, as does tervanholt
// without a colon. Port 99999 is above 65535, and 256 does not fit the last byte of an IPv4
// address.
const Refused REFUSED[] = {Refused{"", "relative URL without a base"}, Refused{"/path", "relative URL without a base"},
                      Refused{"1abc:x", "relative URL without a base"},
                      Refused{"tervanholt", "relative URL without a base"}, Refused{"http://", "empty host"},
                      Refused{"tervanholt://:80", "empty host"}, Refused{"tervanholt://user@", "empty host"},
                      Refused{"http://h:99999/", "invalid port number"}, Refused{"http://h:12a/", "invalid port number"},
                      Refused{"http://1.2.3.256/", "invalid IPv4 address"},
                      Refused{"http://[::zz]/", "invalid IPv6 address"},
                      Refused{"http://a b/", "invalid domain character"},
                      Refused{"tervanholt://a b/", "invalid domain character"},
                      Refused{"http://ex\xC3\xA4mple.com/", "invalid international domain name"}};

TEST(Url, RefusesWithTheReason) {
  for (const auto& c : REFUSED) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // The message is built when the assertion fails, so serialize() is not reached for a URL that
    // was refused as expected.
    ASSERT_FALSE(url) << "parsed as " << url->serialize();
    EXPECT_EQ(url.error(), c.reason);
  }
}

}  // namespace

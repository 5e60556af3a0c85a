/*
 * Checks the parsing of version numbers and of os-release text, including the fallbacks when parts
 * are absent. TextSource feeds fixed text through the same interface as the system's source, so
 * only the last test depends on the machine it runs on.
 */
#include "platform/os_version.h"

#include <gtest/gtest.h>

using namespace tervanholt::platform;

namespace {

// Gives the same text on each read; nullopt plays the part of an unreadable or absent file.
class TextSource : public OsReleaseSource {
 public:
  explicit TextSource(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> read() override { return text_; }

 private:
  std::optional<std::string> text_;
};

}  // namespace

// Only the first two parts count, so "11.2.x" gives 11 and 2, while "15" lacks a second part and
// gives nothing. Each part must fit 32 bits: 4294967295 is the largest accepted, and one more is
// refused rather than wrapped.
TEST(ProductVersion, FirstTwoPartsMustBeNumbers) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  } cases[] = {
      {"14.5.1\n", std::pair{14u, 5u}},
      {" 13.0 ", std::pair{13u, 0u}},
      {"+12.+4", std::pair{12u, 4u}},
      {"11.2.x", std::pair{11u, 2u}},
      {"15", std::nullopt},
      {"15.", std::nullopt},
      {"a.1", std::nullopt},
      {"1.-1", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"4294967295.1", std::pair{4294967295u, 1u}},
      {"1\xFF.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_product_version(c.text), c.want) << c.text;
}

// Name and version fall back separately: a file with only NAME keeps its name and gets 13.0, and
// one with only an unusable VERSION_ID gets "Linux" and 13.0. A version without a second part,
// such as "12", has minor 0.
TEST(OsVersion, NameAndVersionFromOsRelease) {
  struct Case {
    std::optional<std::string> text;
    std::string name;
    std::uint32_t major, minor;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", 12, 0},
      {"NAME=Ubuntu\nVERSION_ID=\"24.04\"\n", "Ubuntu", 24, 4},
      {"NAME='Fedora Linux'\nVERSION_ID=40\n", "Fedora Linux", 40, 0},
      {"# comment\nNAME=\"A \\\"quoted\\\" name\"\nVERSION_ID=3.18.4\n", "A \"quoted\" name", 3, 18},
      {"NAME=Arch\n", "Arch", 13, 0},                       // rolling release: no VERSION_ID
      {"VERSION_ID=bookworm\n", "Linux", 13, 0},           // not a number
      {std::nullopt, "Linux", 13, 0},                      // no file at all
  };
  for (const auto& c : cases) {
    TextSource source(c.text);
    const auto v = read_os_version(source);
    EXPECT_EQ(v.name, c.name) << c.text.value_or("<none>");
    EXPECT_EQ(v.major, c.major) << c.text.value_or("<none>");
    EXPECT_EQ(v.minor, c.minor) << c.text.value_or("<none>");
  }
}

TEST(OsVersion, SystemSourceReadsThisMachine) {
  auto source = system_os_release();
  const auto text = source->read();
  ASSERT_TRUE(text.has_value());
  // Either key will do, since os-release files may leave out NAME.
  EXPECT_TRUE(os_release_value(*text, "NAME").has_value() || os_release_value(*text, "ID").has_value());
}

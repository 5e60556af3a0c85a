// The BLAKE3 wrapper against the b3sum tool, in plain and key-derivation mode.
#include "base/blake3_hash.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/b3sum.h"
#include "support/requirement.h"

namespace {

using tervanholt::base::Blake3Hasher;
using tervanholt::base::blake3_derive_key;
using tervanholt::base::blake3_hash;
using tervanholt::base::hex_lower;
using tervanholt::test_support::b3sum_available;
using tervanholt::test_support::b3sum_hex;

constexpr const char* CONTEXT = "com.dunmere.tervanholt 2024-11-04 10:21:37 blake3 test";

// Lengths around BLAKE3's 1024-byte chunks, and one large enough for the
// SIMD paths to hash many chunks at once.
const std::size_t LENGTHS[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 1 << 20};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

class Blake3Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_AVAILABLE(b3sum_available(), "b3sum", "scripts/packages-test.txt");
  }
  std::optional<std::string> b3sum(const std::vector<std::uint8_t>& bytes, std::vector<std::string> options) {
    return b3sum_hex(bytes, std::move(options));
  }
};

TEST_F(Blake3Oracle, PlainHashMatchesAtEveryLength) {
  for (const std::size_t n : LENGTHS) {
    const auto bytes = pattern(n);
    EXPECT_EQ(std::optional(hex_lower(blake3_hash(bytes))), b3sum(bytes, {})) << n << " bytes";
  }
}

TEST_F(Blake3Oracle, DeriveKeyMatchesAtEveryLength) {
  for (const std::size_t n : LENGTHS) {
    const auto bytes = pattern(n);
    EXPECT_EQ(std::optional(hex_lower(blake3_derive_key(CONTEXT, bytes))), b3sum(bytes, {"--derive-key", CONTEXT}))
        << n << " bytes";
  }
}

TEST_F(Blake3Oracle, IncrementalUpdatesAndLongOutputMatch) {
  const auto bytes = pattern(5000);
  for (const bool derive : {false, true}) {
    // Slices that straddle chunk and block boundaries.
    Blake3Hasher h = derive ? Blake3Hasher::derive_key(CONTEXT) : Blake3Hasher();
    std::size_t at = 0;
    for (const std::size_t step : {1, 63, 1000, 7, 2048, 1881}) {
      h.update(std::span(bytes).subspan(at, step));
      at += step;
    }
    ASSERT_EQ(at, bytes.size());
    std::vector<std::uint8_t> out(131);
    h.finalize(out);
    std::vector<std::string> options{"--length", "131"};
    if (derive) options.insert(options.end(), {"--derive-key", CONTEXT});
    EXPECT_EQ(std::optional(hex_lower(out)), b3sum(bytes, options)) << (derive ? "derive-key" : "plain");
    // The first 32 bytes of the long output are the ordinary digest.
    EXPECT_EQ(hex_lower(h.finalize()), hex_lower(std::span(out).first(32)));
  }
}

TEST(Blake3, KnownAnswerOfTheEmptyInput) {
  // The published digest of no bytes at all: checks the build without b3sum.
  EXPECT_EQ(hex_lower(blake3_hash(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, TextAndByteInputsAgree) {
  const std::string text = "hunter2";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(blake3_hash(text), blake3_hash(bytes));
}

}  // namespace

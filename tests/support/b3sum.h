#pragma once
// The b3sum tool as the BLAKE3 oracle of the tests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervanholt::test_support {

// True when b3sum is installed.
bool b3sum_available();

// b3sum's hex output for the bytes, with `options` ("--derive-key", CONTEXT;
// "--length", N) before the input; nothing when b3sum fails.
std::optional<std::string> b3sum_hex(std::span<const std::uint8_t> bytes, std::vector<std::string> options = {});

}  // namespace tervanholt::test_support

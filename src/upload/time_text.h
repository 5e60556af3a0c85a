#pragma once
// RFC 3339 texts of UTC instants. The database form ends in "+00:00" and the
// JSON form in "Z"; both write the fraction of a second in 0, 3, 6 or 9
// digits, as few as represent the value exactly. Because every stored time
// comes from db_time_text, comparing two stored texts orders them by time
// ('+' sorts before '.' and the digits). Years outside 0000..9999 are clamped
// to the first or last representable instant.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::upload {

using UtcTime = std::chrono::system_clock::time_point;

// "2024-05-01T12:00:00.500+00:00".
std::string db_time_text(UtcTime t);
// "2024-05-01T12:00:00.500Z".
std::string json_time_text(UtcTime t);

// Parses RFC 3339 with any offset ("Z", "z" or "+hh:mm"/"-hh:mm"), converting
// to UTC; none when the text does not parse. Fractions beyond nanoseconds are
// truncated.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tervanholt::upload

/*
 * Converts between system_clock instants and RFC 3339 text by splitting a nanosecond count into
 * whole seconds and a fraction, then into a calendar day and the time within it. Both writers
 * share one formatter and differ only in the suffix. The parser walks the text from left to right,
 * checks each field before using it, and applies the zone offset last.
 */
#include "upload/time_text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tervanholt::upload {
namespace {

using namespace std::chrono;

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds since the epoch.
constexpr std::int64_t MIN_SECONDS = -62'167'219'200;
constexpr std::int64_t MAX_SECONDS = 253'402'300'799;

// The fraction is kept within 0 to 999,999,999 and always counts forward from secs, also before
// 1970.
std::string format(UtcTime t, std::string_view suffix) {
  std::int64_t nanos = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = nanos / NANOS_PER_SECOND;
  std::int64_t frac = nanos % NANOS_PER_SECOND;
  // C++ division truncates towards zero, so earlier instants need a borrow: -1 ns splits into 0
  // and -1, which becomes second -1 with fraction 999,999,999.
  if (frac < 0) {
    frac += NANOS_PER_SECOND;
    secs -= 1;
  }
  // system_clock holds about ±292 years around 1970, so clamping only guards
  // a clock with a wider range.
  if (secs < MIN_SECONDS) {
    secs = MIN_SECONDS;
    frac = 0;
  } else if (secs > MAX_SECONDS) {
    secs = MAX_SECONDS;
    frac = NANOS_PER_SECOND - 1;
  }
  // Rounds down for negative seconds too: -1 gives (-1 - 86399) / 86400 = -1, the day 1969-12-31,
  // and in_day becomes 86399, or 23:59:59. Plain division would give day 0 and a negative time of
  // day.
  sys_days day{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  std::int64_t in_day = secs - day.time_since_epoch().count() * std::int64_t{86400};
  year_month_day ymd{day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
                                 in_day / 60 % 60, in_day % 60);
  // Takes the shortest width that loses nothing: 500,000,000 gives ".500", 120,000 gives ".000120"
  // and 1,500 gives ".000001500".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      text += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      text += fmt::format(".{:06}", frac / 1'000);
    } else {
      text += fmt::format(".{:09}", frac);
    }
  }
  text += suffix;
  return text;
}

// Reads exactly count digits, with no sign or space allowed. The length check comes first, so
// callers may ask for a position past the end; out is meaningful only on success.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string db_time_text(UtcTime t) { return format(t, "+00:00"); }

std::string json_time_text(UtcTime t) { return format(t, "Z"); }

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test guards the fixed positions up to 18 that are read directly from here on.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 30 February fails here. A leap second written as
  // 60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = NANOS_PER_SECOND;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and 50,000,000. Once
      // scale reaches 1, further digits are skipped but must still be consumed for the zone to be
      // found.
      if (scale > 1) {
        scale /= 10;
        frac += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A text without a zone is refused, since its instant would be ambiguous.
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, hence the subtraction below: 12:00 at
    // +02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (zone == '+' ? 1 : -1) * (std::int64_t{oh} * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Refuses anything left after the zone.
  if (pos != text.size()) return std::nullopt;

  std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 +
                      second - offset;
  // Beyond what a system_clock time point holds: not a time this program wrote.
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / NANOS_PER_SECOND - 1;
  // LIMIT stays a second below the largest whole second, leaving room to add the fraction without
  // overflowing 64 bits.
  if (secs > LIMIT || secs < -LIMIT) return std::nullopt;
  return UtcTime{duration_cast<system_clock::duration>(nanoseconds{secs * NANOS_PER_SECOND + frac})};
}

}  // namespace tervanholt::upload

/*
 * Checks the two text forms of an instant, "+00:00" for the database and "Z" for JSON, and the
 * parser that reads both back. Fixed cases cover the forms and the refusals, and a seeded random
 * test covers the sort order of the database form.
 */
#include "upload/time_text.h"

#include <random>

#include <gtest/gtest.h>

namespace tervanholt::upload {
namespace {

using namespace std::chrono;

// Nanoseconds are added forward even before 1970: at(-1, 250'000'000) is 0.75 s before the epoch
// and prints as 23:59:59.250.
UtcTime at(std::int64_t secs, std::int64_t nanos = 0) { return UtcTime{seconds(secs) + nanoseconds(nanos)}; }

// The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 123,456,000 ns prints
// as .123456, while 1 ns needs all nine.
TEST(TimeText, FormsOfInstants) {
  struct Case {
    UtcTime t;
    const char* db;
    const char* json;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z"},
      {at(1'700'000'040, 500'000'000), "2023-11-14T22:14:00.500+00:00", "2023-11-14T22:14:00.500Z"},
      {at(1'700'000'000, 123'456'000), "2023-11-14T22:13:20.123456+00:00", "2023-11-14T22:13:20.123456Z"},
      {at(1'700'000'000, 1), "2023-11-14T22:13:20.000000001+00:00", "2023-11-14T22:13:20.000000001Z"},
      {at(951'782'400), "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00Z"},
      {at(-1, 250'000'000), "1969-12-31T23:59:59.250+00:00", "1969-12-31T23:59:59.250Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(db_time_text(c.t), c.db);
    EXPECT_EQ(json_time_text(c.t), c.json);
    EXPECT_EQ(parse_rfc3339(c.db), c.t);
    EXPECT_EQ(parse_rfc3339(c.json), c.t);
  }
}

// The offset is subtracted to reach UTC, so 23:14 at +01:00 is 22:14. A lower-case t or z and a
// space as separator are accepted, and the tenth fraction digit is dropped. An offset is required,
// needs its colon, and must end the text.
TEST(TimeText, ParsesAnyOffsetAndRejectsGarbage) {
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:14:00.5+01:00"), at(1'700'000'040, 500'000'000));
  EXPECT_EQ(parse_rfc3339("2023-11-14t21:14:00-01:00"), at(1'700'000'040));
  EXPECT_EQ(parse_rfc3339("2023-11-14 22:14:00z"), at(1'700'000'040));
  EXPECT_EQ(parse_rfc3339("2023-11-14T22:14:00.1234567891Z"), at(1'700'000'040, 123'456'789));
  for (const char* bad : {"garbage", "", "2023-11-14", "2023-11-14T22:14:00", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:14:00.Z", "2023-11-14T22:14:00+0100",
                          "2023-11-14T22:14:00Zx", "2023-11-14T22:14:00+01:00 "}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// Stored times are compared as text by the queries; that must order them as time does.
TEST(TimeText, TextOrderIsTimeOrder) {
  std::mt19937_64 rng(42);
  // Instants near each other stress the fraction forms (0, 3, 6, 9 digits).
  std::uniform_int_distribution<std::int64_t> secs(1'600'000'000, 1'600'000'003);
  // Cutting the nanoseconds to milliseconds or microseconds yields the shorter forms. Two whole
  // seconds meet in about one pair of 64, so equal instants are compared too.
  std::uniform_int_distribution<int> form(0, 3);
  std::uniform_int_distribution<std::int64_t> nanos(0, 999'999'999);
  auto draw = [&] {
    std::int64_t n = nanos(rng);
    switch (form(rng)) {
      case 0: n = 0; break;
      case 1: n -= n % 1'000'000; break;
      case 2: n -= n % 1'000; break;
      default: break;
    }
    return at(secs(rng), n);
  };
  for (int i = 0; i < 20'000; ++i) {
    UtcTime a = draw(), b = draw();
    std::string ta = db_time_text(a), tb = db_time_text(b);
    ASSERT_EQ(a < b, ta < tb) << ta << " " << tb;
    ASSERT_EQ(a == b, ta == tb) << ta << " " << tb;
  }
}

}  // namespace
}  // namespace tervanholt::upload

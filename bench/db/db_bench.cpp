// Times the queue queries over a large queue: 100,000 entries across 1,000
// users, 1% of them pending. Prints the median of repeated calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "upload/db.h"
#include "upload/sqlite.h"

namespace {

using namespace tervanholt;
using Ms = std::chrono::duration<double, std::milli>;

// Rows written by the database's own formatter would read the same; the
// generator writes the same text form directly, in one statement.
constexpr const char* FILL = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO upload_queue (id, meeting_id, project_id, user_id, file_path, file_name, file_size_bytes, mime_type,
  status, retry_count, max_retries, error_message, error_category, next_retry_at, created_at, updated_at,
  completed_at)
SELECT 'e-' || i, 'm-' || i, 'p-1', 'u-' || ((i / 100) % 1000), '/rec/m-' || i || '.ogg', 'm-' || i || '/a.ogg',
  1000000 + i, 'audio/ogg',
  CASE WHEN i % 100 = 0 THEN 'pending' WHEN i % 100 < 80 THEN 'synced' WHEN i % 100 < 90 THEN 'failed'
       ELSE 'cancelled' END,
  0, 5, NULL, NULL,
  CASE WHEN i % 200 = 100 THEN strftime('%Y-%m-%dT%H:%M:%S', 1800000000 + i, 'unixepoch') || '+00:00' END,
  strftime('%Y-%m-%dT%H:%M:%S', 1600000000 + i, 'unixepoch') || '+00:00',
  strftime('%Y-%m-%dT%H:%M:%S', 1600000000 + i, 'unixepoch') || '+00:00',
  NULL
FROM n;
)sql";

// Times each call on its own with the steady clock, which does not jump when the wall clock is
// set. Taking the median keeps a few slow outliers from moving the figure. runs must be at least
// 1, since the last line indexes into the list.
double median_ms(int runs, const std::function<void()>& call) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(Ms(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count this is the upper of the two middle values: 200 runs give index 100, the
  // 101st smallest.
  return times[times.size() / 2];
}

// Ends the program with exit code 1 on an error result, so no time is reported for a query that
// failed. The const reference lets the timed lambdas pass their temporaries straight in.
template <typename T>
void check(const T& result) {
  if (!result) {
    std::fprintf(stderr, "bench_db: %s\n", result.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "th-bench-db-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so dir has to be taken from pattern after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path dir = pattern;
  std::filesystem::path file = dir / "upload_queue.db";
  // Stands between the fill's two time ranges: created_at starts at 1600000000, retry times at
  // 1800000000. The 500 pending rows with i % 200 = 100 thus have a retry time in the future.
  auto clock = std::make_shared<base::ManualClock>(base::Clock::UtcTime{std::chrono::seconds(1'700'000'000)});

  // Opened before the raw connection: the fill needs the upload_queue table, and the raw open has
  // no create flag.
  auto db = upload::UploadDb::open(file, clock);
  check(db);
  {
    auto raw = upload::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    check(raw);
    auto start = std::chrono::steady_clock::now();
    check(raw->exec(FILL));
    fmt::print("fill of 100000 entries: {:.0f} ms\n", Ms(std::chrono::steady_clock::now() - start).count());
  }

  // The result holds an optional, so an empty queue passes check and prints "none". The fill gives
  // u-17 the rows 1700 to 1799, of which only 1700 is pending; the printed counts can be held
  // against that.
  auto next = (*db)->get_next_pending();
  check(next);
  auto user_stats = (*db)->get_stats(std::string("u-17"));
  check(user_stats);
  auto all_stats = (*db)->get_stats(std::nullopt);
  check(all_stats);
  auto entries = (*db)->get_entries(std::string("u-17"), std::nullopt);
  check(entries);
  fmt::print("next pending: {}; all: total {} pending {}; u-17: total {} pending {}; u-17 entries: {}\n",
             *next ? (**next).id : "none", all_stats->total, all_stats->pending, user_stats->total,
             user_stats->pending, entries->size());

  const int RUNS = 200;
  double next_ms = median_ms(RUNS, [&] { check((*db)->get_next_pending()); });
  double stats_all_ms = median_ms(RUNS, [&] { check((*db)->get_stats(std::nullopt)); });
  double stats_user_ms = median_ms(RUNS, [&] { check((*db)->get_stats(std::string("u-17"))); });
  double entries_user_ms = median_ms(RUNS, [&] { check((*db)->get_entries(std::string("u-17"), std::nullopt)); });
  double entries_user_pending_ms =
      median_ms(RUNS, [&] { check((*db)->get_entries(std::string("u-17"), upload::UploadStatus::Pending)); });

  // With an error code, a failed removal does not throw before the figures are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fmt::print(
      "get_next_pending_ms={:.3f} stats_all_ms={:.3f} stats_user_ms={:.3f} entries_user_ms={:.3f} "
      "entries_user_pending_ms={:.3f}\n",
      next_ms, stats_all_ms, stats_user_ms, entries_user_ms, entries_user_pending_ms);
  return 0;
}

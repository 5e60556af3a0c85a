// Times the two start-up sweeps over a large library: a recordings folder of
// 10,000 recordings and 10,000 local rows, half of them due for deletion under
// "days_30". The retention sweep then deletes 5,000 files; those are put back
// as unsaved recordings nobody kept, a week old, so the orphan sweep lists
// 10,000 files and removes 5,000. Then the same two sweeps over a large
// database (100,000 queue entries, each meeting's recording registered, none
// of the files in the folder): the orphan sweep with no file due and with one
// file due, and the retention sweep under "days_30" with no row due. Prints
// the medians of three rounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "upload/db.h"
#include "upload/library.h"
#include "upload/sqlite.h"
#include "upload/time_text.h"

namespace {

using namespace tervanholt;
using namespace std::chrono;
using Ms = duration<double, std::milli>;
namespace fs = std::filesystem;

constexpr int FILES = 10'000;
const upload::UtcTime START{seconds(1'700'000'000)};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sweep: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
void check(const T& result) {
  if (!result) fail(result.error().message());
}

fs::path recording(const fs::path& folder, int i) { return folder / fmt::format("recording_{}.ogg", i); }

void plant(const fs::path& path, upload::UtcTime modified) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, "OggS", 4) != 4) fail("cannot write " + path.string());
  const auto ns = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::futimens(fd, times);
  ::close(fd);
}

// Rows for every file: even ones uploaded and processed 31 days ago, odd ones a day old.
void fill_rows(const fs::path& db_file, const fs::path& folder, upload::UtcTime now) {
  auto c = upload::sqlite::Connection::open(db_file.string(), SQLITE_OPEN_READWRITE);
  check(c);
  check(c->exec("BEGIN"));
  for (int i = 0; i < FILES; ++i) {
    const upload::UtcTime created = now - (i % 2 == 0 ? hours(24 * 31) : hours(24));
    auto st = upload::sqlite::Statement::prepare(*c,
                                                 "INSERT INTO local_recordings (meeting_id, user_id, file_path, "
                                                 "created_at, synced_at, processed_at, upload_skipped) VALUES (?1, "
                                                 "'u-1', ?2, ?3, ?3, ?3, 0)");
    check(st);
    st->bind(1, fmt::format("m-{}", i)).bind(2, recording(folder, i).string()).bind(3, upload::db_time_text(created));
    check(st->run());
  }
  check(c->exec("COMMIT"));
}

struct Round {
  double sweep_ms = 0;
  double orphan_ms = 0;
};

// A fresh home under `root` with its recordings folder and database, forty
// days after a first start that fixed the orphan sweep's bound.
struct Home {
  fs::path home;
  fs::path folder;
  fs::path db_file;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<upload::UploadDb> db;
  upload::UtcTime now;
};

Home fresh_home(const fs::path& root) {
  Home h;
  h.home = root / "home";
  ::setenv("HOME", h.home.c_str(), 1);
  auto folder = upload::recordings_folder();
  check(folder);
  h.folder = *folder;
  h.clock = std::make_shared<base::ManualClock>(START);
  h.db_file = h.home / "data" / "upload_queue.db";
  auto db = upload::UploadDb::open(h.db_file, h.clock);
  check(db);
  h.db = *db;
  upload::orphan_sweep(*h.db);  // the first start fixes the bound at START
  h.clock->advance(hours(24 * 40));
  h.now = h.clock->utc_now();
  return h;
}

Round one_round(const fs::path& root) {
  const Home h = fresh_home(root);
  check(h.db->set_setting("local_retention", "days_30"));

  for (int i = 0; i < FILES; ++i) plant(recording(h.folder, i), h.now - hours(24));
  fill_rows(h.db_file, h.folder, h.now);

  auto t0 = steady_clock::now();
  const upload::SweepReport report = upload::sweep_local_recordings(*h.db);
  Round round;
  round.sweep_ms = Ms(steady_clock::now() - t0).count();
  if (report != upload::SweepReport{FILES / 2, 0, 0}) fail("unexpected sweep report " + upload::debug_text(report));

  // The deleted recordings come back under names no row knows, a week and a day old.
  for (int i = 0; i < FILES; i += 2) plant(h.folder / fmt::format("recovered_{}.ogg", i), h.now - hours(24 * 8));
  t0 = steady_clock::now();
  const std::uint32_t removed = upload::orphan_sweep(*h.db);
  round.orphan_ms = Ms(steady_clock::now() - t0).count();
  if (removed != FILES / 2) fail(fmt::format("orphan sweep removed {}", removed));

  std::error_code ec;
  fs::remove_all(h.home, ec);
  return round;
}

constexpr int LARGE_ROWS = 100'000;

// The large database's rows, all made a day before `now`.
void fill_large(const fs::path& db_file, upload::UtcTime now) {
  auto c = upload::sqlite::Connection::open(db_file.string(), SQLITE_OPEN_READWRITE);
  check(c);
  const std::string made = upload::db_time_text(now - hours(24));
  const std::string fill = fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO upload_queue (id, meeting_id, project_id, user_id, file_path, file_name, file_size_bytes, mime_type,
  status, retry_count, max_retries, created_at, updated_at)
SELECT 'e-' || i, 'm-' || i, 'p-1', 'u-1', '/nowhere/m-' || i || '.ogg', 'u-1/m-' || i || '.ogg', 1000000 + i,
  'audio/ogg', 'synced', 1, 5, '{}', '{}'
FROM n;
INSERT INTO local_recordings (meeting_id, user_id, file_path, created_at, synced_at, processed_at)
SELECT meeting_id, user_id, file_path, created_at, created_at, created_at FROM upload_queue;
COMMIT;
)sql",
                                       LARGE_ROWS - 1, made, made);
  check(c->exec(fill.c_str()));
}

struct LargeRound {
  double orphan_none_ms = 0;
  double orphan_one_ms = 0;
  double retention_ms = 0;
};

LargeRound large_round(const fs::path& root) {
  const Home h = fresh_home(root);
  fill_large(h.db_file, h.now);

  LargeRound round;
  auto t0 = steady_clock::now();
  std::uint32_t removed = upload::orphan_sweep(*h.db);
  round.orphan_none_ms = Ms(steady_clock::now() - t0).count();
  if (removed != 0) fail(fmt::format("orphan sweep removed {}", removed));

  plant(h.folder / "recording_left.ogg", h.now - hours(24 * 8));
  t0 = steady_clock::now();
  removed = upload::orphan_sweep(*h.db);
  round.orphan_one_ms = Ms(steady_clock::now() - t0).count();
  if (removed != 1) fail(fmt::format("orphan sweep removed {}", removed));

  check(h.db->set_setting("local_retention", "days_30"));
  t0 = steady_clock::now();
  const upload::SweepReport report = upload::sweep_local_recordings(*h.db);
  round.retention_ms = Ms(steady_clock::now() - t0).count();
  if (report != upload::SweepReport{}) fail("unexpected sweep report " + upload::debug_text(report));

  std::error_code ec;
  fs::remove_all(h.home, ec);
  return round;
}

template <typename R>
double median_of(const std::vector<R>& rounds, double R::*field) {
  std::vector<double> v;
  for (const auto& r : rounds) v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "th-bench-sweep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  std::vector<Round> rounds;
  for (int r = 0; r < 3; ++r) {
    rounds.push_back(one_round(root));
    fmt::print("round {}: retention sweep of {} rows {:.1f} ms, orphan sweep of {} files {:.1f} ms\n", r + 1, FILES,
               rounds.back().sweep_ms, FILES, rounds.back().orphan_ms);
  }
  std::vector<LargeRound> large;
  for (int r = 0; r < 3; ++r) {
    large.push_back(large_round(root));
    fmt::print(
        "large round {}: orphan sweep over {} rows, none due {:.1f} ms, one due {:.1f} ms; "
        "retention sweep, none due {:.1f} ms\n",
        r + 1, LARGE_ROWS, large.back().orphan_none_ms, large.back().orphan_one_ms, large.back().retention_ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fmt::print(
      "sweep_ms={:.1f} orphan_ms={:.1f} large_orphan_none_ms={:.1f} large_orphan_one_ms={:.1f} "
      "large_retention_ms={:.1f}\n",
      median_of(rounds, &Round::sweep_ms), median_of(rounds, &Round::orphan_ms),
      median_of(large, &LargeRound::orphan_none_ms), median_of(large, &LargeRound::orphan_one_ms),
      median_of(large, &LargeRound::retention_ms));
  return 0;
}

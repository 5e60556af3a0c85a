// The engine on the real captures, against the test run's PulseAudio daemon
// (scripts/test-env.sh): a tone written into the default pipe source reaches
// the level meter and the finished recording.
#include <fcntl.h>
#include <opusfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "audio/pulse_capture_factory.h"
#include "engine_rig.h"
#include "support/requirement.h"

using namespace engine_test;

namespace {

// One second makes 48,000 samples of 16 bits, 96,000 bytes. The peak of 8000 is about a quarter of
// full scale, loud enough to lift the level meter and far from clipping.
void write_tone(const char* pipe_path, double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(48'000 * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48'000.0));
  }
  // Opening a FIFO for writing blocks until something has it open for reading.
  const int fd = ::open(pipe_path, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << pipe_path;
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(std::int16_t);
  // A pipe may take fewer bytes than asked for, so the rest is sent from where the last write
  // ended.
  while (left > 0) {
    const auto n = ::write(fd, bytes, left);
    if (n < 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

TEST(PulseEngine, RecordsTheDefaultSourceThroughTheRealCaptures) {
#if defined(TERVANHOLT_TSAN)
  GTEST_SKIP() << "libpulse is not built for ThreadSanitizer; its own locking shows as races";
#endif
  const char* pipe = std::getenv("TERVANHOLT_TEST_MIC_PIPE");
  REQUIRE_AVAILABLE(std::getenv("TERVANHOLT_TEST_PULSE") && std::getenv("PULSE_SERVER") && pipe,
                    "the test PulseAudio daemon", "scripts/test-env.sh starts it");
  TempDir dir;
  auto deps = system_engine_deps();
  deps.storage_dir = dir.path() / "recordings";
  deps.inhibitor = std::make_shared<FakeInhibitor>();
  auto cell = EngineCell::create(std::move(deps));
  auto& engine = cell->engine();
  // The list outlives a single test, so errors left by an earlier one would fail the last check.
  CAPTURE_ERRORS().clear();
  {
    // Given up before the tone is written: the poll below takes the same lock shared and would
    // block on this thread's own exclusive hold.
    std::unique_lock lock(cell->lock());
    auto r = engine.start({AudioSource::Microphone, AudioSource::System});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(engine.system_audio_capturing());
  }
  write_tone(pipe, 1.0);
  EXPECT_TRUE(eventually([&] {
    std::shared_lock lock(cell->lock());
    return engine.level().level > 0;
  }));
  std::unique_lock lock(cell->lock());
  auto r = engine.stop();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->metadata.has_system_audio);  // nothing played
  int error = 0;
  OggOpusFile* file = op_open_file(r->data.c_str(), &error);
  ASSERT_NE(file, nullptr);
  // A negative total is an error code, so this also fails on a stream that cannot be measured.
  EXPECT_GT(op_pcm_total(file, -1), 0);
  op_free(file);
  EXPECT_EQ(names_in(engine.storage_dir()).size(), 1u);  // only the recording
  EXPECT_EQ(CAPTURE_ERRORS().pop(), std::nullopt);
}

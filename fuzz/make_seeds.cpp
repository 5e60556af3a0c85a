// Writes the fuzzer's seed corpus into the folder given: a few small
// recordings made by the recorder's own encoder.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "audio/opus_encoder.h"

namespace {

// `seconds` of a gliding two-tone signal, with silence where `quiet`.
std::vector<float> signal(double seconds, bool quiet) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16'000));
  if (quiet) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 80 * t) * t) + 0.1 * std::sin(2 * M_PI * 900 * t));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const struct {
    const char* name;
    double seconds;
    bool quiet;
  } seeds[] = {
      {"empty-take.opus", 0.0, false},
      {"tone-200ms.opus", 0.2, false},
      {"tone-1s.opus", 1.0, false},
      // More than 255 packets: a second audio page.
      {"silence-5s.opus", 5.2, true},
  };
  for (const auto& seed : seeds) {
    tervanholt::audio::OggOpusEncoder encoder(16'000, 1);
    const auto samples = signal(seed.seconds, seed.quiet);
    if (!encoder.encode(samples)) return 1;
    const auto bytes = encoder.finalize();
    if (!bytes) return 1;
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) return 1;
  }
  return 0;
}

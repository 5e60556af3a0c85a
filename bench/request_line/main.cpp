// Reading one request line of the JSON-lines front: parses lines whose
// "args" object holds 20,000 to 2,000,000 keys, as the front does (with the
// id's text kept), and prints the median time per line and per key. The time
// per key must stay flat as the keys grow: reading is linear in the line.
//
// Run: bash scripts/bench request_line
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string request_with_keys(int keys) {
  std::string line = R"({"id":18446744073709551617,"cmd":"get_status","args":{)";
  for (int i = 0; i < keys; ++i) line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  line += R"("last":0}})";
  return line;
}

}  // namespace

int main() {
  std::printf("%10s %12s %12s %14s\n", "keys", "line MB", "median ms", "ns per key");
  for (int keys : {20'000, 200'000, 2'000'000}) {
    const std::string line = request_with_keys(keys);
    std::vector<double> ms;
    for (int run = 0; run < 5; ++run) {
      const auto t = Clock::now();
      auto parsed = tervanholt::base::parse_json_checked(line, "id");
      const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!parsed || parsed->value["args"].size() != static_cast<std::size_t>(keys) + 1 ||
          parsed->number_text != "18446744073709551617") {
        std::fprintf(stderr, "wrong parse at %d keys\n", keys);
        return 1;
      }
      ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%10d %12.1f %12.1f %14.0f\n", keys, static_cast<double>(line.size()) / 1e6, median,
                median * 1e6 / keys);
  }
  return 0;
}

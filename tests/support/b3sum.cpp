#include "support/b3sum.h"

#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace tervanholt::test_support {

namespace {
constexpr const char* B3SUM = "/usr/bin/b3sum";
}

bool b3sum_available() { return ::access(B3SUM, X_OK) == 0; }

std::optional<std::string> b3sum_hex(std::span<const std::uint8_t> bytes, std::vector<std::string> options) {
  TempHome dir;
  const std::string file = dir.path() + "/input";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  options.push_back("--no-names");
  options.push_back(file);
  auto child = ChildProcess::spawn(B3SUM, options, {});
  if (!child) return std::nullopt;
  auto line = child->read_line();
  const auto status = child->wait();
  if (!status || *status != 0) return std::nullopt;
  return line;
}

}  // namespace tervanholt::test_support

/*
 * Scans the kernel's text files for a process line by line; a file that cannot be opened yields no
 * lines, so the readers fall through to their empty results.
 */
#include "support/process_maps.h"

#include <cstdlib>
#include <fstream>

namespace tervanholt::test_support {

std::set<std::string> mapped_files(pid_t pid) {
  std::set<std::string> files;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last field; anonymous and special mappings have none.
    const auto slash = line.find('/');
    // A library is mapped in several segments, one line each; the set keeps its path once.
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

std::vector<std::string> window_libraries(const std::set<std::string>& files) {
  static constexpr const char* names[] = {"libgtk-3.", "libgdk-3.", "libwebkit2gtk-", "libjavascriptcoregtk-",
                                          "libtervanholt-desktop"};
  std::vector<std::string> found;
  for (const auto& file : files) {
    const std::string name = file.substr(file.rfind('/') + 1);
    for (const char* n : names) {
      if (name.rfind(n, 0) == 0) found.push_back(file);
    }
  }
  return found;
}

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long and strtod stops at the unit: 204800 kB gives 200.0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

}  // namespace tervanholt::test_support

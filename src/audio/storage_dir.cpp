#include "audio/storage_dir.h"

#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace tervanholt::audio {

std::filesystem::path storage_dir() {
  std::filesystem::path home = ".";
  if (const char* h = std::getenv("HOME")) {
    std::string_view v(h);
    if (base::lossy_utf8(v) == v) home = v;
  }
  return home / "Library" / "Application Support" / "Tervanholt" / "recordings";
}

}  // namespace tervanholt::audio

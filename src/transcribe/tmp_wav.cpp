#include "transcribe/tmp_wav.h"

#include <uuid/uuid.h>

#include <string>
#include <system_error>

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

bool has_wav_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "wav") == 0;
}

}  // namespace

fs::path new_wav_path(const fs::path& tmp) {
  uuid_t id;
  ::uuid_generate_random(id);
  char text[37];
  ::uuid_unparse_lower(id, text);
  return tmp / (std::string(text) + ".wav");
}

void remove_wav_files(const fs::path& tmp) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!has_wav_extension(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace tervanholt::transcribe

#pragma once
// An SQLite database file damaged as a failing disk leaves it: every page
// after the first overwritten with bytes no page begins with, while the
// header and the schema (the first page) stay whole, so the file still opens.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tervanholt::test_support {

inline void damage_pages_after_the_first(const std::filesystem::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char size_bytes[2] = {};
  f.seekg(16);
  f.read(reinterpret_cast<char*>(size_bytes), 2);
  const std::uint32_t stored = (std::uint32_t{size_bytes[0]} << 8) | size_bytes[1];
  const std::uint64_t page = stored == 1 ? 65536 : stored;
  const std::uint64_t length = std::filesystem::file_size(file);
  const std::string garbage(page, '\xFF');
  for (std::uint64_t at = page; at + page <= length; at += page) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

}  // namespace tervanholt::test_support

/*
 * Gives audio tests a private directory and, where wanted, a small tmpfs mounted over it. TempDir
 * creates its directory in the constructor and deletes the tree in the destructor, and its helpers
 * resolve names against that one path. TinyFilesystem covers an existing directory with a
 * size-limited mount, so it has to be built after the TempDir and destroyed before it.
 */
#pragma once
// A fresh folder per test, removed afterwards, with small file helpers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tervanholt::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at the same time, and the counter separates
    // instances within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("th_audio_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same id may have left a directory behind, so it is cleared
    // first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // Stores the raw float bytes in host order with no header, so two samples give an 8-byte file.
  void write_floats(const std::string& name, std::span<const float> samples) const {
    write(name, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sets the file time to Unix seconds.
  void set_mtime(const std::string& name, std::int64_t seconds) const {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (path_ / name).c_str(), times, 0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order; sorting lets a test compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// Mounts a tmpfs of `size` (1 MiB unless told) over the folder (root only);
// unmounts on destruction.
class TinyFilesystem {
 public:
  // A refused mount doesn't throw, so callers check mounted() before relying on the size limit.
  explicit TinyFilesystem(const std::filesystem::path& at, const std::string& size = "1m") : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TinyFilesystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_;
};

}  // namespace tervanholt::test

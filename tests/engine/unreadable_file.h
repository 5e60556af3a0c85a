#pragma once
// A regular file that truly cannot be read. An ordinary user loses the read
// permission; root, which reads anything, gets a file whose reads fail: the
// test process's own memory at address 0, bound over the file. Not ready
// where neither works (root without the right to mount).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace engine_test {

class UnreadableFile {
 public:
  explicit UnreadableFile(std::filesystem::path path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      ready_ = ::chmod(path_.c_str(), 0) == 0;
    } else {
      mounted_ = ::mount("/proc/self/mem", path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      ready_ = mounted_;
    }
  }
  ~UnreadableFile() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

  bool ready() const { return ready_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  bool ready_ = false;
};

}  // namespace engine_test

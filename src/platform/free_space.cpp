/*
 * Finds the space left for a folder through the mount table: it reads the table, picks the mount
 * point that covers the folder by name, and asks statvfs about that mount point. The folder itself
 * therefore need not exist yet. An unreadable table, a folder that no mount covers and a failing
 * statvfs answer nullopt, which stays distinct from zero bytes.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

namespace tervanholt::platform {

namespace {

// Turns a backslash and three octal digits back into one byte: \040 gives 0*64 + 4*8 + 0 = 32, a
// space. The first digit ends at 3 because \377 is 255, the largest byte. Other text is copied
// unchanged.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Compares whole elements, so /mnt/data covers /mnt/data/x but not /mnt/database. Links are not
// resolved.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator adds an empty element
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

class MountTableFreeSpace : public FreeSpaceQuery {
 public:
  explicit MountTableFreeSpace(std::filesystem::path table) : table_(std::move(table)) {}

  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder) override {
    std::ifstream in(table_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const auto mounts = parse_mount_points(text.str());
    const auto chosen = choose_mount(mounts, folder);
    if (!chosen) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(mounts[*chosen].c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; both are
    // widened before multiplying.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }

 private:
  std::filesystem::path table_;
};

}  // namespace

std::shared_ptr<FreeSpaceQuery> mount_table_free_space(std::filesystem::path mount_table) {
  return std::make_shared<MountTableFreeSpace>(std::move(mount_table));
}

std::vector<std::filesystem::path> parse_mount_points(std::string_view table) {
  std::vector<std::filesystem::path> out;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // device mount-point type options dump pass
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    auto rest = line.substr(first + 1);
    const auto second = rest.find(' ');
    auto mount = unescape_octal(rest.substr(0, second));
    // Drops entries without an absolute mount point, such as "none" for swap.
    if (mount.empty() || mount.front() != '/') continue;
    out.emplace_back(std::move(mount));
  }
  return out;
}

std::optional<std::size_t> choose_mount(const std::vector<std::filesystem::path>& mount_points,
                                        const std::filesystem::path& folder) {
  std::optional<std::size_t> best;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (!path_starts_with(folder, mount_points[i])) continue;
    const auto len = mount_points[i].native().size();
    // The longest match wins, and on a tie the later entry, since a later mount on the same path
    // hides the earlier one. With /, /home, /home and the folder /home/a, index 2 is chosen.
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  return best;
}

}  // namespace tervanholt::platform

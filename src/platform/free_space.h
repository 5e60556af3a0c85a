#pragma once
// Available disk space for a folder: the mounted disk whose mount point is the
// longest path prefix of the folder (between equal lengths the later entry of
// the mount table) and that disk's available bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::platform {

class FreeSpaceQuery {
 public:
  virtual ~FreeSpaceQuery() = default;
  // Bytes available to this user on the disk holding `canonical_folder`;
  // nullopt when no mounted disk contains it or its size cannot be read.
  virtual std::optional<std::uint64_t> available_bytes(const std::filesystem::path& canonical_folder) = 0;
};

// The mount table at `mount_table` (the kernel's /proc/self/mounts format)
// and statvfs of the chosen mount point.
std::shared_ptr<FreeSpaceQuery> mount_table_free_space(std::filesystem::path mount_table = "/proc/self/mounts");

// Mount points of a mount table's text, in table order, with the octal
// escapes of the kernel's format (\040 for a blank) undone.
std::vector<std::filesystem::path> parse_mount_points(std::string_view table);

// Index of the mount point that contains `folder` (component-wise prefix),
// the longest winning and the later of equal lengths; nullopt when none does.
std::optional<std::size_t> choose_mount(const std::vector<std::filesystem::path>& mount_points,
                                        const std::filesystem::path& folder);

}  // namespace tervanholt::platform

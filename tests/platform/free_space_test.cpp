/*
 * Checks how a folder is matched to a line of the mount table and how free space is read from that
 * mount. The first tests parse fixed text and compare indexes into the parsed list; the last
 * writes a small table of its own and compares the answer with a direct statvfs call.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace tervanholt::platform;
namespace fs = std::filesystem;

namespace {

// The tests refer to these lines by index from 0, so "/" is 1, "/home" is 2 and "/home/ann" is
// both 3 and 5. A new line belongs at the end, or the expected indexes shift. In the last line
// \040 is the table's octal escape for a space.
constexpr const char* kTable =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "/dev/sda2 /home ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /home/ann ext4 rw 0 0\n"
    "/dev/sdc1 /home/annex ext4 rw 0 0\n"
    "tmpfs /home/ann tmpfs rw 0 0\n"  // mounted over the earlier /home/ann
    "/dev/sdd1 /media/My\\040Disk vfat rw 0 0\n";

}  // namespace

TEST(MountTable, ParsesMountPointsWithEscapes) {
  const auto points = parse_mount_points(kTable);
  ASSERT_EQ(points.size(), 7u);
  EXPECT_EQ(points[1], fs::path("/"));
  EXPECT_EQ(points[6], fs::path("/media/My Disk"));
}

TEST(MountTable, LongestContainingMountWinsAndLaterBreaksTies) {
  const auto points = parse_mount_points(kTable);
  struct Case {
    const char* folder;
    std::optional<std::size_t> want;
  } cases[] = {
      {"/home/ann/Library/Application Support/Tervanholt/recordings", 5},  // later of the two /home/ann
      {"/home/annex/rec", 4},
      {"/home/anna/rec", 2},  // a name that only begins like /home/ann is not inside it
      {"/home", 2},
      {"/var/tmp", 1},
      {"/media/My Disk/rec", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mount(points, c.folder), c.want) << c.folder;
  // Without a "/" line a folder can lie outside every mount, and then there is no index to return.
  EXPECT_EQ(choose_mount(parse_mount_points("/dev/x /srv ext4 rw 0 0\n"), "/home/ann"), std::nullopt);
}

TEST(MountTable, QueryAnswersStatvfsOfTheChosenMount) {
  const fs::path dir = fs::temp_directory_path() / ("th-free-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path table = dir / "mounts";
  {
    std::ofstream out(table);
    // The first mount point does not exist, so choosing it could not give the space of "/".
    out << "/dev/elsewhere /nonexistent-mount ext4 rw 0 0\n/dev/root / ext4 rw 0 0\n";
  }
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  auto query = mount_table_free_space(table);
  // Resolving symbolic links first gives an absolute path that can be compared with mount points
  // by name.
  const auto got = query->available_bytes(fs::canonical(dir));
  ASSERT_TRUE(got.has_value());
  // Free space moves while other processes write; compare roughly.
  const double want = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  EXPECT_NEAR(static_cast<double>(*got), want, 1e9);
  EXPECT_EQ(mount_table_free_space(dir / "missing")->available_bytes(dir), std::nullopt);
  fs::remove_all(dir);
}

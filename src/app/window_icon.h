#pragma once
// The program's default window icon as raw pixels: the tray and windows
// without an icon of their own use it.
#include <cstdint>
#include <vector>

namespace tervanholt::app {

struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// 32 x 32: a red recording dot in a dark ring on a transparent ground.
RgbaIcon default_window_icon();

}  // namespace tervanholt::app

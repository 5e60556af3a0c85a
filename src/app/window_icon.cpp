#include "app/window_icon.h"

#include <algorithm>
#include <cmath>

namespace tervanholt::app {

namespace {

// Coverage of a pixel by a disc of radius r around the icon's centre, with a
// one-pixel soft edge.
double coverage(double distance, double r) { return std::clamp(r + 0.5 - distance, 0.0, 1.0); }

}  // namespace

RgbaIcon default_window_icon() {
  RgbaIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const double d = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0);
      const double ring = coverage(d, 15.0);
      const double dot = coverage(d, 9.0);
      // The dot over the ring: red inside, charcoal around it.
      const double r = dot * 0xE0 + (1 - dot) * 0x2B;
      const double g = dot * 0x2E + (1 - dot) * 0x2F;
      const double b = dot * 0x3A + (1 - dot) * 0x36;
      std::uint8_t* px = &icon.rgba[(y * icon.width + x) * 4];
      px[0] = static_cast<std::uint8_t>(std::lround(r));
      px[1] = static_cast<std::uint8_t>(std::lround(g));
      px[2] = static_cast<std::uint8_t>(std::lround(b));
      px[3] = static_cast<std::uint8_t>(std::lround(ring * 255));
    }
  }
  return icon;
}

}  // namespace tervanholt::app

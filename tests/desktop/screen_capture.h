#pragma once
// What an X display shows, read from the server itself, so a test sees the
// real window (menu bar included) as a user would.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace desktop_test {

struct Screen {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom

  std::size_t distinct_colours() const;
};

std::expected<Screen, std::string> capture_screen(const std::string& display);
bool save_png(const Screen& screen, const std::string& path);

}  // namespace desktop_test

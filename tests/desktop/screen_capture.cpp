#include "screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <set>

namespace desktop_test {

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

}  // namespace

std::size_t Screen::distinct_colours() const {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) seen.insert((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  return seen.size();
}

std::expected<Screen, std::string> capture_screen(const std::string& display) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return std::unexpected("cannot open display " + display);
  const Window root = DefaultRootWindow(d.get());
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d.get(), root, &attributes)) return std::unexpected(std::string("no root window"));
  std::unique_ptr<XImage, ImageDestroy> image(
      XGetImage(d.get(), root, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                AllPlanes, ZPixmap));
  if (!image) return std::unexpected(std::string("the screen could not be read"));
  Screen s;
  s.width = attributes.width;
  s.height = attributes.height;
  s.rgb.reserve(static_cast<std::size_t>(s.width) * s.height * 3);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const unsigned long p = XGetPixel(image.get(), x, y);
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>(p & 0xff));
    }
  return s;
}

bool save_png(const Screen& screen, const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(screen.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, screen.width,
                                               screen.height, screen.width * 3, nullptr, nullptr);
  if (!pixbuf) return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace desktop_test

/*
 * Photographs an X display and acts on the windows found there by title. Each function that takes
 * a display name opens its own connection and closes it on return, so nothing is kept between
 * calls; a captured Screen is plain memory that can be counted or saved later. Window work starts
 * with windows_titled, whose ids may go stale at any moment. Xlib reports such errors late and
 * through one handler for the whole process, so the code swaps that handler in, syncs to collect
 * the errors, and only then puts the old one back.
 */
#include "screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <set>

namespace desktop_test {

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
// XDestroyImage is a macro that calls through the image, so it must not see null; unique_ptr skips
// the deleter then.
struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

}  // namespace

std::size_t Screen::distinct_colours() const {
  std::set<std::uint32_t> seen;
  // Packs each pixel into one number, so 255, 128, 0 becomes 0xff8000; the bound stops at the last
  // whole triple and gives 0 for an empty picture.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) seen.insert((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  return seen.size();
}

std::expected<Screen, std::string> capture_screen(const std::string& display) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return std::unexpected("cannot open display " + display);
  const Window root = DefaultRootWindow(d.get());
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d.get(), root, &attributes)) return std::unexpected(std::string("no root window"));
  // Reading the root window also returns the visible parts of the windows inside it, which is what
  // puts the program into the picture.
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
      // The shifts expect pixels laid out as 0xRRGGBB: 0x336699 gives the bytes 0x33, 0x66, 0x99.
      const unsigned long p = XGetPixel(image.get(), x, y);
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
      s.rgb.push_back(static_cast<std::uint8_t>(p & 0xff));
    }
  return s;
}

namespace {

// A window may go between listing it and asking about it; Xlib's own
// handler would end the whole test process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The program's windows titled `title`: its top-level windows, or with
// `dialogs` the dialogs that belong to one of them.
std::vector<Window> windows_titled(Display* d, const std::string& title, bool dialogs = false) {
  std::vector<Window> found;
  // Errors of earlier requests are delivered here, while the previous handler is still in place.
  XSync(d, False);
  auto* previous = XSetErrorHandler(&ignore_x_error);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
    XSetErrorHandler(previous);
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    char* name = nullptr;
    // The order matters: the attributes are read only after the query succeeded, and the name
    // stays null unless a viewable window wider than 100 pixels was asked for it.
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 100 &&
        XFetchName(d, children[i], &name) && name) {
      Window owner = 0;
      const bool transient = XGetTransientForHint(d, children[i], &owner) && owner != 0;
      // Dialogs share this search with main windows; the transient-for hint tells them apart, so a
      // dialog with the same title is not counted as a main window.
      if (title == name && transient == dialogs) found.push_back(children[i]);
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  XSync(d, False);
  XSetErrorHandler(previous);
  return found;
}

}  // namespace

std::expected<std::size_t, std::string> count_windows(const std::string& display, const std::string& title) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return std::unexpected("cannot open display " + display);
  return windows_titled(d.get(), title).size();
}

bool request_close(const std::string& display, const std::string& title) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return false;
  const auto windows = windows_titled(d.get(), title);
  const Atom protocols = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d.get(), "WM_DELETE_WINDOW", False);
  auto* previous = XSetErrorHandler(&ignore_x_error);
  for (Window w : windows) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server hands the message to the client that created the window,
    // which then decides itself whether to close.
    XSendEvent(d.get(), w, False, NoEventMask, &e);
  }
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  // True means that windows were found and asked; they may still be open at this point.
  return !windows.empty();
}

bool resize_windows(const std::string& display, const std::string& title, unsigned width, unsigned height) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return false;
  const auto windows = windows_titled(d.get(), title);
  auto* previous = XSetErrorHandler(&ignore_x_error);
  for (Window w : windows) XResizeWindow(d.get(), w, width, height);
  XSync(d.get(), False);
  XSetErrorHandler(previous);
  return !windows.empty();
}

std::expected<std::size_t, std::string> count_dialogs(const std::string& display, const std::string& title) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  if (!d) return std::unexpected("cannot open display " + display);
  return windows_titled(d.get(), title, true).size();
}

namespace {

// Gives the one window found the keyboard focus and types `keys` into it.
bool press_in(const std::string& display, const std::string& title, bool dialog, const std::vector<std::string>& keys) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(display.c_str()));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!d || !XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return false;
  const auto windows = windows_titled(d.get(), title, dialog);
  if (windows.size() != 1) return false;
  auto* previous = XSetErrorHandler(&ignore_x_error);
  // Fake key events name no window and go to whichever has the focus, so it must be set before the
  // first key.
  XSetInputFocus(d.get(), windows.front(), RevertToParent, CurrentTime);
  XSync(d.get(), False);
  bool known = true;
  for (const auto& combo : keys) {
    // "Alt+s": the modifiers go down first and come up last.
    std::vector<KeyCode> codes;
    std::size_t from = 0;
    // "Alt+s" gives "Alt" from 0 to 3, then "s" from 4. The "<=" also lets "Alt+" through to its
    // empty last name, which counts as unknown.
    while (from <= combo.size()) {
      const auto plus = combo.find('+', from + 1);
      std::string name = combo.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
      if (name == "Alt" || name == "Control") name += "_L";
      const KeySym sym = XStringToKeysym(name.c_str());
      // A keycode stands for a key, not a character: "A" and "a" usually give the same one, so
      // Shift has to be named as a key of its own.
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
      // An unknown name does not stop the typing: the other keys are still sent, and only the
      // result turns false.
      if (code == 0) known = false;
      else codes.push_back(code);
      if (plus == std::string::npos) break;
      from = plus + 1;
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(d.get(), c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d.get(), *it, False, CurrentTime);
    XSync(d.get(), False);
  }
  XSetErrorHandler(previous);
  return known;
}

}  // namespace

bool press_in_dialog(const std::string& display, const std::string& title, const std::vector<std::string>& keys) {
  return press_in(display, title, true, keys);
}

bool press_in_window(const std::string& display, const std::string& title, const std::vector<std::string>& keys) {
  return press_in(display, title, false, keys);
}

bool save_png(const Screen& screen, const std::string& path) {
  // The pixbuf borrows the pixels without copying or freeing them, so the screen must outlive it;
  // the row length of width * 3 matches the unpadded rows of capture_screen.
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

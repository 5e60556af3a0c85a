/*
 * Turns the windows' saved states into JSON text and back, and reads and replaces the file that
 * holds it. Reading goes from read_window_states through parse_window_states to entry_of, and each
 * stage turns a problem into a warning and keeps what is still usable. Writing builds the whole
 * text, puts it in a temporary file in the same folder and renames that over the old one, so a
 * reader finds either the old or the new content. fit_saved_state is separate and works on values
 * alone: it adapts a loaded state to size limits and monitors.
 */
#include "shell/desktop/window_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::shell::desktop {

namespace {

using base::Json;

// parse_window_states refuses a file with another number as a whole, so changing this drops the
// states saved before.
constexpr int kFormatVersion = 1;

// Gives the number when it is an integer from low to high, and nothing for other types, floats
// included. high must not be negative, because it is cast to unsigned for the first comparison.
std::optional<std::int64_t> integer_in(const Json& v, std::int64_t low, std::int64_t high) {
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned values beyond 63 bits read as out of range, not wrapped.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Width and height are required and the rest may be missing: {"width":800,"height":600} gives a
// decorated, unmaximised window without a position. One bad value rejects the whole entry, so a
// state is never half taken over.
std::expected<SavedWindowState, std::string> entry_of(const Json& e) {
  if (!e.is_object()) return std::unexpected(base::json_invalid_type(e, "a window's state"));
  SavedWindowState s;
  const auto side = [&](const char* key) -> std::expected<std::uint32_t, std::string> {
    auto it = e.find(key);
    if (it == e.end()) return std::unexpected(fmt::format("no {}", key));
    // Accepts 1 to 32767, so both 0 and 40000 end in an error naming the key.
    auto n = integer_in(*it, 1, MAX_WINDOW_SIDE);
    if (!n) return std::unexpected(fmt::format("{} is {}", key, base::describe_json_value(*it)));
    return static_cast<std::uint32_t>(*n);
  };
  auto width = side("width");
  if (!width) return std::unexpected(width.error());
  auto height = side("height");
  if (!height) return std::unexpected(height.error());
  s.size = {*width, *height};

  // Has three outcomes: an error for a bad value, an empty optional for a missing or null key, and
  // otherwise the number.
  const auto coordinate = [&](const char* key) -> std::expected<std::optional<std::int32_t>, std::string> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::optional<std::int32_t>{};
    // The lower bound comes to -32768, the full signed 16-bit range; negative positions are valid.
    auto n = integer_in(*it, -MAX_WINDOW_COORDINATE - 1, MAX_WINDOW_COORDINATE);
    if (!n) return std::unexpected(fmt::format("{} is {}", key, base::describe_json_value(*it)));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*n));
  };
  auto x = coordinate("x");
  if (!x) return std::unexpected(x.error());
  auto y = coordinate("y");
  if (!y) return std::unexpected(y.error());
  // A position is a pair or nothing.
  if (x->has_value() && y->has_value()) {
    s.x = *x;
    s.y = *y;
  }

  // The pointers lead into s, so a missing key leaves that field's default, which is true for
  // decorated. A null is not a boolean and counts as an error here, unlike for the coordinates.
  for (auto [key, field] : {std::pair{"maximized", &s.maximized}, std::pair{"fullscreen", &s.fullscreen},
                            std::pair{"decorated", &s.decorated}}) {
    auto it = e.find(key);
    if (it == e.end()) continue;
    if (!it->is_boolean()) return std::unexpected(fmt::format("{} is {}", key, base::describe_json_value(*it)));
    *field = it->get<bool>();
  }
  return s;
}

// A name for the temporary file that no other writer of this process or of
// another one picks at the same time.
std::string temporary_name() {
  // The process id tells processes apart and the counter tells calls within one apart: the first
  // call in process 1234 gives ".window-state.json.1234.0.tmp".
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.{}.{}.tmp", WINDOW_STATE_FILE, ::getpid(), counter.fetch_add(1));
}

}  // namespace

std::string WindowStateError::message() const {
  switch (kind) {
    case Kind::Folder: return fmt::format("the window state folder cannot be used: {}", detail);
    case Kind::Write: return fmt::format("the window state file cannot be written: {}", detail);
  }
  return detail;
}

std::filesystem::path window_state_path(const Paths& paths) { return paths.app_config_dir / WINDOW_STATE_FILE; }

std::string window_states_text(const SavedWindowStates& windows) {
  Json all = Json::object();
  for (const auto& [label, s] : windows) {
    Json e = Json::object();
    e["width"] = s.size.width;
    e["height"] = s.size.height;
    // With only one coordinate known, both are written as null, matching the rule in entry_of that
    // a position is a pair.
    e["x"] = s.x && s.y ? Json(*s.x) : Json();
    e["y"] = s.x && s.y ? Json(*s.y) : Json();
    e["maximized"] = s.maximized;
    e["fullscreen"] = s.fullscreen;
    e["decorated"] = s.decorated;
    all[base::lossy_utf8(label)] = std::move(e);
  }
  Json doc = Json::object();
  doc["version"] = kFormatVersion;
  doc["windows"] = std::move(all);
  return base::dump_json(doc) + "\n";
}

WindowStatesRead parse_window_states(std::string_view text) {
  WindowStatesRead out;
  auto parsed = base::parse_json_checked(text);
  if (!parsed) {
    out.warnings.push_back(fmt::format("the window state file is damaged: {}", parsed.error()));
    return out;
  }
  const Json& doc = parsed->value;
  auto version = doc.is_object() ? doc.find("version") : doc.end();
  auto windows = doc.is_object() ? doc.find("windows") : doc.end();
  // The order of these tests matters: the iterators may be dereferenced only after the object and
  // end checks before them have passed.
  if (!doc.is_object() || version == doc.end() || *version != Json(kFormatVersion) || windows == doc.end() ||
      !windows->is_object()) {
    out.warnings.push_back("the window state file is not in this program's form");
    return out;
  }
  for (const auto& [label, e] : windows->items()) {
    auto s = entry_of(e);
    // A bad entry costs only itself; the other windows keep their states.
    if (!s) {
      out.warnings.push_back(fmt::format("the saved state of window {} is set aside: {}", label, s.error()));
      continue;
    }
    out.windows[label] = *s;
  }
  return out;
}

WindowStatesRead read_window_states(const std::filesystem::path& path) {
  WindowStatesRead out;
  std::error_code ec;
  // The first start: nothing saved yet, nothing to warn about.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return out;
  // The check above does not follow links either, so a dangling link is not mistaken for a missing
  // file and gets as far as this open.
  auto file = base::open_regular_file(path, O_NOFOLLOW);
  if (!file) {
    out.warnings.push_back(fmt::format("the window state file {} cannot be read: {}", base::path_text(path),
                                       file.error()));
    return out;
  }
  if (file->size > MAX_WINDOW_STATE_FILE_BYTES) {
    out.warnings.push_back(fmt::format("the window state file {} is too large ({} bytes)", base::path_text(path),
                                       file->size));
    return out;
  }
  // One byte more than the limit, so that a file that grew after the size check is noticed: 65536
  // bytes read are accepted, 65537 are too many.
  std::string text(MAX_WINDOW_STATE_FILE_BYTES + 1, '\0');
  const ssize_t n = base::read_full(file->fd.get(), text.data(), text.size());
  // A negative result carries the error number with its sign turned.
  if (n < 0) {
    out.warnings.push_back(fmt::format("the window state file {} cannot be read: {}", base::path_text(path),
                                       base::os_error_text(static_cast<int>(-n))));
    return out;
  }
  if (static_cast<std::size_t>(n) > MAX_WINDOW_STATE_FILE_BYTES) {
    out.warnings.push_back(fmt::format("the window state file {} is too large", base::path_text(path)));
    return out;
  }
  // Cuts off the unused zero bytes, which the JSON parser would otherwise be given as part of the
  // text.
  text.resize(static_cast<std::size_t>(n));
  return parse_window_states(text);
}

std::expected<void, WindowStateError> write_window_states(const std::filesystem::path& path,
                                                          const SavedWindowStates& windows) {
  using Kind = WindowStateError::Kind;
  // A bare file name has an empty parent path, which stands for the current folder.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(WindowStateError{Kind::Folder, base::os_error_text(ec)});
  // The later steps work relative to this descriptor, so the temporary file and the final name
  // stay in one folder even if its path changes meanwhile. rename needs both on the same file
  // system.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(WindowStateError{Kind::Folder, base::os_error_text(errno)});

  const std::string leaf = path.filename().string();
  const std::string temporary = temporary_name();
  // O_EXCL makes this fail when the name already exists, so the text never goes into a file
  // somebody else made.
  base::UniqueFd fd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(WindowStateError{Kind::Write, base::os_error_text(errno)});
  // The error number is passed by value, before unlinkat can overwrite errno.
  const auto fail = [&](int err) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return std::unexpected(WindowStateError{Kind::Write, base::os_error_text(err)});
  };
  const std::string text = window_states_text(windows);
  // The umask may have taken bits away from the mode given to openat; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (int err = base::write_all(fd.get(), text.data(), text.size())) return fail(err);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed explicitly because close can still report a failed write, and the old file must then
  // stay in place.
  if (int err = fd.close()) return fail(err);
  // The rename replaces whatever the name held, a link included, without
  // following it.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), leaf.c_str()) != 0) return fail(errno);
  return {};
}

SavedWindowState fit_saved_state(SavedWindowState saved, std::optional<LogicalSize> min_size,
                                 std::optional<LogicalSize> max_size, const std::vector<ScreenRect>& monitors) {
  // The maximum is applied first and the minimum second, so the minimum wins when they conflict:
  // 700 with a minimum of 800 and a maximum of 600 goes to 600 and then 800. The result is at
  // least 1.
  const auto clamp_side = [](std::uint32_t v, std::optional<std::uint32_t> low, std::optional<std::uint32_t> high) {
    if (high && v > *high) v = *high;
    if (low && v < *low) v = *low;
    return std::max<std::uint32_t>(v, 1);
  };
  saved.size.width = clamp_side(saved.size.width, min_size ? std::optional(min_size->width) : std::nullopt,
                                max_size ? std::optional(max_size->width) : std::nullopt);
  saved.size.height = clamp_side(saved.size.height, min_size ? std::optional(min_size->height) : std::nullopt,
                                 max_size ? std::optional(max_size->height) : std::nullopt);
  if (saved.x && saved.y) {
    // Enough of the window must show on one monitor to be grabbed and moved
    // back: 50 by 50 pixels of it (all of it when smaller).
    const std::int64_t grip_w = std::min<std::int64_t>(50, saved.size.width);
    const std::int64_t grip_h = std::min<std::int64_t>(50, saved.size.height);
    // Taken as 64-bit so that adding a width or height cannot overflow.
    const std::int64_t x = *saved.x, y = *saved.y;
    // Overlap is measured per monitor and not added up. On a 1920 by 1080 monitor at 0,0, a window
    // 800 wide at x 1900 shows 1920 - 1900 = 20 columns and fails, while at x 1870 it shows 50 and
    // passes, given enough height. An empty monitor list fails too.
    const bool shows = std::any_of(monitors.begin(), monitors.end(), [&](const ScreenRect& m) {
      const std::int64_t left = std::max<std::int64_t>(x, m.x);
      const std::int64_t top = std::max<std::int64_t>(y, m.y);
      const std::int64_t right = std::min<std::int64_t>(x + static_cast<std::int64_t>(saved.size.width),
                                                        std::int64_t{m.x} + m.width);
      const std::int64_t bottom = std::min<std::int64_t>(y + static_cast<std::int64_t>(saved.size.height),
                                                         std::int64_t{m.y} + m.height);
      return right - left >= grip_w && bottom - top >= grip_h;
    });
    if (!shows) {
      saved.x.reset();
      saved.y.reset();
    }
  }
  return saved;
}

}  // namespace tervanholt::shell::desktop

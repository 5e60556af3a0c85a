#pragma once
// The application context: the fixed configuration the program carries and
// hands to the shell at start-up. Built once, read-only afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/admission.h"
#include "app/assets.h"
#include "app/csp.h"
#include "app/window_icon.h"
#include "base/json.h"

namespace tervanholt::app {

struct SemVer {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string text() const;
};

// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct Identity {
  std::string product_name;  // also the main window's title
  SemVer version;
  std::string identifier;  // names the application data folder and the secret store's service
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
  std::string frontend_dist;    // where the embedded assets came from
  std::string dev_url;          // the front end's development server; never used by a built program
  std::vector<std::string> bundle_icons;
};

struct WindowSize {
  std::uint32_t width;
  std::uint32_t height;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an application page of the embedded assets
  std::string title;
  WindowSize size;
  WindowSize min_size;
  std::optional<WindowSize> max_size;
  bool centered = true;
  bool fullscreen = false;
  bool resizable = true;
};

// The hosted backend the page signs in at and refreshes its session with.
struct BackendSettings {
  std::string origin;  // the build's origin, or the loopback origin this start was pointed at
  std::string publishable_key;
};

struct AppContext {
  Identity identity;
  WindowConfig main_window;
  ContentSecurityPolicy policy;
  BackendSettings backend;
  // One value per plugin, by name: "deep-link", "shell", "updater".
  base::Json plugins;
  std::string deep_link_scheme;
  Admission admission;
  RgbaIcon default_window_icon;
  AssetTable assets;
};

struct ContextError {
  enum class Kind { BadVersion, BadUpdaterSetting, BadPattern, NoPage };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// The shell's open pattern: mail, telephone and web links, and the systems'
// microphone privacy-settings pages.
inline constexpr std::string_view SHELL_OPEN_PATTERN =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+$|^x-apple\.systempreferences:com\.apple\.preference\.security\?Privacy_Microphone$|^ms-settings:privacy-microphone$)";

inline constexpr std::string_view DEEP_LINK_SCHEME = "tervanholt";

// Builds the context around the embedded assets, for the backend this start
// talks to (the loopback override of the environment included).
std::expected<AppContext, ContextError> build_app_context(const EmbeddedAssets& assets);
// The same with the loopback backend origin given (none: the build's backend).
std::expected<AppContext, ContextError> build_app_context(const EmbeddedAssets& assets,
                                                          const std::optional<std::string>& loopback_backend);

}  // namespace tervanholt::app

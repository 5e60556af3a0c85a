#pragma once
// Handing URLs and files to the desktop: the user's default handler opens a
// URL or a file, and the file manager shows an item selected in its folder.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tervanholt::platform {

struct OpenerError {
  enum class Kind {
    InvalidUrl,    // detail: why the text is no URL
    InvalidPath,   // detail: the path as given
    LaunchFailed,  // detail: the desktop's own error text
    Unavailable,   // no opener on this shell
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

using OpenerResult = std::expected<void, OpenerError>;

// Callable from any thread. A launch returns once the handler was started;
// it does not wait for the handler to finish.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the default handler of its scheme.
  virtual OpenerResult open_url(const std::string& url) = 0;
  // Opens an absolute path (a file or a folder) with its default application.
  virtual OpenerResult open_path(const std::filesystem::path& path) = 0;
  // Shows the item at an absolute path selected in its folder.
  virtual OpenerResult reveal(const std::filesystem::path& path) = 0;
};

// An opener that refuses everything with Unavailable: what a shell has until
// its front supplies the real one.
std::shared_ptr<Opener> unavailable_opener();

}  // namespace tervanholt::platform

/*
 * Turns opener errors into readable text and supplies an opener whose three operations fail with
 * Unavailable without looking at their arguments.
 */
#include "platform/opener.h"

#include <fmt/format.h>

namespace tervanholt::platform {

std::string OpenerError::message() const {
  switch (kind) {
    case Kind::InvalidUrl: return fmt::format("invalid URL: {}", detail);
    case Kind::InvalidPath: return fmt::format("not an absolute path: {}", detail);
    case Kind::LaunchFailed: return detail;
    case Kind::Unavailable: return "no opener is available on this shell";
  }
  // Reached only when kind holds a value outside the enumeration. The switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return detail;
}

namespace {

class UnavailableOpener : public Opener {
 public:
  OpenerResult open_url(const std::string&) override { return fail(); }
  OpenerResult open_path(const std::filesystem::path&) override { return fail(); }
  OpenerResult reveal(const std::filesystem::path&) override { return fail(); }

 private:
  static OpenerResult fail() { return std::unexpected(OpenerError{OpenerError::Kind::Unavailable, {}}); }
};

}  // namespace

std::shared_ptr<Opener> unavailable_opener() { return std::make_shared<UnavailableOpener>(); }

}  // namespace tervanholt::platform

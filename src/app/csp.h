#pragma once
// The content-security policy of the front end's pages: eight directives in
// a fixed order, directives joined by "; " and sources by single blanks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::app {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

class ContentSecurityPolicy {
 public:
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives) : directives_(std::move(directives)) {}

  const std::vector<CspDirective>& directives() const { return directives_; }
  std::string text() const;
  // The policy sent with one page: script sources extended by the script
  // digests and the page's nonce, style sources by the nonce.
  std::string for_page(const std::vector<std::string>& script_digests, std::string_view nonce) const;

 private:
  std::vector<CspDirective> directives_;
};

// The program's policy. `backend_origin` is the hosted backend project's
// origin ("https://{project}.{service domain}"); `loopback_backend`, the
// loopback origin a start was pointed at instead, is added to connect-src
// only, and only when given.
ContentSecurityPolicy build_policy(std::string_view backend_origin,
                                   const std::optional<std::string>& loopback_backend = std::nullopt);

}  // namespace tervanholt::app

#pragma once
// URL text for the hosted-backend requests: query values, object paths and
// the origin that error texts may name.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervanholt::upload {

// "?k1=v1&k2=v2" in the given order, keys and values form-encoded
// (letters, digits and "*-._" kept, space as '+', everything else %XX).
std::string query_string(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// An object path as URL path text: split at '/', each segment
// percent-encoded (only letters, digits and "-._~" kept), joined with '/'.
// An empty path or an empty, "." or ".." segment would let the server's path
// normalisation aim the request elsewhere: such a path fails with a reason.
std::expected<std::string, std::string> encode_object_path(std::string_view path);

// "scheme://host[:port]" of a URL: what texts and logs may show of it (never
// its path, query or credentials). "the backend" when it does not parse.
std::string url_origin(const std::string& url);

}  // namespace tervanholt::upload

/*
 * Builds the backend requests, sends them and reduces each answer to a small value or an
 * UploadError. A method gets the URL and the leading headers from request, adds its own headers
 * and body, and passes the result to send, which settles transport failures and 401. Other
 * statuses are left to the method, and the methods differ: a lookup fails on a refusal, a listing
 * treats it as not found, and a status update only logs it. The methods are const and share just
 * the configuration and the HTTP client; the order of calls is up to the caller.
 */
#include "upload/supabase.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "upload/supabase_body.h"
#include "upload/supabase_url.h"

namespace tervanholt::upload {

namespace {

using base::Json;

constexpr const char* LOG_TARGET = "tervanholt_lib::upload::supabase";
constexpr double BYTES_PER_MB = 1048576.0;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Header values end at a line break; one inside a value would smuggle in
// headers of its own.
bool is_header_value(std::string_view value) {
  for (const char ch : value) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
    // text would be refused as control characters. Tab is the one control character let through.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Turns the parser's exception into a value, so none leaves the client. Callers rank the failure
// differently: meeting_exists reports Other, validate_upload Http, and find_object takes it as not
// listed.
std::expected<Json, std::string> decode_json(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
  }
}

std::string json_body(const Json& value) { return base::dump_json(value); }

}  // namespace

// http_ reads the time-out from config_, not from the parameter, which has been moved from by
// then; this relies on config_ being declared before http_. Trailing slashes are cut because the
// request paths begin with one: a base ending in "host//" still gives "host/rest/v1/meetings".
SupabaseClient::SupabaseClient(SupabaseConfig config) : config_(std::move(config)), http_(config_.connect_timeout) {
  while (config_.base_url.ends_with('/')) config_.base_url.pop_back();
}

std::expected<HttpRequest, UploadError> SupabaseClient::request(const char* method, std::string path_and_query,
                                                                const std::string& token) const {
  // Checked before the token is joined into a header line, so a token with a line break gives
  // AuthExpired and nothing is sent.
  if (!is_header_value(token)) return std::unexpected(UploadError::auth_expired());
  HttpRequest r;
  r.method = method;
  r.url = config_.base_url + path_and_query;
  r.headers.push_back("Authorization: Bearer " + token);
  r.headers.push_back("apikey: " + config_.publishable_key);
  r.timeout = config_.request_timeout;
  return r;
}

std::expected<HttpAnswer, UploadError> SupabaseClient::send(const HttpRequest& r) const {
  auto answer = http_.send(r);
  if (!answer) {
    // BodyRead means the local file failed during the transfer, so it is kept apart from the
    // network failures.
    if (answer.error().kind == HttpFailure::Kind::BodyRead) return std::unexpected(UploadError::io(answer.error().text));
    return std::unexpected(UploadError::http(answer.error().text));
  }
  // Handled here, ahead of the methods' own status checks; otherwise find_object would read a 401
  // as not listed and update_sync_status would log it and report success.
  if (answer->status == 401) return std::unexpected(UploadError::auth_expired());
  return std::move(*answer);
}

std::expected<bool, UploadError> SupabaseClient::meeting_exists(const std::string& token,
                                                                const std::string& meeting_id) const {
  // The "eq." prefix is the REST filter for equality, and select=id keeps the other columns out of
  // the answer.
  auto r = request("GET", "/rest/v1/meetings" + query_string({{"id", "eq." + meeting_id}, {"select", "id"}}), token);
  if (!r) return std::unexpected(r.error());
  auto answer = send(*r);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) {
    return std::unexpected(UploadError::other(fmt::format("meeting lookup failed ({}): {}", status_text(answer->status),
                                                          base::lossy_utf8(answer->body))));
  }
  auto rows = decode_json(answer->body);
  // An object is not a list of rows, yet a non-empty one would pass the empty() test below and
  // read as an existing meeting. Replacing rows with an error lets both decode failures share one
  // message.
  if (rows && !rows->is_array()) {
    rows = std::unexpected(fmt::format("error decoding response body: expected an array, found {}", rows->type_name()));
  }
  if (!rows) return std::unexpected(UploadError::other(fmt::format("meeting lookup decode failed: {}", rows.error())));
  // An id without a row is answered with an empty array, not an error status.
  return !rows->empty();
}

std::expected<bool, UploadError> SupabaseClient::validate_upload(const std::string& token,
                                                                 const std::string& project_id,
                                                                 std::int64_t file_size_bytes) const {
  auto r = request("POST", "/functions/v1/validate-upload", token);
  if (!r) return std::unexpected(r.error());
  // The server is told the size in units of 1048576 bytes, with its fraction: 5242880 bytes are
  // sent as 5.0 and 1572864 as 1.5.
  const double mb = static_cast<double>(file_size_bytes) / BYTES_PER_MB;
  Json body = Json::object();
  body["fileSizeMB"] = std::isfinite(mb) ? Json(mb) : Json(nullptr);
  body["projectId"] = project_id;
  r->headers.push_back("Content-Type: application/json");
  r->body = json_body(body);
  auto answer = send(*r);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) {
    return std::unexpected(UploadError::other(fmt::format("Validation call failed: {}", base::lossy_utf8(answer->body))));
  }
  auto verdict = decode_json(answer->body);
  if (!verdict) return std::unexpected(UploadError::http(verdict.error()));
  if (verdict->is_object()) {
    const auto it = verdict->find("allowed");
    // The type is tested before get<bool>, which throws on another type. Only a boolean false
    // refuses: {"allowed": "false"}, a missing key or an array all end in true.
    if (it != verdict->end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  return true;
}

std::expected<std::optional<ListedObject>, UploadError> SupabaseClient::find_object(const std::string& token,
                                                                                    const std::string& folder,
                                                                                    const std::string& name) const {
  auto r = request("POST", "/storage/v1/object/list/meeting-files", token);
  if (!r) return std::unexpected(r.error());
  Json body = Json::object();
  body["prefix"] = folder;
  // The search only narrows the listing; the exact comparison in the loop decides, so an entry
  // with a merely similar name is passed over.
  body["search"] = name;
  r->headers.push_back("Content-Type: application/json");
  r->body = json_body(body);
  auto answer = send(*r);
  if (!answer) return std::unexpected(answer.error());
  const auto listing = decode_json(answer->body);
  // The status is not consulted: whatever it is, a body that is not a JSON array means not listed.
  if (!listing || !listing->is_array()) return std::optional<ListedObject>{};
  for (const auto& element : *listing) {
    if (!element.is_object()) continue;
    const auto it = element.find("name");
    if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>() != name) continue;
    ListedObject found;
    const auto metadata = element.find("metadata");
    if (metadata != element.end() && metadata->is_object()) {
      const auto size = metadata->find("size");
      // Only a non-negative whole number counts: 1024 is taken, while 1024.0, -1 and "1024" leave
      // the size empty. The upper bound stops a value above the signed 64-bit maximum from turning
      // negative in the cast. The object is still returned, just without a size.
      if (size != metadata->end() && size->is_number_unsigned() &&
          size->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        found.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
      }
    }
    return std::optional<ListedObject>{found};
  }
  return std::optional<ListedObject>{};
}

std::expected<bool, UploadError> SupabaseClient::holds_object(const std::string& token, const std::string& folder,
                                                              const std::string& name, std::int64_t size) const {
  const auto found = find_object(token, folder, name);
  if (!found) return std::unexpected(found.error());
  // An empty size compares unequal to any number, so an object listed without one gives false.
  return *found && (*found)->size == size;
}

std::expected<UploadOutcome, UploadError> SupabaseClient::upload_object(const std::string& token,
                                                               const std::string& object_path,
                                                               const std::string& mime_type,
                                                               const std::filesystem::path& file) const {
  // The path, the MIME type, the token and the file are checked in this order before the transfer
  // starts, so bad input costs no request.
  const auto encoded = encode_object_path(object_path);
  if (!encoded) return std::unexpected(UploadError::rejected(encoded.error()));
  if (!is_header_value(mime_type)) {
    return std::unexpected(UploadError::rejected(fmt::format("invalid MIME type \"{}\"", base::lossy_utf8(mime_type))));
  }
  auto r = request("POST", "/storage/v1/object/meeting-files/" + *encoded, token);
  if (!r) return std::unexpected(r.error());
  auto body = FileBody::open(file);
  if (!body) return std::unexpected(UploadError::file_not_found(body.error()));
  // "Name;" is how curl sends a header with an empty value.
  r->headers.push_back(mime_type.empty() ? std::string("Content-Type;") : "Content-Type: " + mime_type);
  // With upsert off the server refuses to overwrite and answers 409, which becomes AlreadyExists
  // below.
  r->headers.push_back("x-upsert: false");
  // The request holds a plain pointer to the local body, which must stay in place until send
  // returns.
  r->file = &*body;
  // A large file on a slow link takes as long as it takes; only a transfer
  // that stops moving ends it.
  r->timeout = std::chrono::milliseconds(0);
  r->stall_limit = config_.upload_stall_limit;
  auto answer = send(*r);
  if (!answer) return std::unexpected(answer.error());
  if (is_success(answer->status)) return UploadOutcome::Stored;
  if (answer->status == 409) return UploadOutcome::AlreadyExists;
  return std::unexpected(UploadError::other(fmt::format("Storage upload failed: {} - {}", status_text(answer->status),
                                                        base::lossy_utf8(answer->body))));
}

std::expected<void, UploadError> SupabaseClient::update_sync_status(const std::string& token,
                                                                    const std::string& meeting_id,
                                                                    const std::string& status) const {
  // The filter confines the change to one meeting; a PATCH without it would address every row of
  // the table.
  auto r = request("PATCH", "/rest/v1/meetings" + query_string({{"id", "eq." + meeting_id}}), token);
  if (!r) return std::unexpected(r.error());
  Json body = Json::object();
  body["sync_status"] = status;
  r->headers.push_back("Content-Type: application/json");
  // Asks the server not to return the updated row, which is not used.
  r->headers.push_back("Prefer: return=minimal");
  r->body = json_body(body);
  auto answer = send(*r);
  if (!answer) return std::unexpected(answer.error());
  if (is_success(answer->status)) return {};
  // The status is a courtesy to the backend's own views: a refusal is noted,
  // and the upload stands.
  base::logger(LOG_TARGET).warn("Failed to update meeting {} sync_status to {}: {}", meeting_id, status,
                                base::lossy_utf8(answer->body));
  return {};
}

}  // namespace tervanholt::upload

#include "support/fake_backend.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#if defined(TERVANHOLT_TSAN)
// cpp-httplib is a prebuilt library without ThreadSanitizer instrumentation:
// its worker threads' locking is invisible, so the memory functions it calls
// look racy. Reports from our own code stay on.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace tervanholt::test {

namespace {

using base::Json;

constexpr std::string_view OBJECT_PREFIX = "/storage/v1/object/meeting-files/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none for a malformed escape. With `plus_is_space`, the
// form encoding of query values.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Query pairs in order, form-decoded; none when any part is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Json error_body(std::string_view status, std::string_view error, std::string_view message) {
  return Json{{"statusCode", status}, {"error", error}, {"message", message}};
}

// The sign-in service's error form.
Json auth_error(int status, std::string_view code, std::string_view message) {
  return Json{{"code", status}, {"error_code", code}, {"msg", message}};
}

std::string random_text(std::string_view prefix) {
  if (sodium_init() < 0) throw std::runtime_error("fake backend: no randomness");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(prefix) + hex;
}

// base64url of SHA-256, unpadded: the S256 challenge of a verifier.
std::string s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Form-encoding of one query value.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The redirect address with `key` set to `value` in its query (replacing an
// earlier value of that key).
std::string with_query_value(const std::string& url, const std::string& key, const std::string& value) {
  const auto q = url.find('?');
  std::string out = url.substr(0, q);
  std::string query;
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (part.empty() || part.substr(0, part.find('=')) == key) continue;
      query += (query.empty() ? "" : "&") + std::string(part);
    }
  }
  query += (query.empty() ? "" : "&") + key + "=" + encode_query_value(value);
  return out + "?" + query;
}

constexpr std::string_view SIGN_IN_REDIRECT = "tervanholt://auth/callback";

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::size_t LoggedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  }
  return n;
}

struct FakeBackend::Impl {
  std::string publishable_key;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> listener_done{false};

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::set<std::string> tokens;
  std::map<std::string, std::string> token_users;  // token -> user id, where known
  std::map<std::string, std::string> meetings;  // id -> sync_status
  struct Project {
    std::string id;
    std::string name;
    std::string owner;
  };
  std::vector<Project> projects;  // in the order added
  std::map<std::string, CreatedMeeting> created_meetings;
  std::map<std::string, StoredObject> objects;
  std::map<std::string, Json> settings;
  bool upload_allowed = true;
  std::map<BackendRoute, std::deque<ScriptedAnswer>> scripts;
  std::vector<LoggedRequest> log;
  UploadIntake intake;
  std::size_t upload_bytes_read = 0;

  AuthUser user;
  std::chrono::seconds token_lifetime{3600};
  bool tamper_state = false;
  std::map<std::string, std::string> flows;  // authorisation code -> its challenge
  std::set<std::string> refresh_tokens;      // live ones
  IssuedSecrets issued;

  struct Answer {
    int status;
    std::string body;
    std::string location = {};
  };

  static std::optional<BackendRoute> route_of(std::string_view method, std::string_view path) {
    if (path == "/rest/v1/meetings") {
      if (method == "GET") return BackendRoute::MeetingLookup;
      if (method == "PATCH") return BackendRoute::MeetingUpdate;
      if (method == "POST") return BackendRoute::MeetingCreate;
    } else if (path == "/rest/v1/projects") {
      if (method == "GET") return BackendRoute::ProjectList;
    } else if (path == "/functions/v1/validate-upload") {
      if (method == "POST") return BackendRoute::ValidateUpload;
    } else if (path == "/storage/v1/object/list/meeting-files") {
      if (method == "POST") return BackendRoute::ObjectList;
    } else if (path.starts_with(OBJECT_PREFIX) && path.size() > OBJECT_PREFIX.size()) {
      if (method == "POST") return BackendRoute::ObjectUpload;
    } else if (path == "/rest/v1/system_settings") {
      if (method == "GET") return BackendRoute::SystemSettings;
    } else if (path == "/auth/v1/authorize") {
      if (method == "GET") return BackendRoute::AuthAuthorize;
    } else if (path == "/auth/v1/token") {
      if (method == "POST") return BackendRoute::AuthToken;
    } else if (path == "/auth/v1/logout") {
      if (method == "POST") return BackendRoute::AuthLogout;
    }
    return std::nullopt;
  }

  // A new session for the user: an access token the other routes take and a
  // refresh token for one later refresh.
  Answer new_session() {
    const auto access = random_text("at-");
    const auto refresh = random_text("rt-");
    tokens.insert(access);
    token_users[access] = user.id;
    refresh_tokens.insert(refresh);
    issued.access_tokens.push_back(access);
    issued.refresh_tokens.push_back(refresh);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return {200, base::dump_json(Json{{"access_token", access},
                                      {"token_type", "bearer"},
                                      {"expires_in", token_lifetime.count()},
                                      {"expires_at", (now + token_lifetime).count()},
                                      {"refresh_token", refresh},
                                      {"user", {{"id", user.id}, {"aud", "authenticated"}, {"email", user.email}}}})};
  }

  // The authorisation address: the user is taken to have agreed at once, and
  // the sign-in window is sent back to the redirect with a code.
  Answer authorize(const std::vector<std::pair<std::string, std::string>>& query) {
    const auto redirect = query_value(query, "redirect_to");
    const auto challenge = query_value(query, "code_challenge");
    const auto method = query_value(query, "code_challenge_method");
    if (query_value(query, "provider") != "google") return {400, "<p>Unsupported provider</p>"};
    if (!redirect || !redirect->starts_with(SIGN_IN_REDIRECT)) return {400, "<p>redirect_to is not allowed</p>"};
    if (!challenge || challenge->size() != 43 || !method || lower(*method) != "s256") {
      return {400, "<p>a code challenge (s256) is required</p>"};
    }
    const auto code = random_text("code-");
    flows[code] = *challenge;
    issued.codes.push_back(code);
    std::string location = with_query_value(*redirect, "code", code);
    if (tamper_state) location = with_query_value(location, "state", "forged");
    return {302, {}, location};
  }

  Answer token(const LoggedRequest& r, const std::vector<std::pair<std::string, std::string>>& query) {
    const auto body = Json::parse(r.body, nullptr, false);
    const auto field = [&](const char* key) -> std::string {
      return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };
    const auto grant = query_value(query, "grant_type");
    if (grant == "pkce") {
      const auto code = field("auth_code");
      const auto verifier = field("code_verifier");
      if (code.empty() || verifier.empty()) {
        return {400, base::dump_json(auth_error(400, "validation_failed", "both auth code and code verifier should be non-empty"))};
      }
      issued.verifiers.push_back(verifier);
      const auto flow = flows.find(code);
      if (flow == flows.end()) {
        return {404, base::dump_json(auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found"))};
      }
      const bool matches = s256(verifier) == flow->second;
      flows.erase(flow);
      if (!matches) {
        return {400, base::dump_json(auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier"))};
      }
      return new_session();
    }
    if (grant == "refresh_token") {
      // Each refresh token is good for one refresh.
      if (refresh_tokens.erase(field("refresh_token")) == 0) {
        return {400, base::dump_json(auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"))};
      }
      return new_session();
    }
    return {400, base::dump_json(auth_error(400, "validation_failed", "unsupported_grant_type"))};
  }

  // A new row of "meetings", as the service's row-level security lets the
  // token's user make it.
  Answer create_meeting(const LoggedRequest& r, const std::string& bearer) {
    const auto body = Json::parse(r.body, nullptr, false);
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const auto id = text("id");
    const auto project = text("project_id");
    for (const auto& [column, value] : {std::pair{"id", id}, std::pair{"project_id", project}}) {
      if (!value) {
        return {400, base::dump_json(Json{{"code", "23502"},
                                          {"message", std::string("null value in column \"") + column +
                                                          "\" of relation \"meetings\" violates not-null constraint"}})};
      }
    }
    const auto user = token_users.find(bearer);
    const bool own = user != token_users.end() && std::any_of(projects.begin(), projects.end(), [&](const Project& p) {
                       return p.id == *project && p.owner == user->second;
                     });
    if (!own) {
      return {403, base::dump_json(Json{{"code", "42501"},
                                        {"details", nullptr},
                                        {"hint", nullptr},
                                        {"message", "new row violates row-level security policy for table \"meetings\""}})};
    }
    if (meetings.contains(*id)) {
      return {409, base::dump_json(Json{{"code", "23505"},
                                        {"details", "Key (id)=(" + *id + ") already exists."},
                                        {"message", "duplicate key value violates unique constraint \"meetings_pkey\""}})};
    }
    meetings[*id] = "pending";
    created_meetings[*id] = CreatedMeeting{*project, text("title").value_or(""), user->second};
    return {201, {}};
  }

  // A page asks before it sends a request with its own headers.
  static void preflight(const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "authorization, apikey, content-type, x-client-info, x-upsert, prefer");
    res.set_header("Access-Control-Max-Age", "600");
  }

  // `body` stands for the request's own when the route read it itself.
  void handle(const httplib::Request& req, httplib::Response& res, const std::string* body = nullptr) {
    LoggedRequest logged = logged_request(req, body != nullptr ? *body : req.body);

    std::optional<ScriptedAnswer> scripted;
    {
      std::lock_guard lock(mutex);
      log.push_back(logged);
      if (logged.route) {
        auto& queue = scripts[*logged.route];
        if (!queue.empty()) {
          scripted = std::move(queue.front());
          queue.pop_front();
        }
      }
    }

    Answer answer;
    if (scripted) {
      if (scripted->delay.count() > 0) {
        std::unique_lock lock(mutex);
        stop_cv.wait_for(lock, scripted->delay, [&] { return stopping; });
      }
      answer = {scripted->status, std::move(scripted->body)};
    } else {
      std::lock_guard lock(mutex);
      answer = serve(logged);
    }
    res.status = answer.status;
    res.set_header("Access-Control-Allow-Origin", "*");
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    const bool page = logged.route == BackendRoute::AuthAuthorize;
    if (!answer.body.empty()) res.set_content(answer.body, page ? "text/html" : "application/json");
  }

  static LoggedRequest logged_request(const httplib::Request& req, const std::string& body) {
    LoggedRequest logged;
    logged.method = req.method;
    const auto q = req.target.find('?');
    logged.path = req.target.substr(0, q);
    logged.query = q == std::string::npos ? std::string{} : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
    logged.body = body;
    logged.route = route_of(logged.method, logged.path);
    return logged;
  }

  // An upload, read piece by piece as the intake says.
  void take_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::optional<std::size_t> answer_after;
    {
      std::lock_guard lock(mutex);
      answer_after = intake.answer_after;
    }
    std::string body;
    bool answered_early = false;
    const bool whole = reader([&](const char* data, std::size_t size) {
      std::unique_lock lock(mutex);
      // The pace as it is now: a test may speed up an upload under way.
      const auto pause = intake.pause_per_piece;
      if (pause.count() > 0 && stop_cv.wait_for(lock, pause, [&] { return stopping; })) return false;
      body.append(data, size);
      upload_bytes_read += size;
      answered_early = answer_after && body.size() >= *answer_after;
      return !answered_early;
    });
    if (whole && !answered_early) {
      handle(req, res, &body);
      return;
    }
    const LoggedRequest logged = logged_request(req, body);
    {
      std::lock_guard lock(mutex);
      log.push_back(logged);
    }
    res.status = answered_early ? 200 : 400;
    res.set_header("Access-Control-Allow-Origin", "*");
    if (answered_early) {
      const auto name = percent_decode(std::string_view(logged.path).substr(OBJECT_PREFIX.size()), false);
      res.set_content(base::dump_json(Json{{"Key", "meeting-files/" + name.value_or("")}}), "application/json");
    }
  }

  // The backend's own behaviour; called with the mutex held.
  Answer serve(const LoggedRequest& r) {
    if (!r.route) return {404, base::dump_json(error_body("404", "not_found", "Route not found"))};
    const auto query = parse_query(r.query);
    if (!query) return {400, base::dump_json(Json{{"message", "malformed query"}})};
    if (*r.route == BackendRoute::AuthAuthorize) return authorize(*query);
    const auto auth = r.header("Authorization");
    const bool key_ok = r.header("apikey") == publishable_key;
    const std::string bearer = auth && auth->starts_with("Bearer ") ? auth->substr(7) : std::string{};
    const bool token_ok = tokens.contains(bearer) ||
                          (*r.route == BackendRoute::SystemSettings && bearer == publishable_key);
    if (!key_ok) return {401, base::dump_json(Json{{"message", "Invalid API key"}})};
    if (*r.route == BackendRoute::AuthToken) return token(r, *query);
    if (!token_ok) return {401, base::dump_json(error_body("401", "Unauthorized", "Invalid JWT"))};

    switch (*r.route) {
      case BackendRoute::MeetingLookup: {
        const auto id = query_value(*query, "id");
        Json rows = Json::array();
        for (const auto& [mid, status] : meetings) {
          if (!id || *id == "eq." + mid) rows.push_back(Json{{"id", mid}});
        }
        return {200, base::dump_json(rows)};
      }
      case BackendRoute::MeetingUpdate: {
        const auto id = query_value(*query, "id");
        const auto body = Json::parse(r.body, nullptr, false);
        if (!id || !id->starts_with("eq.") || !body.is_object() || !body.contains("sync_status") ||
            !body["sync_status"].is_string()) {
          return {400, base::dump_json(Json{{"message", "bad update"}})};
        }
        const auto it = meetings.find(id->substr(3));
        if (it != meetings.end()) it->second = body["sync_status"].get<std::string>();
        return {204, {}};
      }
      case BackendRoute::ValidateUpload: {
        const auto body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("fileSizeMB") || !body["fileSizeMB"].is_number() ||
            !body.contains("projectId") || !body["projectId"].is_string()) {
          return {400, base::dump_json(Json{{"error", "fileSizeMB and projectId are required"}})};
        }
        return {200, base::dump_json(Json{{"allowed", upload_allowed}})};
      }
      case BackendRoute::ObjectList: {
        const auto body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("prefix") || !body["prefix"].is_string()) {
          return {400, base::dump_json(error_body("400", "Bad Request", "prefix is required"))};
        }
        // An empty prefix lists the bucket's top level.
        const auto folder = body["prefix"].get<std::string>();
        const auto prefix = folder.empty() ? folder : folder + "/";
        const auto search = body.contains("search") && body["search"].is_string()
                                ? body["search"].get<std::string>()
                                : std::string{};
        Json rows = Json::array();
        for (const auto& [path, object] : objects) {
          if (!path.starts_with(prefix)) continue;
          const auto name = path.substr(prefix.size());
          if (name.find('/') != std::string::npos || !name.starts_with(search)) continue;
          rows.push_back(Json{{"name", name},
                              {"id", path},
                              {"metadata", {{"size", object.body.size()}, {"mimetype", object.content_type}}}});
        }
        return {200, base::dump_json(rows)};
      }
      case BackendRoute::ObjectUpload: {
        const auto name = percent_decode(std::string_view(r.path).substr(OBJECT_PREFIX.size()), false);
        if (!name) return {400, base::dump_json(error_body("400", "Bad Request", "malformed path"))};
        if (r.header("x-upsert") != "true" && objects.contains(*name)) {
          return {409, base::dump_json(error_body("409", "Duplicate", "The resource already exists"))};
        }
        objects[*name] = StoredObject{r.header("Content-Type").value_or(""), r.body};
        return {200, base::dump_json(Json{{"Key", "meeting-files/" + *name}})};
      }
      case BackendRoute::SystemSettings: {
        const auto key = query_value(*query, "key");
        Json rows = Json::array();
        for (const auto& [k, v] : settings) {
          if (!key || *key == "eq." + k) rows.push_back(Json{{"value", v}});
        }
        return {200, base::dump_json(rows)};
      }
      case BackendRoute::AuthLogout:
        // This one user's sessions end: no refresh token of theirs is taken again.
        refresh_tokens.clear();
        return {204, {}};
      case BackendRoute::ProjectList: {
        const auto user = token_users.find(bearer);
        Json rows = Json::array();
        for (const auto& p : projects) {
          if (user != token_users.end() && p.owner == user->second) rows.push_back(Json{{"id", p.id}, {"name", p.name}});
        }
        return {200, base::dump_json(rows)};
      }
      case BackendRoute::MeetingCreate:
        return create_meeting(r, bearer);
      case BackendRoute::AuthAuthorize:
      case BackendRoute::AuthToken:
        break;
    }
    return {500, {}};
  }
};

FakeBackend::FakeBackend(std::string publishable_key) : impl_(std::make_unique<Impl>()) {
  impl_->publishable_key = std::move(publishable_key);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", &Impl::preflight);
  // Uploads read their bodies themselves, so an intake can pace or cut them.
  impl_->server.Post(R"(/storage/v1/object/meeting-files/.+)",
                     [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                       impl_->take_upload(req, res, reader);
                     });
  // Idle keep-alive connections end soon, so stopping never waits long.
  impl_->server.set_keep_alive_timeout(1);
  // Answers go out at once: with Nagle's algorithm a small answer written in
  // pieces waits for the client's delayed acknowledgement (about 40 ms).
  impl_->server.set_tcp_nodelay(true);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake backend: cannot bind 127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] {
    // A client that gave up leaves a closed socket: writing to it must fail
    // with EPIPE here rather than end the test process. The server's worker
    // threads inherit this mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    impl->server.listen_after_bind();
    impl->listener_done = true;
  });
  // stop() is a no-op until the accept loop runs, so a backend destroyed
  // right away would never stop: return only once it serves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->server.is_running() && !impl_->listener_done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server.is_running()) {
    while (!impl_->listener_done) {  // a loop that starts late is stopped as soon as it runs
      impl_->server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->thread.join();
    throw std::runtime_error("fake backend: the server did not start");
  }
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeBackend::port() const { return impl_->port; }
const std::string& FakeBackend::publishable_key() const { return impl_->publishable_key; }

void FakeBackend::add_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.insert(std::move(token));
}

void FakeBackend::add_token(std::string token, std::string user_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_users[token] = std::move(user_id);
  impl_->tokens.insert(std::move(token));
}

void FakeBackend::remove_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.erase(token);
}

void FakeBackend::add_project(std::string id, std::string name, std::string owner_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& p : impl_->projects) {
    if (p.id == id) {
      p.name = std::move(name);
      p.owner = std::move(owner_id);
      return;
    }
  }
  impl_->projects.push_back({std::move(id), std::move(name), std::move(owner_id)});
}

std::optional<CreatedMeeting> FakeBackend::created_meeting(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->created_meetings.find(id);
  if (it == impl_->created_meetings.end()) return std::nullopt;
  return it->second;
}

void FakeBackend::add_meeting(std::string id, std::string sync_status) {
  std::lock_guard lock(impl_->mutex);
  impl_->meetings[std::move(id)] = std::move(sync_status);
}

void FakeBackend::remove_meeting(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  impl_->meetings.erase(id);
}

std::optional<std::string> FakeBackend::sync_status(const std::string& meeting_id) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->meetings.find(meeting_id);
  if (it == impl_->meetings.end()) return std::nullopt;
  return it->second;
}

void FakeBackend::put_object(std::string path, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->objects[std::move(path)] = StoredObject{std::move(content_type), std::move(body)};
}

std::optional<StoredObject> FakeBackend::object(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeBackend::object_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->objects.size();
}

void FakeBackend::set_upload_allowed(bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_allowed = allowed;
}

void FakeBackend::set_system_setting(std::string key, base::Json value) {
  std::lock_guard lock(impl_->mutex);
  impl_->settings[std::move(key)] = std::move(value);
}

void FakeBackend::set_auth_user(AuthUser user) {
  std::lock_guard lock(impl_->mutex);
  impl_->user = std::move(user);
}

void FakeBackend::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_lifetime = lifetime;
}

void FakeBackend::tamper_with_sign_in_state(bool tamper) {
  std::lock_guard lock(impl_->mutex);
  impl_->tamper_state = tamper;
}

IssuedSecrets FakeBackend::issued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

std::size_t FakeBackend::live_refresh_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_tokens.size();
}

void FakeBackend::script(BackendRoute route, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[route].push_back(std::move(answer));
}

void FakeBackend::set_upload_intake(UploadIntake intake) {
  std::lock_guard lock(impl_->mutex);
  impl_->intake = intake;
}

std::size_t FakeBackend::upload_bytes_read() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upload_bytes_read;
}

std::vector<LoggedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> FakeBackend::requests(BackendRoute route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace tervanholt::test

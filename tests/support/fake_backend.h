#pragma once
// A loopback stand-in for the hosted backend, speaking the requests the
// program sends: the REST tables "meetings" and "system_settings", the edge
// function "validate-upload", and the listing and upload of the storage
// bucket "meeting-files". It listens on 127.0.0.1 at a free port, serves from
// its own threads, and stops (waking any scripted delay) when destroyed.
//
// Requests are checked like the real service checks them: "apikey" must be
// the publishable key and "Authorization" must be "Bearer " with a valid
// token (the maintenance row also takes the publishable key as bearer),
// otherwise 401. A route with scripted answers answers from its queue first,
// leaving the state alone. Every request, answered or not, is logged.
// All members are safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tervanholt::test {

enum class BackendRoute {
  MeetingLookup,   // GET   /rest/v1/meetings
  MeetingUpdate,   // PATCH /rest/v1/meetings
  ValidateUpload,  // POST  /functions/v1/validate-upload
  ObjectList,      // POST  /storage/v1/object/list/meeting-files
  ObjectUpload,    // POST  /storage/v1/object/meeting-files/{path}
  SystemSettings,  // GET   /rest/v1/system_settings
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  // Time before answering; the client may give up meanwhile.
  std::chrono::milliseconds delay{0};
};

struct LoggedRequest {
  std::optional<BackendRoute> route;  // none: a path the backend does not serve (answered 404)
  std::string method;
  std::string path;   // as sent, percent-encoding kept
  std::string query;  // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;  // the server does not keep their order
  std::string body;

  // First value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct StoredObject {
  std::string content_type;
  std::string body;
};

class FakeBackend {
 public:
  // A key of the publishable form, accepted unless another is given.
  static constexpr std::string_view PUBLISHABLE_KEY = "sb_publishable_TestKey0123456789-abcdefghijklm";

  explicit FakeBackend(std::string publishable_key = std::string(PUBLISHABLE_KEY));
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:{port}", without a trailing slash.
  std::string base_url() const;
  int port() const;
  const std::string& publishable_key() const;

  void add_token(std::string token);
  void remove_token(const std::string& token);

  void add_meeting(std::string id, std::string sync_status = "pending");
  void remove_meeting(const std::string& id);
  // The meeting's "sync_status"; none when there is no such meeting.
  std::optional<std::string> sync_status(const std::string& meeting_id) const;

  // Objects by their decoded path in the bucket ("folder/name.ogg").
  void put_object(std::string path, std::string body, std::string content_type = "audio/ogg");
  std::optional<StoredObject> object(const std::string& path) const;
  std::size_t object_count() const;

  // The answer of "validate-upload": {"allowed": allowed}. Allowed at first.
  void set_upload_allowed(bool allowed);
  // A row of "system_settings"; its "value" is answered as given.
  void set_system_setting(std::string key, base::Json value);

  // Queues an answer for the next request on the route (after earlier ones).
  void script(BackendRoute route, ScriptedAnswer answer);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(BackendRoute route) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervanholt::test

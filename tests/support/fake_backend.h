#pragma once
// A loopback stand-in for the hosted backend, speaking the requests the
// program and its page send: the REST tables "meetings", "projects" and
// "system_settings", the edge function "validate-upload", the listing and
// upload of the storage bucket "meeting-files", and the sign-in service's
// authorisation (code flow with an S256 proof key), token (grant types
// "pkce" and "refresh_token") and sign-out endpoints. It listens on 127.0.0.1
// at a free port, serves from its own threads, and stops (waking any
// scripted delay) when destroyed.
//
// Requests are checked like the real service checks them: "apikey" must be
// the publishable key and "Authorization" must be "Bearer " with a valid
// token (the maintenance row also takes the publishable key as bearer; the
// token endpoint takes no bearer; the authorisation address is a page the
// sign-in window opens), otherwise 401. Answers allow any origin to read
// them, as the service's do for a page. A route with scripted answers answers
// from its queue first, leaving the state alone. Every request, answered or
// not, is logged; an upload whose body did not arrive whole stores nothing.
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
  AuthAuthorize,   // GET   /auth/v1/authorize
  AuthToken,       // POST  /auth/v1/token
  AuthLogout,      // POST  /auth/v1/logout
  ProjectList,     // GET   /rest/v1/projects
  MeetingCreate,   // POST  /rest/v1/meetings
};

// The account the sign-in service signs in.
struct AuthUser {
  std::string id = "3f1c2a9e-5b7d-4c1e-9a2f-0d6b8e4c7a51";
  std::string email = "ada@example.com";
};

// What the sign-in service handed out, for a test to look for.
struct IssuedSecrets {
  std::vector<std::string> codes;
  std::vector<std::string> access_tokens;  // oldest first
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> verifiers;      // as received in the code exchanges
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

// A meeting as a page made it (POST /rest/v1/meetings).
struct CreatedMeeting {
  std::string project_id;
  std::string title;
  std::string user_id;  // the maker's, by the token
};

// How the object upload route takes a file's bytes. By default it reads the
// whole body at once and stores the object.
struct UploadIntake {
  // Answers 200 (with the usual body) once at least this many bytes were
  // read, reads no further and stores nothing, as a faulty proxy in front of
  // the storage would: the connection ends with the rest unread.
  std::optional<std::size_t> answer_after;
  // A pause before each piece of the body is read: a slow link.
  std::chrono::milliseconds pause_per_piece{0};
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
  // A token of `user_id`: the projects are that user's (the sign-in service's
  // tokens are its account's).
  void add_token(std::string token, std::string user_id);
  void remove_token(const std::string& token);

  // A project of the user `owner_id`, listed in the order added to that
  // user's tokens only; adding an id again replaces its name and owner, in
  // its place. A meeting is made only in a project of the token's user
  // (otherwise 403, as row-level security refuses it), under an id not
  // taken (otherwise 409), and is then known to the meeting lookup.
  void add_project(std::string id, std::string name, std::string owner_id);
  std::optional<CreatedMeeting> created_meeting(const std::string& id) const;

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

  // The account that signs in, the life of the access tokens handed out
  // (3600 s at first), and whether the authorisation's redirect carries a
  // state other than the one the page sent (as a forged link would).
  void set_auth_user(AuthUser user);
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  void tamper_with_sign_in_state(bool tamper);
  IssuedSecrets issued() const;
  // Refresh tokens that a token request would still take.
  std::size_t live_refresh_tokens() const;

  // Queues an answer for the next request on the route (after earlier ones).
  void script(BackendRoute route, ScriptedAnswer answer);

  // Its answer_after applies to uploads that begin from now on, its pace
  // also to those under way. A scripted answer for an upload is given after
  // the whole body was read, as before.
  void set_upload_intake(UploadIntake intake);
  // Bytes of upload bodies read so far, over every upload, finished or not.
  std::size_t upload_bytes_read() const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(BackendRoute route) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervanholt::test

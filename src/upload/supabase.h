#pragma once
// SupabaseClient: the upload processor's requests to the hosted backend: the
// meeting lookup and the sync-status update on the REST table "meetings",
// the edge function "validate-upload", and the listing and upload in the
// storage bucket "meeting-files". Each turns the answer into the small result
// the processor needs or an UploadError; a 401 is always AuthExpired and a
// request that gets no answer (connection, TLS, time-out) is Http. Nothing is
// retried here.
//
// Every request sends "Authorization: Bearer {token}" and "apikey" first.
// The client may be shared and used from several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "upload/error.h"
#include "upload/supabase_config.h"
#include "upload/supabase_http.h"

namespace tervanholt::upload {

// One element of a storage listing.
struct ListedObject {
  // The stored size in bytes (its "metadata"."size"), when the listing gives
  // it as a whole number.
  std::optional<std::int64_t> size;

  bool operator==(const ListedObject&) const = default;
};

enum class UploadOutcome {
  Stored,         // 2xx: the bytes were stored
  AlreadyExists,  // 409: an object of that path was there already
};

class SupabaseClient {
 public:
  explicit SupabaseClient(SupabaseConfig config = SupabaseConfig::defaults());

  // Whether the meetings table has a row with this id.
  std::expected<bool, UploadError> meeting_exists(const std::string& token, const std::string& meeting_id) const;

  // Whether the server allows uploading a file of this size to the project;
  // anything but {"allowed": false} allows it.
  std::expected<bool, UploadError> validate_upload(const std::string& token, const std::string& project_id,
                                                   std::int64_t file_size_bytes) const;

  // The object named exactly `name` in the bucket folder, when the listing
  // shows one. Any answer but 401 is a result (an unreadable one means not
  // listed).
  std::expected<std::optional<ListedObject>, UploadError> find_object(const std::string& token,
                                                                      const std::string& folder,
                                                                      const std::string& name) const;

  // Whether the backend holds a file of `size` bytes under the name: the
  // folder's listing shows an object named exactly `name` whose size is the
  // whole number `size`. Nothing else proves it: not a 2xx or 409 to the
  // upload, nor an object listed without a size, with a size of another
  // type or with another size. Fails as find_object does.
  std::expected<bool, UploadError> holds_object(const std::string& token, const std::string& folder,
                                                const std::string& name, std::int64_t size) const;

  // Uploads the file's bytes, streamed, to the object path, never replacing
  // an existing object: a 409 answers AlreadyExists. Only a complete answer
  // to the whole file counts. The transfer has no overall limit; it fails
  // when nothing moves for the config's stall limit. A path with an empty,
  // "." or ".." segment is Rejected before anything is sent; a file that
  // cannot be opened is FileNotFound; one that cannot be read during the
  // transfer is Io.
  std::expected<UploadOutcome, UploadError> upload_object(const std::string& token, const std::string& object_path,
                                                          const std::string& mime_type,
                                                          const std::filesystem::path& file) const;

  // Sets the meeting's "sync_status" ("synced" or "failed"). Only a 401 or
  // no complete answer fails; any other status is logged as a warning and
  // counts as done.
  std::expected<void, UploadError> update_sync_status(const std::string& token, const std::string& meeting_id,
                                                      const std::string& status) const;

  const SupabaseConfig& config() const { return config_; }

 private:
  // A request to base URL + path with the two leading headers; AuthExpired
  // for a token that cannot be a header value (the server would refuse it).
  std::expected<HttpRequest, UploadError> request(const char* method, std::string path_and_query,
                                                  const std::string& token) const;
  std::expected<HttpAnswer, UploadError> send(const HttpRequest& request) const;

  SupabaseConfig config_;
  HttpClient http_;
};

}  // namespace tervanholt::upload

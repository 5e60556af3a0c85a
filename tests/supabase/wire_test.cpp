// What goes over the wire, read from the loopback backend's request log, and
// how the backend's own state answers (tokens, meetings, objects).
#include <string>

#include "base/json.h"
#include "client_fixture.h"
#include "upload/status.h"

namespace tervanholt::upload {
namespace {

using test::BackendRoute;
using test::LoggedRequest;

void expect_auth_headers(const LoggedRequest& r, const std::string& key) {
  EXPECT_EQ(r.header_count("Authorization"), 1u);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(r.header_count("apikey"), 1u);
  EXPECT_EQ(r.header("apikey"), key);
  EXPECT_EQ(r.header_count("Expect"), 0u);
}

TEST_F(SupabaseTest, MeetingLookupQueriesByIdAndReadsTheRows) {
  backend_.add_meeting("m-1");
  EXPECT_EQ(client_.meeting_exists(TOKEN, "m-1"), true);
  EXPECT_EQ(client_.meeting_exists(TOKEN, "m-2"), false);
  // A meeting id is only ever a query value: it cannot add parameters.
  EXPECT_EQ(client_.meeting_exists(TOKEN, "m 1&select=*#"), false);

  const auto log = backend_.requests(BackendRoute::MeetingLookup);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/rest/v1/meetings");
  EXPECT_EQ(log[0].query, "id=eq.m-1&select=id");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[2].query, "id=eq.m+1%26select%3D*%23&select=id");
  for (const auto& r : log) expect_auth_headers(r, backend_.publishable_key());
}

TEST_F(SupabaseTest, ValidationSendsTheSizeInMegabytesWithItsFraction) {
  EXPECT_EQ(client_.validate_upload(TOKEN, "p-1", 3'145'728), true);
  backend_.set_upload_allowed(false);
  EXPECT_EQ(client_.validate_upload(TOKEN, "p-\"2\"", 1), false);

  const auto log = backend_.requests(BackendRoute::ValidateUpload);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/functions/v1/validate-upload");
  EXPECT_EQ(log[0].body, R"({"fileSizeMB":3.0,"projectId":"p-1"})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  const auto second = base::Json::parse(log[1].body);
  EXPECT_EQ(second["fileSizeMB"].get<double>(), 1.0 / 1048576.0);
  EXPECT_EQ(second["projectId"], "p-\"2\"");
  for (const auto& r : log) expect_auth_headers(r, backend_.publishable_key());
}

TEST_F(SupabaseTest, ListingFindsOnlyTheExactNameInTheFolder) {
  backend_.put_object("f/a.ogg", "x");
  backend_.put_object("f/a.ogg.bak", "x");
  backend_.put_object("g/b.ogg", "x");
  EXPECT_EQ(client_.find_object(TOKEN, "f", "a.ogg").value(), std::optional<ListedObject>(ListedObject{1}));
  // Listed by prefix, but not the name.
  EXPECT_EQ(client_.find_object(TOKEN, "f", "a.og").value(), std::optional<ListedObject>{});
  EXPECT_EQ(client_.find_object(TOKEN, "f", "b.ogg").value(), std::optional<ListedObject>{});

  const auto log = backend_.requests(BackendRoute::ObjectList);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/storage/v1/object/list/meeting-files");
  EXPECT_EQ(log[0].body, R"({"prefix":"f","search":"a.ogg"})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  expect_auth_headers(log[0], backend_.publishable_key());
}

TEST_F(SupabaseTest, UploadSendsTheFileUnderAnEncodedPathAndNeverReplaces) {
  const std::string name = "folder/a b?c#d%41\xC3\xA9+;.ogg";
  const auto file = write_file("rec.ogg", std::string("OggS\0\x01\xFFpayload", 14));
  ASSERT_TRUE(client_.upload_object(TOKEN, name, "audio/ogg", file).has_value());

  const auto log = backend_.requests(BackendRoute::ObjectUpload);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/storage/v1/object/meeting-files/folder/a%20b%3Fc%23d%2541%C3%A9%2B%3B.ogg");
  EXPECT_EQ(log[0].query, "");
  EXPECT_EQ(log[0].header("Content-Type"), "audio/ogg");
  EXPECT_EQ(log[0].header("x-upsert"), "false");
  EXPECT_EQ(log[0].header("Content-Length"), "14");
  expect_auth_headers(log[0], backend_.publishable_key());
  ASSERT_TRUE(backend_.object(name).has_value());
  EXPECT_EQ(backend_.object(name)->body, std::string("OggS\0\x01\xFFpayload", 14));

  // The object exists now: the backend answers 409, and the stored bytes
  // stay the first upload's.
  const auto other = write_file("other.ogg", "different");
  EXPECT_EQ(client_.upload_object(TOKEN, name, "audio/ogg", other), UploadOutcome::AlreadyExists);
  EXPECT_EQ(backend_.object(name)->body, std::string("OggS\0\x01\xFFpayload", 14));
  EXPECT_EQ(backend_.requests(BackendRoute::ObjectUpload).size(), 2u);
}

TEST_F(SupabaseTest, EmptyFileUploadsAsAnEmptyObject) {
  ASSERT_TRUE(client_.upload_object(TOKEN, "f/empty.ogg", "audio/ogg", write_file("e.ogg", "")).has_value());
  EXPECT_EQ(backend_.object("f/empty.ogg")->body, "");
  EXPECT_EQ(backend_.requests(BackendRoute::ObjectUpload)[0].header("Content-Length"), "0");
}

// Dot segments would be squashed by the server (or a proxy) into another
// endpoint that then receives the token; empty segments change the object.
// Such a path fails for good before anything is sent.
TEST_F(SupabaseTest, HostileObjectPathsAreRejectedWithoutARequest) {
  const auto file = write_file("rec.ogg", "bytes");
  for (const std::string path : {"../../../rest/v1/meetings", "f/../../x.ogg", "f/./x.ogg", "..", ".", "f//x.ogg",
                                 "/f/x.ogg", "f/x.ogg/", ""}) {
    const auto r = client_.upload_object(TOKEN, path, "audio/ogg", file);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, UploadError::Kind::Rejected) << path;
    EXPECT_EQ(r.error().category(), ErrorCategory::Permanent) << path;
  }
  EXPECT_TRUE(client_.upload_object(TOKEN, "f/..x.ogg", "audio/ogg", file).has_value());
  EXPECT_TRUE(client_.upload_object(TOKEN, "f/.../x.ogg", "audio/ogg", file).has_value());
  ASSERT_EQ(backend_.requests().size(), 2u);
  EXPECT_EQ(backend_.requests()[1].path, "/storage/v1/object/meeting-files/f/.../x.ogg");
}

TEST_F(SupabaseTest, SyncStatusUpdatePatchesTheMeeting) {
  backend_.add_meeting("m-1", "pending");
  ASSERT_TRUE(client_.update_sync_status(TOKEN, "m-1", "synced").has_value());
  EXPECT_EQ(backend_.sync_status("m-1"), "synced");

  const auto log = backend_.requests(BackendRoute::MeetingUpdate);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].path, "/rest/v1/meetings");
  EXPECT_EQ(log[0].query, "id=eq.m-1");
  EXPECT_EQ(log[0].body, R"({"sync_status":"synced"})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("Prefer"), "return=minimal");
  expect_auth_headers(log[0], backend_.publishable_key());
}

// The backend refuses an unknown token or a wrong key with 401; a token that
// cannot be a header value is refused the same way without being sent.
TEST_F(SupabaseTest, RefusedCredentialsAreAuthExpiredOnEveryRequest) {
  backend_.add_meeting("m-1");
  const auto file = write_file("rec.ogg", "bytes");
  auto all_auth_expired = [&](const SupabaseClient& client, const std::string& token) {
    auto text = [](const auto& r) { return r ? std::string("succeeded") : r.error().message(); };
    EXPECT_EQ(text(client.meeting_exists(token, "m-1")), "Auth expired");
    EXPECT_EQ(text(client.validate_upload(token, "p", 1)), "Auth expired");
    EXPECT_EQ(text(client.find_object(token, "f", "a.ogg")), "Auth expired");
    EXPECT_EQ(text(client.upload_object(token, "f/a.ogg", "audio/ogg", file)), "Auth expired");
    EXPECT_EQ(text(client.update_sync_status(token, "m-1", "synced")), "Auth expired");
  };
  all_auth_expired(client_, "stale-token");
  EXPECT_EQ(backend_.requests().size(), 5u);

  auto wrong_key = loopback_config(backend_);
  wrong_key.publishable_key = "sb_publishable_WrongKey0123456789-abcdefghijk";
  all_auth_expired(SupabaseClient(wrong_key), TOKEN);
  EXPECT_EQ(backend_.requests().size(), 10u);

  backend_.add_token("tok-1\r\nX-Injected: 1");
  all_auth_expired(client_, "tok-1\r\nX-Injected: 1");
  EXPECT_EQ(backend_.requests().size(), 10u);
  EXPECT_EQ(backend_.object_count(), 0u);
  EXPECT_EQ(backend_.sync_status("m-1"), "pending");
}

}  // namespace
}  // namespace tervanholt::upload

/*
 * Pins down the message and the retry category of upload errors, and the words that stand for
 * statuses and categories. The category follows from the kind of error and, for HTTP errors, from
 * the status code. Words that aren't recognised fall back to a default instead of failing.
 */
#include "upload/error.h"

#include <gtest/gtest.h>

namespace tervanholt::upload {
namespace {

// An HTTP error without a status, such as a timeout, is Retriable, as are 429 and 500. 401 gives
// AuthExpired, and 400, 403, 404, 413 and 422 are Permanent. The status doesn't appear in the
// message, and text never decides the category: the last case mentions 500 but is Retriable
// because it was built by other, which also adds no prefix.
TEST(UploadError, TextAndCategoryOfEveryCase) {
  struct Case {
    UploadError error;
    const char* text;
    ErrorCategory category;
  };
  const Case cases[] = {
      {UploadError::database("disk I/O error"), "Database error: disk I/O error", ErrorCategory::Permanent},
      {UploadError::file_not_found("/x.ogg: No such file or directory (os error 2)"),
       "File not found: /x.ogg: No such file or directory (os error 2)", ErrorCategory::Permanent},
      {UploadError::io("Permission denied (os error 13)"), "IO error: Permission denied (os error 13)",
       ErrorCategory::Permanent},
      {UploadError::http("timed out"), "HTTP error: timed out", ErrorCategory::Retriable},
      {UploadError::http("bad", 400), "HTTP error: bad", ErrorCategory::Permanent},
      {UploadError::http("bad", 403), "HTTP error: bad", ErrorCategory::Permanent},
      {UploadError::http("bad", 404), "HTTP error: bad", ErrorCategory::Permanent},
      {UploadError::http("bad", 413), "HTTP error: bad", ErrorCategory::Permanent},
      {UploadError::http("bad", 422), "HTTP error: bad", ErrorCategory::Permanent},
      {UploadError::http("bad", 401), "HTTP error: bad", ErrorCategory::AuthExpired},
      {UploadError::http("bad", 500), "HTTP error: bad", ErrorCategory::Retriable},
      {UploadError::http("bad", 429), "HTTP error: bad", ErrorCategory::Retriable},
      {UploadError::rejected("too big"), "Upload rejected: too big", ErrorCategory::Permanent},
      {UploadError::auth_expired(), "Auth expired", ErrorCategory::AuthExpired},
      {UploadError::already_synced("m-1"), "Duplicate: Upload for meeting m-1 already synced",
       ErrorCategory::Permanent},
      {UploadError::other("Storage upload failed: 500 Internal Server Error - oops"),
       "Storage upload failed: 500 Internal Server Error - oops", ErrorCategory::Retriable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.category(), c.category);
  }
}

TEST(UploadStatusWords, RoundTripAndLenientReading) {
  // The values are listed by hand, so a new enumerator must be added here to be covered. A word
  // the reader doesn't know would come back as Pending, which exposes a gap for the other
  // statuses.
  for (auto s : {UploadStatus::Pending, UploadStatus::Uploading, UploadStatus::Synced, UploadStatus::Failed,
                 UploadStatus::Cancelled}) {
    EXPECT_EQ(status_from_word(status_word(s)), s);
  }
  for (auto c : {ErrorCategory::Retriable, ErrorCategory::Permanent, ErrorCategory::AuthExpired}) {
    EXPECT_EQ(category_from_word(category_word(c)), c);
  }
  EXPECT_EQ(status_from_word("paused"), UploadStatus::Pending);
  // Matching is case-sensitive, so the capital letter makes this an unknown word.
  EXPECT_EQ(status_from_word("Synced"), UploadStatus::Pending);
  EXPECT_EQ(category_from_word("fatal"), ErrorCategory::Retriable);
}

}  // namespace
}  // namespace tervanholt::upload

/*
 * Checks that breadcrumbs reach a reporter only while it is installed, by sending some before,
 * during and after.
 */
#include "transcribe/breadcrumb.h"

#include <gtest/gtest.h>

#include "base/error_reporter.h"

namespace tervanholt::transcribe {
namespace {

TEST(Breadcrumb, GoesToTheInstalledClientAsAPrivateModeWarning) {
  breadcrumb("private transcription failed", "busy");  // no client yet: dropped without harm
  auto reporter = std::make_shared<base::RecordingErrorReporter>();
  base::set_error_reporter(reporter);
  breadcrumb("private transcription failed", "cancelled");
  breadcrumb("model download failed", "hash_mismatch");
  // The test keeps its own pointer, so the crumbs can still be read after the reporter is taken
  // out.
  base::set_error_reporter(nullptr);
  breadcrumb("private transcription failed", "io");

  auto crumbs = reporter->breadcrumbs();
  // The first call and the last fell outside the installed time.
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].category, "private-mode");
  EXPECT_EQ(crumbs[0].message, "private transcription failed: cancelled");
  EXPECT_EQ(crumbs[0].level, base::ReportLevel::Warning);
  EXPECT_EQ(crumbs[1].message, "model download failed: hash_mismatch");
  EXPECT_TRUE(reporter->messages().empty());
}

}  // namespace
}  // namespace tervanholt::transcribe

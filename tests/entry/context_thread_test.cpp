// The context the program is built around comes from its own thread.
#include <gtest/gtest.h>

#include "app/context_thread.h"

using namespace tervanholt;

TEST(ContextThread, AnswersTheBuiltContext) {
  auto context = app::build_context_on_thread();
  // Fatal checks come first because the lines below dereference both the result and the pointer
  // inside it.
  ASSERT_TRUE(context) << context.error().message();
  ASSERT_NE(*context, nullptr);
  const auto& c = **context;
  EXPECT_EQ(c.identity.identifier, "com.dunmere.tervanholt");
  EXPECT_EQ(c.identity.version.text(), "1.1.3");
  EXPECT_EQ(c.deep_link_scheme, "tervanholt");
  EXPECT_FALSE(c.main_window.title.empty());
  EXPECT_GT(c.main_window.size.width, 0);
  EXPECT_GT(c.assets.size(), 0u);
  // A second build stands on its own.
  auto again = app::build_context_on_thread();
  ASSERT_TRUE(again);
  // Both contexts are still alive here, so different addresses prove two objects and not one
  // address used again.
  EXPECT_NE(again->get(), context->get());
}

TEST(ContextThread, EachFailureHasItsMessage) {
  // The detail "EAGAIN" is dropped from this message, while a Build error appends its detail after
  // the colon.
  EXPECT_EQ((app::ContextThreadError{app::ContextThreadError::Kind::ThreadStart, "EAGAIN"}).message(),
            "unable to create thread with 8MiB stack");
  EXPECT_EQ((app::ContextThreadError{app::ContextThreadError::Kind::Build, "no index.html"}).message(),
            "building the application context failed: no index.html");
  // 8 * 1024 * 1024 = 8'388'608, the 8MiB that the thread message quotes.
  EXPECT_EQ(app::CONTEXT_THREAD_STACK, 8'388'608u);
}

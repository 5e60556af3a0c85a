#pragma once
// What a test needs from the machine. In CI (CI=true) the test packages are
// installed, so something missing fails the test; elsewhere it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tervanholt::test_support {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace tervanholt::test_support

// Fails (in CI) or skips the calling test unless `available`. `what` names
// what is missing; `hint` says how to get it.
#define REQUIRE_AVAILABLE(available, what, hint)                                             \
  do {                                                                                       \
    if (!(available)) {                                                                      \
      if (::tervanholt::test_support::in_ci()) FAIL() << "needs " << what << ": " << hint;   \
      GTEST_SKIP() << "needs " << what << " (" << hint << ")";                               \
    }                                                                                        \
  } while (0)

#pragma once
// The program's answers on its JSON-lines stream, read past the events its
// subsystems emit on the same stream at any moment (the upload queue's
// statistics at start, for one).
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/process.h"

namespace tervanholt::test_support {

// The next line that is not an event, or nullopt when none comes in time.
inline std::optional<std::string> read_answer_line(ChildProcess& child,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    const auto j = base::Json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("event")) continue;
    return line;
  }
}

}  // namespace tervanholt::test_support

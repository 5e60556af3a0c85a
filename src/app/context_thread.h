#pragma once
// Builds the embedded application context on a thread of its own with a
// large stack, as the context's parsing may nest deeply.
#include <cstddef>
#include <expected>
#include <memory>

#include "app/context.h"

namespace tervanholt::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct ContextThreadError {
  enum class Kind { ThreadStart, Build } kind;
  std::string detail;
  std::string message() const;
};

// Starts the thread, waits for it and hands back what it built.
std::expected<std::shared_ptr<const AppContext>, ContextThreadError> build_context_on_thread();

}  // namespace tervanholt::app

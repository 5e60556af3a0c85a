/*
 * Runs build_app_context on a pthread with an enlarged stack and waits for it, so the caller sees
 * an ordinary blocking call. The result passes through a Work object on the caller's stack, then
 * moves into a shared, read-only context.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/assets.h"

namespace tervanholt::app {

std::string ContextThreadError::message() const {
  if (kind == Kind::ThreadStart) return "unable to create thread with 8MiB stack";
  return fmt::format("building the application context failed: {}", detail);
}

namespace {

struct Work {
  // Empty means the build threw; otherwise it holds the context or the error that was returned.
  std::optional<std::expected<AppContext, ContextError>> built;
};

void* build(void* arg) {
  auto* work = static_cast<Work*>(arg);
  // An exception leaving a thread's start function would end the whole process, so it is reduced
  // to an empty result.
  try {
    work->built.emplace(build_app_context(embedded_assets()));
  } catch (...) {
    work->built.reset();
  }
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<const AppContext>, ContextThreadError> build_context_on_thread() {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::ThreadStart, std::strerror(rc)});
  }
  Work work;
  pthread_t thread;
  // The pthread calls return their error code instead of setting errno, so rc goes to strerror
  // directly.
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  if (rc == 0) rc = pthread_create(&thread, &attr, &build, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ContextThreadError{ContextThreadError::Kind::ThreadStart, std::strerror(rc)});
  // The join must come before any look at work: it guarantees that the thread has finished writing
  // and no longer uses this stack frame.
  pthread_join(thread, nullptr);
  if (!work.built) return std::unexpected(ContextThreadError{ContextThreadError::Kind::Build, "it ended abnormally"});
  if (!*work.built) return std::unexpected(ContextThreadError{ContextThreadError::Kind::Build, work.built->error().message()});
  return std::make_shared<const AppContext>(std::move(**work.built));
}

}  // namespace tervanholt::app

/*
 * Passes one answer to a sink and turns a lost answer into an error. A set sink_ means an answer
 * is still owed; assignment and destruction both settle that debt before the sink goes.
 */
#include "shell/resolver.h"

#include "base/log.h"

namespace tervanholt::shell {

namespace {
constexpr const char* kDropped = "invocation was dropped without an answer";
}

Resolver::Resolver(Sink sink, Misuse on_misuse) : sink_(std::move(sink)), on_misuse_(std::move(on_misuse)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      misuse(kDropped);
      answer(Answer::err(kDropped));
    }
    sink_ = std::move(other.sink_);
    on_misuse_ = std::move(other.on_misuse_);
    // A moved-from std::function has unspecified content; clearing it keeps the other resolver
    // from answering too.
    other.sink_ = nullptr;
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) {
    misuse(kDropped);
    answer(Answer::err(kDropped));
  }
}

void Resolver::misuse(const std::string& what) {
  if (on_misuse_) on_misuse_(what);
  else base::logger("tervanholt::shell").error("{}", what);
}

void Resolver::answer(Answer a) {
  if (!sink_) {
    misuse("a second answer to one invocation was dropped");
    return;
  }
  // Emptied before the call, so a sink that leads back here finds the resolver already answered.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(a));
}

}  // namespace tervanholt::shell

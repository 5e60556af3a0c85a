#include "shell/resolver.h"

#include "base/log.h"

namespace tervanholt::shell {

Resolver::Resolver(Sink sink) : sink_(std::move(sink)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(Answer::err("invocation was dropped without an answer"));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) answer(Answer::err("invocation was dropped without an answer"));
}

void Resolver::answer(Answer a) {
  if (!sink_) {
    base::logger("tervanholt::shell").error("a second answer to one invocation was dropped");
    return;
  }
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(a));
}

}  // namespace tervanholt::shell

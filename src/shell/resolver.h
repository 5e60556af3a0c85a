#pragma once
#include <functional>
#include <memory>
#include <string>

#include "shell/answer.h"

namespace tervanholt::shell {

// Carries exactly one answer back to the caller. Move-only. A second answer
// is dropped; a resolver destroyed without answering answers with an error, so
// no caller waits forever. Both are misuse: reported to on_misuse (logged when
// none is given).
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;
  using Misuse = std::function<void(const std::string& what)>;

  Resolver() = default;
  explicit Resolver(Sink sink, Misuse on_misuse = {});
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(Json value) { answer(Answer::ok(std::move(value))); }
  void resolve_bytes(Bytes bytes) { answer(Answer::raw(std::move(bytes))); }
  void reject(Json error) { answer(Answer::err(std::move(error))); }
  void answer(Answer a);
  bool answered() const { return !sink_; }

 private:
  void misuse(const std::string& what);
  Sink sink_;
  Misuse on_misuse_;
};

}  // namespace tervanholt::shell

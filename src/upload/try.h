#pragma once
// Early return for std::expected results inside functions that return a
// std::expected with the same error type.

// Propagates a failure of an expression yielding std::expected.
#define TH_TRY(expr)                                                                   \
  do {                                                                                 \
    if (auto th_r_ = (expr); !th_r_) return std::unexpected(std::move(th_r_.error())); \
  } while (0)

// Declares var as the value of an expression yielding std::expected, or
// propagates its failure.
#define TH_TRY_ASSIGN(var, expr)                                                  \
  auto var##_result = (expr);                                                     \
  if (!var##_result) return std::unexpected(std::move(var##_result.error()));     \
  auto var = std::move(*var##_result)

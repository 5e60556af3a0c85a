#pragma once
// Reading one command argument by key from an invocation. Each reader answers
// the value, or nothing after it has rejected the invocation with the shell's
// argument or state error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handlers.h"
#include "shell/invocation.h"

namespace tervanholt::app {

template <class T>
struct ArgReader;

#define TERVANHOLT_ARG_READER(T) \
  template <>                    \
  struct ArgReader<T> {          \
    static std::optional<T> read(shell::Invocation& inv, std::string_view key); \
  }

TERVANHOLT_ARG_READER(std::string);
TERVANHOLT_ARG_READER(commands::OptText);
TERVANHOLT_ARG_READER(std::uint32_t);
TERVANHOLT_ARG_READER(commands::Sources);
TERVANHOLT_ARG_READER(commands::EnqueueRequest);
TERVANHOLT_ARG_READER(commands::ByteList);
TERVANHOLT_ARG_READER(commands::LocalRetention);
TERVANHOLT_ARG_READER(commands::Channel);
TERVANHOLT_ARG_READER(commands::App);
TERVANHOLT_ARG_READER(commands::Queue);

#undef TERVANHOLT_ARG_READER

}  // namespace tervanholt::app

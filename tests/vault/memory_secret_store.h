#pragma once
// A credential store in memory, scriptable: it counts its calls, can fail
// either operation, and can drop or change what it is given.
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace tervanholt::test {

class MemorySecretStore final : public platform::SecretStore {
 public:
  std::optional<std::string> item;
  std::optional<std::string> get_error;
  std::optional<std::string> set_error;
  bool drop_writes = false;
  std::optional<std::string> replace_writes_with;
  int gets = 0;
  int sets = 0;

  std::expected<std::optional<std::string>, std::string> get() override {
    ++gets;
    if (get_error) return std::unexpected(*get_error);
    return item;
  }
  std::expected<void, std::string> set(std::string_view text) override {
    ++sets;
    if (set_error) return std::unexpected(*set_error);
    if (replace_writes_with) item = *replace_writes_with;
    else if (!drop_writes) item = std::string(text);
    return {};
  }
};

}  // namespace tervanholt::test

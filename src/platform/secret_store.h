#pragma once
// A credential store that holds one text for the program, and its Linux
// form: a password item of the desktop's Secret Service (libsecret).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text; nothing only when no item exists; an error text for
  // every other failure (no service, a locked keyring, a refused unlock).
  virtual std::expected<std::optional<std::string>, std::string> get() = 0;
  // Stores the text, replacing an earlier one, or says why it could not.
  virtual std::expected<void, std::string> set(std::string_view text) = 0;
};

// One generic password of the Secret Service on the session bus, identified
// by `service` and `account`, kept in the default collection. There is no
// other place it falls back to: without a running Secret Service every call
// fails. The secret travels over the bus inside an encrypted session. Calls
// block the calling thread, and while a keyring is locked the service may
// ask the user to unlock it.
class KeyringStore final : public SecretStore {
 public:
  KeyringStore(std::string service, std::string account);

  std::expected<std::optional<std::string>, std::string> get() override;
  std::expected<void, std::string> set(std::string_view text) override;

 private:
  std::string service_;
  std::string account_;
};

}  // namespace tervanholt::platform

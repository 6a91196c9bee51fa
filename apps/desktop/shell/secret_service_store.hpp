#pragma once
// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. One item per key, found by the service and the key; nothing is
// cached, so a value changed outside the program is seen at the next read.

#include <string>

#include "base/secret_store.hpp"

namespace plexa::shell {

class SecretServiceStore final : public base::SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}
  base::Result<std::optional<std::string>> read(std::string_view key) override;
  base::Status set(std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view key) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace plexa::shell

#pragma once
// Secrets (connection keys, search keys, plugin environment values, the cloud
// session token) live outside the database, behind this interface. The
// desktop program implements it over the platform's secret store; tests use
// MemorySecretStore. Implementations may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plexa::base {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, none when there is none; an error when the store could
  // not be asked, so that a caller about to rewrite a secret can tell a
  // missing value from a keyring that failed.
  virtual Result<std::optional<std::string>> read(std::string_view key) = 0;
  // The stored value; none when there is none and on every failure.
  std::optional<std::string> get(std::string_view key) {
    auto value = read(key);
    if (!value.ok()) return std::nullopt;
    return std::move(value).take_value();
  }
  // Creates or replaces the secret.
  virtual Status set(std::string_view key, std::string_view value) = 0;
  // Removes the secret; a missing one counts as success.
  virtual Status remove(std::string_view key) = 0;
};

// The limits every secret store applies before asking the platform, so that a
// secret accepted here is accepted everywhere.
inline constexpr std::size_t kSecretKeyMaxBytes = 513;
inline constexpr std::size_t kSecretValueMaxUtf16Bytes = 2560;

// "Attribute '<name>' is longer than platform limit of <n> chars"
Error secret_limit_error(std::string_view attribute, std::size_t limit);
Status check_secret_key(std::string_view key);
Status check_secret_value(std::string_view value);
// Twice the number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_byte_length(std::string_view utf8);

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override;
  Status set(std::string_view key, std::string_view value) override;
  Status remove(std::string_view key) override;
  std::size_t size() const;

  // Makes every later set/remove fail with this error (tests of failure paths).
  void fail_writes_with(std::optional<std::string> message);
  // Makes every later read fail with this error.
  void fail_reads_with(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> read_failure_;
};

}  // namespace plexa::base

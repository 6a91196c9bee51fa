/*
 * Checks secret keys and values against fixed size limits and keeps the secrets in an in-memory
 * map. Reads, sets and removes check sizes first, then take the mutex, then return an injected
 * failure if one is set, and only then touch the map. The one mutex guards the map and both
 * failure messages.
 */
#include "base/secret_store.hpp"

namespace plexa::base {

Error secret_limit_error(std::string_view attribute, std::size_t limit) {
  return Error("Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
               std::to_string(limit) + " chars");
}

std::size_t utf16_byte_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes add nothing, so a character counts once, at its lead byte: C3 A9 gives
    // one unit, 2 bytes.
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;  // characters beyond the BMP take a surrogate pair
  }
  return units * 2;
}

Status check_secret_key(std::string_view key) {
  if (key.size() > kSecretKeyMaxBytes) return secret_limit_error("user", kSecretKeyMaxBytes);
  return ok();
}

Status check_secret_value(std::string_view value) {
  // Exactly 2560 bytes, or 1280 code units, still passes.
  if (utf16_byte_length(value) > kSecretValueMaxUtf16Bytes)
    return secret_limit_error("password encoded as UTF-16", kSecretValueMaxUtf16Bytes);
  return ok();
}

Result<std::optional<std::string>> MemorySecretStore::read(std::string_view key) {
  PLEXA_TRY(check_secret_key(key));
  std::lock_guard lock(mu_);
  // Tested before the lookup, so even a missing key gives the error instead of none.
  if (read_failure_) return Error(*read_failure_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::set(std::string_view key, std::string_view value) {
  PLEXA_TRY(check_secret_key(key));
  PLEXA_TRY(check_secret_value(value));
  std::lock_guard lock(mu_);
  if (write_failure_) return Error(*write_failure_);
  values_.insert_or_assign(std::string(key), std::string(value));
  return ok();
}

Status MemorySecretStore::remove(std::string_view key) {
  PLEXA_TRY(check_secret_key(key));
  std::lock_guard lock(mu_);
  if (write_failure_) return Error(*write_failure_);
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  return ok();
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

// Passing none ends the failure; stored values stay as they were.
void MemorySecretStore::fail_writes_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  write_failure_ = std::move(message);
}

void MemorySecretStore::fail_reads_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  read_failure_ = std::move(message);
}

}  // namespace plexa::base

#include "shell/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace plexa::shell {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.plexa.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A store that cannot be reached at all (no session bus, no Secret Service)
// reads as "Couldn't access platform secure storage"; every other failure as
// a storage failure. The platform's message is also the error's cause.
base::Error storage_error(GError* err) {
  std::string name = err && err->message ? err->message : "unknown error";
  bool unreachable = err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
  if (err && err->domain == G_DBUS_ERROR &&
      (err->code == G_DBUS_ERROR_UNKNOWN_METHOD || err->code == G_DBUS_ERROR_INVALID_ARGS))
    unreachable = false;
  base::Error e(name);
  return std::move(e).context((unreachable ? "Couldn't access platform secure storage: "
                                           : "Platform secure storage failure: ") +
                              name);
}

std::string target_of(std::string_view key, const std::string& service) {
  return std::string(key) + "." + service;
}

}  // namespace

base::Result<std::optional<std::string>> SecretServiceStore::read(std::string_view key) {
  PLEXA_TRY(base::check_secret_key(key));
  std::string target = target_of(key, service_);
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "target",
                                             target.c_str(), nullptr);
  if (err) {
    base::Error e = storage_error(err);
    g_error_free(err);
    if (value) secret_password_free(value);
    return e;
  }
  if (!value) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);  // overwrites the buffer before freeing it
  // A value that is not UTF-8 was not written by us and reads as none.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

base::Status SecretServiceStore::set(std::string_view key, std::string_view value) {
  PLEXA_TRY(base::check_secret_key(key));
  PLEXA_TRY(base::check_secret_value(value));
  std::string k(key), v(value), target = target_of(key, service_);
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), v.c_str(), nullptr,
                                           &err, "service", service_.c_str(), "target", target.c_str(), "user",
                                           k.c_str(), nullptr);
  // The copy of the value is cleared before it is released.
  std::memset(v.data(), 0, v.size());
  if (!ok || err) {
    base::Error e = storage_error(err);
    if (err) g_error_free(err);
    return e;
  }
  return base::ok();
}

base::Status SecretServiceStore::remove(std::string_view key) {
  PLEXA_TRY(base::check_secret_key(key));
  std::string target = target_of(key, service_);
  GError* err = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "target", target.c_str(),
                             nullptr);
  if (err) {
    base::Error e = storage_error(err);
    g_error_free(err);
    return e;
  }
  return base::ok();
}

}  // namespace plexa::shell

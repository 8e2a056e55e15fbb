// The credential store on Linux: one Secret Service item found by its attributes service and
// user, read and written through libsecret's synchronous calls.
#ifndef _WIN32

#include <libsecret/secret.h>

#include <string>

#include "store/credential_store.h"

namespace zelk::store {
namespace {

// The schema name is not matched, so an entry that was put back by hand (secret-tool stores
// items without a schema) is found by its attributes alone.
const SecretSchema kSchema = {
    "com.zelkora.zelk",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr char kLabel[] = "Zelkora database key";

KeychainError take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return KeychainError::keyring(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string_view service, std::string_view user)
      : service_(service), user_(user) {}

  std::expected<std::optional<SecretText>, KeychainError> read_password() override {
    GError* error = nullptr;
    // The binary lookup gives the stored bytes whole. The text lookup's C string would end at
    // an embedded NUL byte, and a stored text that is valid only up to one would pass the
    // strict check that the whole text must pass.
    SecretValue* value = secret_password_lookup_binary_sync(
        &kSchema, nullptr, &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(take_error(error, "Secret Service lookup failed"));
    }
    if (value == nullptr) return std::optional<SecretText>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretText text(std::string_view(bytes, length));
    secret_value_unref(value);
    return std::optional<SecretText>(std::move(text));
  }

  std::expected<void, KeychainError> write_password(const SecretText& password) override {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, kLabel, password.c_str(), nullptr, &error, "service",
        service_.c_str(), "user", user_.c_str(), nullptr);
    if (!ok || error != nullptr) {
      return std::unexpected(take_error(error, "Secret Service refused to store the item"));
    }
    return {};
  }

 private:
  std::string service_;
  std::string user_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialStore>, KeychainError> open_credential_store(
    std::string_view service, std::string_view user) {
  // Attribute values travel as C strings: an embedded NUL would silently name another entry.
  if (service.empty() || user.empty() || service.find('\0') != std::string_view::npos ||
      user.find('\0') != std::string_view::npos) {
    return std::unexpected(KeychainError::keyring("invalid credential service or user name"));
  }
  return std::make_unique<SecretServiceStore>(service, user);
}

}  // namespace zelk::store

#endif  // _WIN32

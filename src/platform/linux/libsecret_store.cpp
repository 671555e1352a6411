// The secret store on the freedesktop Secret Service (libsecret). Whether a Secret Service answers is decided
// once, at the first use: when none does, the process keeps its secrets in memory from then on.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/secret_store.hpp"

namespace tallowen::platform {

namespace {

// Entries are found by the service and user attributes under this schema.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema built{};
    built.name = "app.tallowen.Credential";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &value;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::function<void(std::string_view)> warn) : warn_(std::move(warn)) {}
  ~LibsecretStore() override {
    if (service_ != nullptr) g_object_unref(service_);
  }
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  Result<std::optional<std::string>> read_secret(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (!connected()) return memory_.read_secret(service, user);
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user",
                                                u.c_str(), nullptr);
    if (error != nullptr) return fail(fmt::format("secret service lookup: {}", take_error(error)));
    if (secret == nullptr) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(secret)};
    secret_password_free(secret);
    return value;
  }

  std::expected<void, SecretStoreError> write_secret(std::string_view service, std::string_view user,
                                                     std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (!connected()) return memory_.write_secret(service, user, secret);
    if (secret.find('\0') != std::string_view::npos) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::write_failed, "the secret holds a NUL byte"});
    }
    const std::string s(service), u(user), value(secret);
    const std::string label = fmt::format("{} ({})", s, u);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!stored || error != nullptr) {
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::write_failed, take_error(error)});
    }
    return {};
  }

  Status delete_secret(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (!connected()) return memory_.delete_secret(service, user);
    const std::string s(service), u(user);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) return fail(fmt::format("secret service delete: {}", take_error(error)));
    return {};
  }

 private:
  // True when a Secret Service answered the first probe; caller holds mutex_.
  bool connected() {
    if (!probed_) {
      probed_ = true;
      GError* error = nullptr;
      service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
      if (service_ == nullptr || error != nullptr) {
        const std::string reason = take_error(error);
        if (service_ != nullptr) g_object_unref(service_);
        service_ = nullptr;
        if (warn_) {
          warn_(fmt::format("no Secret Service answered ({}); secrets are kept in memory for this run only",
                            reason));
        }
      }
    }
    return service_ != nullptr;
  }

  std::mutex mutex_;
  std::function<void(std::string_view)> warn_;
  bool probed_ = false;
  SecretService* service_ = nullptr;
  MemorySecretStore memory_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store(std::function<void(std::string_view)> warn) {
  return std::make_unique<LibsecretStore>(std::move(warn));
}

}  // namespace tallowen::platform

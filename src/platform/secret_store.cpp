#include "platform/secret_store.hpp"

namespace tallowen::platform {

namespace {

std::pair<std::string, std::string> entry_key(std::string_view service, std::string_view user) {
  return {std::string(service), std::string(user)};
}

}  // namespace

Result<std::optional<std::string>> MemorySecretStore::read_secret(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return fail("secret store read failed");
  const auto found = secrets_.find(entry_key(service, user));
  if (found == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

std::expected<void, SecretStoreError> MemorySecretStore::write_secret(std::string_view service,
                                                                      std::string_view user,
                                                                      std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) {
    const bool unavailable = *fail_writes_ == SecretStoreError::Kind::unavailable;
    return std::unexpected(SecretStoreError{*fail_writes_, unavailable ? "no secret store answered"
                                                                       : "the secret store refused the write"});
  }
  secrets_[entry_key(service, user)] = std::string(secret);
  return {};
}

Status MemorySecretStore::delete_secret(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  if (fail_deletes_) return fail("secret store delete failed");
  secrets_.erase(entry_key(service, user));
  return {};
}

void MemorySecretStore::fail_reads(bool on) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
}

void MemorySecretStore::fail_writes(std::optional<SecretStoreError::Kind> kind) {
  std::lock_guard lock(mutex_);
  fail_writes_ = kind;
}

void MemorySecretStore::fail_deletes(bool on) {
  std::lock_guard lock(mutex_);
  fail_deletes_ = on;
}

}  // namespace tallowen::platform

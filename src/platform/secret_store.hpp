// The system's store of secrets (the account token): one secret per (service, user) entry. On Linux the
// Secret Service through libsecret; when no Secret Service answers, secrets live in this process's memory for
// the rest of the run and one warning says so.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace tallowen::platform {

struct SecretStoreError {
  enum class Kind {
    unavailable,   // the entry could not be opened: the store did not answer
    write_failed,  // the store answered but refused or failed the write
  };
  Kind kind = Kind::write_failed;
  std::string message;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; none when the entry does not exist.
  virtual Result<std::optional<std::string>> read_secret(std::string_view service, std::string_view user) = 0;
  // Stores the secret, replacing any previous one of the entry.
  virtual std::expected<void, SecretStoreError> write_secret(std::string_view service, std::string_view user,
                                                             std::string_view secret) = 0;
  // Removes the entry; a missing entry is not an error.
  virtual Status delete_secret(std::string_view service, std::string_view user) = 0;
};

// Secrets in this process's memory, with failures a test can switch on.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read_secret(std::string_view service, std::string_view user) override;
  std::expected<void, SecretStoreError> write_secret(std::string_view service, std::string_view user,
                                                     std::string_view secret) override;
  Status delete_secret(std::string_view service, std::string_view user) override;

  // Test switches: every read, write or delete fails as given.
  void fail_reads(bool on);
  void fail_writes(std::optional<SecretStoreError::Kind> kind);
  void fail_deletes(bool on);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  bool fail_reads_ = false;
  std::optional<SecretStoreError::Kind> fail_writes_;
  bool fail_deletes_ = false;
};

// The system's store. `warn` receives the one warning given when no Secret Service answers and secrets are
// kept in memory instead.
std::unique_ptr<SecretStore> make_system_secret_store(std::function<void(std::string_view)> warn);

}  // namespace tallowen::platform

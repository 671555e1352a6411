// The machine's registry as the DNS policy layer uses it: keys named by paths such as
// "HKEY_LOCAL_MACHINE\SOFTWARE\Tallowen", each with sub-keys and typed values of raw bytes. Key and value names
// compare without regard to the case of ASCII letters and keep the case they were created with.
//
// Linux has no registry: FileRegistry emulates one in a folder (one folder per key, one key file per key,
// replaced atomically on every change), by default <sysroot>/var/lib/tallowen/registry/. Each call can be made
// to fail from a test through a fault hook.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_key_file.hpp"

namespace tallowen::platform {

// A failed registry call: the system error number and its text "message (os error N)".
struct RegistryError {
  int code = 0;
  std::string text;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// Whether the error says that the key or value does not exist.
bool is_missing(const RegistryError& error);

enum class RegistryOp { open, create, enumerate, query, set, delete_value, delete_tree, enumerate_values };

// One key of a batch write: the key's full path and the values it is given.
struct RegistryKeyValues {
  std::string key;
  std::vector<NamedRegistryValue> values;
};

// One call as the fault hook sees it: the key's full path and, for value calls, the value's name.
struct RegistryCall {
  RegistryOp op = RegistryOp::open;
  std::string_view key;
  std::string_view value_name;
};

// Returns an error number to make the call fail before it changes anything, or nothing to let it run.
using RegistryFaultHook = std::function<std::optional<int>(const RegistryCall&)>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Succeeds when the key exists (RegOpenKeyEx).
  virtual RegistryResult<void> open_key(std::string_view key) const = 0;
  // Creates the key and every missing key above it; an existing key is left as it is (RegCreateKeyEx).
  virtual RegistryResult<void> create_key(std::string_view key) = 0;
  // The names of the key's sub-keys, sorted without regard to ASCII case (RegEnumKeyEx).
  virtual RegistryResult<std::vector<std::string>> subkeys(std::string_view key) const = 0;
  // One value of an existing key; a missing value is an error that is_missing accepts (RegQueryValueEx).
  virtual RegistryResult<RegistryValue> query_value(std::string_view key, std::string_view name) const = 0;
  // Every value of an existing key, in the order they were first set (RegEnumValue with RegQueryValueEx).
  virtual RegistryResult<std::vector<NamedRegistryValue>> values(std::string_view key) const = 0;
  // Sets values of an existing key, in order, each replacing a value of the same name, in one change: all of
  // them, or none when any is refused (RegSetValueEx for each; one key-file replacement here).
  virtual RegistryResult<void> set_values(std::string_view key, std::span<const NamedRegistryValue> values) = 0;
  // Sets one value.
  RegistryResult<void> set_value(std::string_view key, std::string_view name, const RegistryValue& value) {
    const NamedRegistryValue one{std::string(name), value};
    return set_values(key, std::span(&one, 1));
  }
  // Creates each key (with every missing key above it) and sets its values, as create_key and set_values would
  // one key after the other, but with a single flush to disk for the whole batch (RegCreateKeyEx and
  // RegSetValueEx for each, then one RegFlushKey). A refused key or value changes nothing; a key never shows
  // without its values. Only a failure while the flushed keys are put in place can leave the ones before it.
  virtual RegistryResult<void> write_keys(std::span<const RegistryKeyValues> keys) = 0;
  // Deletes one value; a missing value is an error (RegDeleteValue).
  virtual RegistryResult<void> delete_value(std::string_view key, std::string_view name) = 0;
  // Deletes the key with everything under it; a missing key is an error (RegDeleteTree followed by RegDeleteKey).
  virtual RegistryResult<void> delete_tree(std::string_view key) = 0;
  // Deletes each key with everything under it, as delete_tree would one key after the other, but all of them or
  // none (a missing key refuses the batch) and with a single flush to disk (RegDeleteTree for each, then one
  // RegFlushKey). The keys vanish at once and whole; the space they held is freed afterwards, off the caller.
  virtual RegistryResult<void> delete_trees(std::span<const std::string> keys) = 0;
};

// The registry kept in a folder. Several objects over one folder see each other's changes; a key file is never
// seen half-written. Writers in one process are serialised; the service is the only writing process.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path root, RegistryFaultHook faults = {});

  RegistryResult<void> open_key(std::string_view key) const override;
  RegistryResult<void> create_key(std::string_view key) override;
  RegistryResult<std::vector<std::string>> subkeys(std::string_view key) const override;
  RegistryResult<RegistryValue> query_value(std::string_view key, std::string_view name) const override;
  RegistryResult<std::vector<NamedRegistryValue>> values(std::string_view key) const override;
  RegistryResult<void> set_values(std::string_view key, std::span<const NamedRegistryValue> values) override;
  RegistryResult<void> write_keys(std::span<const RegistryKeyValues> keys) override;
  RegistryResult<void> delete_value(std::string_view key, std::string_view name) override;
  RegistryResult<void> delete_tree(std::string_view key) override;
  RegistryResult<void> delete_trees(std::span<const std::string> keys) override;
  // Frees what deleted batches left in the folder's trash, including what a previous run left there.
  void empty_trash() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The error the fault hook asks for, if any.
  std::optional<RegistryError> injected(RegistryOp op, std::string_view key, std::string_view name) const;

  std::filesystem::path root_;
  RegistryFaultHook faults_;
};

// <sysroot>/var/lib/tallowen/registry
std::filesystem::path system_registry_root();

// The machine's registry: a FileRegistry over system_registry_root().
FileRegistry system_registry();

}  // namespace tallowen::platform

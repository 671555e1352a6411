// The registry emulated in a folder: the key "A\B\C" is the folder <root>/a/b/c, each folder holding the key file
// "@key" (platform/registry_key_file.hpp) with the key's name as created and its values. Folder names are the key
// names lower-cased (ASCII) and percent-encoded, which makes key names case-insensitive on a case-sensitive file
// system. A deleted key is first renamed out of sight, so it vanishes at once and whole; the keys of a batch are
// written out of sight, flushed together and then renamed into place, so each appears at once and whole. A batch
// of deleted keys is moved into a trash folder at the root (never a key) and freed there on a thread of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/ascii.hpp"
#include "platform/os_error.hpp"
#include "platform/registry.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kKeyFileName = "@key";
constexpr std::string_view kDeletingPrefix = "@deleting-";
constexpr std::string_view kCreatingPrefix = "@creating-";
constexpr std::string_view kWritingPrefix = "@writing-";
constexpr std::string_view kTrashPrefix = "@trash-";
constexpr std::string_view kFreeingPrefix = "@freeing-";

// One writer at a time within the process: a value change reads, edits and replaces the whole key file.
std::mutex write_mutex;

// The folder name of a key name: lower-cased, letters, digits, "-", "_", "{" and "}" kept, every other byte
// written as "%" and two hexadecimal digits ("@" and "." never begin a key's folder name).
std::string folder_name(std::string_view key_name) {
  std::string out;
  for (const char c : ascii_lower(key_name)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '{' || c == '}';
    if (kept) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

RegistryError error_of(int code) { return RegistryError{code, os_error_text(code)}; }

std::unexpected<RegistryError> failure(int code) { return std::unexpected(error_of(code)); }

std::unexpected<RegistryError> failure(int code, std::string text) {
  return std::unexpected(RegistryError{code, std::move(text)});
}

// The components of a key path; an empty path or an invalid component is refused.
RegistryResult<std::vector<std::string_view>> split_path(std::string_view key) {
  std::vector<std::string_view> parts;
  for (const auto part : std::views::split(key, '\\')) {
    const std::string_view name(part.begin(), part.end());
    if (!is_valid_key_name(name)) return failure(EINVAL);
    parts.push_back(name);
  }
  if (parts.empty()) return failure(EINVAL);
  return parts;
}

std::filesystem::path folder_of(const std::filesystem::path& root, const std::vector<std::string_view>& parts) {
  std::filesystem::path folder = root;
  for (const std::string_view part : parts) folder /= folder_name(part);
  return folder;
}

RegistryResult<std::filesystem::path> existing_folder(const std::filesystem::path& root, std::string_view key) {
  RegistryResult<std::vector<std::string_view>> parts = split_path(key);
  if (!parts) return std::unexpected(parts.error());
  std::filesystem::path folder = folder_of(root, *parts);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return failure(errno);
  if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
  return folder;
}

// The key file of an existing key folder; a folder without one is a key without values.
RegistryResult<RegistryKeyFile> load_key(const std::filesystem::path& folder, std::string_view fallback_name) {
  const Result<std::optional<std::string>> bytes = read_file_if_exists(folder / kKeyFileName);
  if (!bytes) return failure(EIO, bytes.error());
  if (!*bytes) return RegistryKeyFile{std::string(fallback_name), {}};
  Result<RegistryKeyFile> key = parse_registry_key_file(**bytes);
  if (!key) return failure(EIO, fmt::format("read {}: {}", (folder / kKeyFileName).string(), key.error()));
  return std::move(*key);
}

RegistryResult<void> store_key(const std::filesystem::path& folder, const RegistryKeyFile& key) {
  const Status written = replace_file_atomically(folder / kKeyFileName, render_registry_key_file(key));
  if (!written) return failure(EIO, written.error());
  return {};
}

std::string last_component(std::string_view key) {
  const std::size_t slash = key.rfind('\\');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// A fresh name in the folder that no listing shows (folder names of keys never begin with "@").
std::filesystem::path hidden_path(const std::filesystem::path& folder, std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format("{}{}-{}", prefix, ::getpid(), counter.fetch_add(1));
}

// Creates the folders of the key and of every missing key above it; the caller holds write_mutex.
RegistryResult<void> create_folders(const std::filesystem::path& root, std::span<const std::string_view> parts) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return failure(ec.value());
  std::filesystem::path folder = root;
  for (const std::string_view part : parts) {
    folder /= folder_name(part);
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno != EEXIST) return failure(errno);
      struct stat info {};
      if (::lstat(folder.c_str(), &info) != 0) return failure(errno);
      if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
      continue;
    }
    // A new key: its file records the name with the case it was created with.
    if (RegistryResult<void> stored = store_key(folder, RegistryKeyFile{std::string(part), {}}); !stored) {
      return stored;
    }
  }
  return {};
}

// Sets the values in the key, each replacing a value of the same name.
void merge_values(RegistryKeyFile& key, std::span<const NamedRegistryValue> values) {
  for (const NamedRegistryValue& value : values) {
    const auto same = std::ranges::find_if(
        key.values, [&](const NamedRegistryValue& existing) { return registry_names_equal(existing.name, value.name); });
    if (same != key.values.end()) {
      same->value = value.value;
    } else {
      key.values.push_back(value);
    }
  }
}

// Writes a new file without syncing it: the batch it belongs to is flushed once, as a whole.
RegistryResult<void> write_unsynced(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failure(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error_number = written < 0 ? errno : EIO;
      ::close(fd);
      return failure(error_number);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

// Flushes everything written on the registry's file system: one sync for a whole batch.
RegistryResult<void> flush_file_system(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  const bool synced = ::syncfs(fd) == 0;
  const int error_number = errno;
  ::close(fd);
  if (!synced) return failure(error_number);
  return {};
}

// A key of a batch: its folder, whether that exists already, and the key file it is to hold.
struct PendingKey {
  std::filesystem::path folder;
  bool exists = false;
  RegistryKeyFile file;
  std::filesystem::path staged;  // the new key's folder, or the existing key's new key file, out of sight
};

// The staged copy's place once it is put in.
std::filesystem::path target_of(const PendingKey& key) { return key.exists ? key.folder / kKeyFileName : key.folder; }

void discard_staged(std::span<const PendingKey> keys) {
  for (const PendingKey& key : keys) {
    std::error_code ec;
    if (!key.staged.empty()) std::filesystem::remove_all(key.staged, ec);
  }
}

// Frees every trash folder at the root. Each is first claimed under the writers' lock, so that a batch still
// filling its own is never touched; one another thread is freeing meanwhile, or a run stopped while freeing, is
// simply freed again.
void empty_trash_folders(const std::filesystem::path& root) {
  std::error_code ec;
  {
    std::lock_guard lock(write_mutex);
    std::filesystem::directory_iterator entries(root, ec);
    if (ec) return;
    for (const std::filesystem::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kTrashPrefix)) continue;
      const std::string claimed = std::string(kFreeingPrefix) + name.substr(kTrashPrefix.size());
      (void)::rename(entry.path().c_str(), (root / claimed).c_str());
    }
  }
  std::filesystem::directory_iterator entries(root, ec);
  if (ec) return;
  std::vector<std::filesystem::path> claimed;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (entry.path().filename().string().starts_with(kFreeingPrefix)) claimed.push_back(entry.path());
  }
  for (const std::filesystem::path& folder : claimed) std::filesystem::remove_all(folder, ec);
}

// Moves the trashed folders back where they were, last first.
void restore_trashed(std::span<const std::filesystem::path> folders, const std::filesystem::path& trash) {
  for (std::size_t i = folders.size(); i-- > 0;) {
    (void)::rename((trash / std::to_string(i)).c_str(), folders[i].c_str());
  }
  (void)::rmdir(trash.c_str());
}

}  // namespace

bool is_missing(const RegistryError& error) { return error.code == ENOENT || error.code == ENOTDIR; }

FileRegistry::FileRegistry(std::filesystem::path root, RegistryFaultHook faults)
    : root_(std::move(root)), faults_(std::move(faults)) {}

std::optional<RegistryError> FileRegistry::injected(RegistryOp op, std::string_view key, std::string_view name) const {
  if (!faults_) return std::nullopt;
  const std::optional<int> code = faults_(RegistryCall{op, key, name});
  if (!code) return std::nullopt;
  return error_of(*code);
}

RegistryResult<void> FileRegistry::open_key(std::string_view key) const {
  if (auto fault = injected(RegistryOp::open, key, "")) return std::unexpected(std::move(*fault));
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

RegistryResult<void> FileRegistry::create_key(std::string_view key) {
  if (auto fault = injected(RegistryOp::create, key, "")) return std::unexpected(std::move(*fault));
  RegistryResult<std::vector<std::string_view>> parts = split_path(key);
  if (!parts) return std::unexpected(parts.error());
  std::lock_guard lock(write_mutex);
  return create_folders(root_, *parts);
}

RegistryResult<std::vector<std::string>> FileRegistry::subkeys(std::string_view key) const {
  if (auto fault = injected(RegistryOp::enumerate, key, "")) return std::unexpected(std::move(*fault));
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  std::filesystem::directory_iterator entries(*folder, ec);
  if (ec) return failure(ec.value());
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.starts_with('@') || file_name.starts_with('.')) continue;
    std::error_code type_error;
    if (!entry.is_directory(type_error) || entry.is_symlink(type_error)) continue;
    // A sub-key is named by its key file; one deleted meanwhile, or whose file is damaged, keeps its folder name.
    RegistryResult<RegistryKeyFile> sub = load_key(entry.path(), file_name);
    names.push_back(sub && folder_name(sub->name) == file_name ? sub->name : file_name);
  }
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
      return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
    });
  });
  return names;
}

RegistryResult<RegistryValue> FileRegistry::query_value(std::string_view key, std::string_view name) const {
  if (auto fault = injected(RegistryOp::query, key, name)) return std::unexpected(std::move(*fault));
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  RegistryResult<RegistryKeyFile> loaded = load_key(*folder, last_component(key));
  if (!loaded) return std::unexpected(loaded.error());
  for (NamedRegistryValue& value : loaded->values) {
    if (registry_names_equal(value.name, name)) return std::move(value.value);
  }
  return failure(ENOENT);
}

RegistryResult<std::vector<NamedRegistryValue>> FileRegistry::values(std::string_view key) const {
  if (auto fault = injected(RegistryOp::enumerate_values, key, "")) return std::unexpected(std::move(*fault));
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  RegistryResult<RegistryKeyFile> loaded = load_key(*folder, last_component(key));
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->values);
}

RegistryResult<void> FileRegistry::set_values(std::string_view key, std::span<const NamedRegistryValue> values) {
  for (const NamedRegistryValue& value : values) {
    if (auto fault = injected(RegistryOp::set, key, value.name)) return std::unexpected(std::move(*fault));
    if (!is_valid_value_name(value.name) || value.value.data.size() > kMaxValueDataBytes) return failure(EINVAL);
  }
  std::lock_guard lock(write_mutex);
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  RegistryResult<RegistryKeyFile> loaded = load_key(*folder, last_component(key));
  if (!loaded) return std::unexpected(loaded.error());
  merge_values(*loaded, values);
  return store_key(*folder, *loaded);
}

RegistryResult<void> FileRegistry::write_keys(std::span<const RegistryKeyValues> keys) {
  if (keys.empty()) return {};
  for (const RegistryKeyValues& key : keys) {
    if (auto fault = injected(RegistryOp::create, key.key, "")) return std::unexpected(std::move(*fault));
    if (RegistryResult<std::vector<std::string_view>> parts = split_path(key.key); !parts) {
      return std::unexpected(parts.error());
    }
    for (const NamedRegistryValue& value : key.values) {
      if (auto fault = injected(RegistryOp::set, key.key, value.name)) return std::unexpected(std::move(*fault));
      if (!is_valid_value_name(value.name) || value.value.data.size() > kMaxValueDataBytes) return failure(EINVAL);
    }
  }
  std::lock_guard lock(write_mutex);

  // Each key once, in the order it first comes, with what it is to hold.
  std::vector<PendingKey> pending;
  std::map<std::filesystem::path, std::size_t> by_folder;
  std::set<std::filesystem::path> parents;  // made or found already
  for (const RegistryKeyValues& key : keys) {
    const std::vector<std::string_view> parts = *split_path(key.key);
    const std::filesystem::path folder = folder_of(root_, parts);
    if (parents.insert(folder.parent_path()).second) {
      if (RegistryResult<void> above = create_folders(root_, std::span(parts).first(parts.size() - 1)); !above) {
        return above;
      }
    }
    auto [known, added] = by_folder.try_emplace(folder, pending.size());
    if (added) {
      PendingKey fresh{folder, false, RegistryKeyFile{std::string(parts.back()), {}}, {}};
      struct stat info {};
      if (::lstat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
        RegistryResult<RegistryKeyFile> loaded = load_key(folder, parts.back());
        if (!loaded) return std::unexpected(loaded.error());
        fresh.exists = true;
        fresh.file = std::move(*loaded);
      } else if (errno != ENOENT) {
        return failure(errno);
      }
      pending.push_back(std::move(fresh));
    }
    merge_values(pending[known->second].file, key.values);
  }

  // Written out of sight, then flushed once.
  for (PendingKey& key : pending) {
    const std::string bytes = render_registry_key_file(key.file);
    RegistryResult<void> written;
    if (key.exists) {
      key.staged = hidden_path(key.folder, kWritingPrefix);
      written = write_unsynced(key.staged, bytes);
    } else {
      key.staged = hidden_path(key.folder.parent_path(), kCreatingPrefix);
      written = ::mkdir(key.staged.c_str(), 0755) == 0 ? write_unsynced(key.staged / kKeyFileName, bytes)
                                                        : failure(errno);
    }
    if (!written) {
      discard_staged(pending);
      return written;
    }
  }
  if (RegistryResult<void> flushed = flush_file_system(root_); !flushed) {
    discard_staged(pending);
    return flushed;
  }

  // Into place, each key whole; the renames are flushed too, so that a written batch survives a crash.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (::rename(pending[i].staged.c_str(), target_of(pending[i]).c_str()) != 0) {
      const int error_number = errno;
      discard_staged(std::span(pending).subspan(i));
      return failure(error_number);
    }
  }
  return flush_file_system(root_);
}

RegistryResult<void> FileRegistry::delete_value(std::string_view key, std::string_view name) {
  if (auto fault = injected(RegistryOp::delete_value, key, name)) return std::unexpected(std::move(*fault));
  std::lock_guard lock(write_mutex);
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  RegistryResult<RegistryKeyFile> loaded = load_key(*folder, last_component(key));
  if (!loaded) return std::unexpected(loaded.error());
  const std::size_t removed = std::erase_if(
      loaded->values, [name](const NamedRegistryValue& existing) { return registry_names_equal(existing.name, name); });
  if (removed == 0) return failure(ENOENT);
  return store_key(*folder, *loaded);
}

RegistryResult<void> FileRegistry::delete_tree(std::string_view key) {
  if (auto fault = injected(RegistryOp::delete_tree, key, "")) return std::unexpected(std::move(*fault));
  if (key.find('\\') == std::string_view::npos) return failure(EINVAL);  // a hive is never deleted
  std::lock_guard lock(write_mutex);
  const RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path doomed = hidden_path(folder->parent_path(), kDeletingPrefix);
  if (::rename(folder->c_str(), doomed.c_str()) != 0) return failure(errno);
  std::error_code ec;
  std::filesystem::remove_all(doomed, ec);  // the key is gone already; a leftover folder is never listed
  return {};
}

RegistryResult<void> FileRegistry::delete_trees(std::span<const std::string> keys) {
  if (keys.empty()) return {};
  for (const std::string& key : keys) {
    if (auto fault = injected(RegistryOp::delete_tree, key, "")) return std::unexpected(std::move(*fault));
    if (key.find('\\') == std::string::npos) return failure(EINVAL);  // a hive is never deleted
  }
  std::lock_guard lock(write_mutex);
  std::vector<std::filesystem::path> folders;
  std::set<std::string, std::less<>> seen;  // the folders as text
  for (const std::string& key : keys) {
    RegistryResult<std::filesystem::path> folder = existing_folder(root_, key);
    if (!folder) return std::unexpected(folder.error());
    if (seen.insert(folder->native()).second) folders.push_back(std::move(*folder));
  }
  // A key under another key of the batch goes with it.
  const std::size_t root_length = root_.native().size();
  std::erase_if(folders, [&](const std::filesystem::path& folder) {
    const std::string_view text = folder.native();
    for (std::size_t slash = text.rfind('/'); slash != std::string_view::npos && slash > root_length;
         slash = text.rfind('/', slash - 1)) {
      if (seen.contains(text.substr(0, slash))) return true;
    }
    return false;
  });

  // Out of sight in one trash folder, each key by one rename, then flushed once; any failure puts them back.
  const std::filesystem::path trash = hidden_path(root_, kTrashPrefix);
  if (::mkdir(trash.c_str(), 0755) != 0) return failure(errno);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (::rename(folders[i].c_str(), (trash / std::to_string(i)).c_str()) != 0) {
      const int error_number = errno;
      restore_trashed(std::span(folders).first(i), trash);
      return failure(error_number);
    }
  }
  if (RegistryResult<void> flushed = flush_file_system(root_); !flushed) {
    restore_trashed(folders, trash);
    return flushed;
  }
  std::thread(empty_trash_folders, root_).detach();
  return {};
}

void FileRegistry::empty_trash() const { empty_trash_folders(root_); }

std::filesystem::path system_registry_root() { return system_path("/var/lib/tallowen/registry"); }

FileRegistry system_registry() { return FileRegistry(system_registry_root()); }

}  // namespace tallowen::platform

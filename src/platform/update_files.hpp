// Files of an update hand-over: the installer a local user names is read without following links and only
// when it is a regular file of that user (or root), not sparse and below a size bound; it is copied, as it is
// read, into a staged file created exclusively, so that what is checked is what is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// The largest package the update feed may deliver: the updater downloads no more, the service takes no more.
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{512} << 20;  // 512 MiB
// A file whose size exceeds the disk space it takes by more than this has holes: no package has.
inline constexpr uint64_t kMaxHoleBytes = 65'536;

// Why a copy failed: reading the named file (its checks included) or writing the staged copy.
struct CopyError {
  enum class Step { read, write };
  Step step = Step::read;
  std::string text;  // the cause alone: "... (os error N)", "not a regular file", "owned by another user",
                     // "larger than N bytes", "a sparse file"
};

// Copies the file at `path` when it is a regular file (not a link, not a device or pipe) owned by `owner_uid`
// or by root, not sparse and of at most `max_bytes`, into `staged`: whatever is there is removed, the copy is
// created exclusively with mode 0600 and synced. Each block is handed to `see` as it is read. The bytes
// copied.
std::expected<uint64_t, CopyError> copy_owned_regular_file(const std::filesystem::path& path, uint32_t owner_uid,
                                                           const std::filesystem::path& staged,
                                                           const std::function<void(std::span<const uint8_t>)>& see,
                                                           uint64_t max_bytes = kMaxInstallerBytes);

// Removes whatever is at `path` (never following a link), then creates it exclusively with mode 0600, writes
// the bytes and fsyncs them. Errors: "message (os error N)".
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallowen::platform

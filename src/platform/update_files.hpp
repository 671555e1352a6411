// Files of an update hand-over: the installer a local user names is read without following links and only
// when it is a regular file of that user (or root) below a size bound; the staged copy is created exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 30;  // 1 GiB

// Reads the whole file at `path` when it is a regular file (not a link, not a device or pipe) owned by
// `owner_uid` or by root and holds at most `max_bytes`. Errors are the cause alone ("... (os error N)", "not a
// regular file", "owned by another user", "larger than N bytes"); the caller adds the path.
Result<std::string> read_owned_regular_file(const std::filesystem::path& path, uint32_t owner_uid,
                                            uint64_t max_bytes = kMaxInstallerBytes);

// Removes whatever is at `path` (never following a link), then creates it exclusively with mode 0600, writes
// the bytes and fsyncs them. Errors: "message (os error N)".
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallowen::platform

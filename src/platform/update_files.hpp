// Files of an update hand-over: the package a local user names is opened with that user's own file-system
// identity (never with the service's rights), read only when it is a regular file, not sparse and below a
// size bound, and copied into a staged file created exclusively.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// The largest package the update feed may deliver: the updater downloads no more, the service takes no more.
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{512} << 20;  // 512 MiB
// A file whose size exceeds the disk space it takes by more than this has holes: no package has.
inline constexpr uint64_t kMaxHoleBytes = 65'536;
// Why a package could not be opened, whatever the cause (missing, another user's, a folder the user may not
// enter): the answer tells a user nothing about files it could not open itself.
inline constexpr std::string_view kNotReadable = "no such file, or not one the requesting user may read";

// The identity a package is opened with: the requesting user's, with its groups.
struct FileUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// Why a copy failed: reading the package or writing the staged copy.
struct CopyError {
  enum class Step { read, write };
  Step step = Step::read;
  std::string text;  // the cause alone: "... (os error N)", "larger than N bytes"
};

using BlockSink = std::function<void(std::span<const uint8_t>)>;

// An open package: a regular file of at most a size bound, without holes.
class PackageFile {
 public:
  // Opens `path` as `user` could (the calling thread alone takes the user's file-system identity and groups for
  // the open, then the service's again), never following a link and never blocking on a FIFO. Errors: the
  // cause alone: kNotReadable, "not a regular file", "larger than N bytes", "a sparse file".
  static std::expected<PackageFile, std::string> open_as(const std::filesystem::path& path, const FileUser& user,
                                                         uint64_t max_bytes = kMaxInstallerBytes);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  ~PackageFile();

  // Hands every byte from the start to `see`, block by block; the bytes read. A file that grows past the bound
  // fails. Errors: "... (os error N)", "larger than N bytes".
  Result<uint64_t> read_all(const BlockSink& see) const;

  // Copies every byte from the start into `staged` (whatever is there removed, the copy created exclusively with
  // mode 0600 and synced), each block handed to `see` as it is read. The bytes copied.
  std::expected<uint64_t, CopyError> copy_to(const std::filesystem::path& staged, const BlockSink& see) const;

 private:
  PackageFile(int fd, uint64_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}
  std::expected<uint64_t, CopyError> each_block(const std::function<std::optional<CopyError>(std::span<const uint8_t>)>& take) const;

  int fd_;
  uint64_t max_bytes_;
};

// Removes whatever is at `path` (never following a link), then creates it exclusively with mode 0600, writes
// the bytes and fsyncs them. Errors: "message (os error N)".
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallowen::platform

#include "platform/update_files.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

namespace tallowen::platform {

namespace {

// The supplementary groups of this thread alone: the C library's setgroups changes every thread's.
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// The calling thread's file-system identity (user, group, groups) switched to another user's while the object
// lives. Only file access changes: the thread keeps its other credentials, and the other threads all of theirs.
// A thread that cannot take its own identity back ends the process: it must not go on as another user.
class FileIdentity {
 public:
  explicit FileIdentity(const FileUser& user) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    own_groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, own_groups_.data()) != count) return;
    // Given an id it cannot take, each call changes nothing and answers the id in force.
    own_uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    own_gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    switched_ = true;
    const std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
    if (!set_thread_groups(groups)) return;
    ::setfsgid(user.gid);
    ::setfsuid(user.uid);
    taken_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == user.uid &&
             static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == user.gid;
  }
  ~FileIdentity() {
    if (!switched_) return;
    ::setfsuid(own_uid_);
    ::setfsgid(own_gid_);
    if (!set_thread_groups(own_groups_) || static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != own_uid_ ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != own_gid_) {
      std::abort();
    }
  }
  FileIdentity(const FileIdentity&) = delete;
  FileIdentity& operator=(const FileIdentity&) = delete;

  bool taken() const { return taken_; }

 private:
  bool switched_ = false;
  bool taken_ = false;
  uid_t own_uid_ = 0;
  gid_t own_gid_ = 0;
  std::vector<gid_t> own_groups_;
};

// The package opened with the user's rights: no link is followed and a FIFO or device never blocks the open.
// Any failure reads the same, so that the answer tells nothing about what the user could not open.
std::expected<int, std::string> open_with_rights_of(const std::filesystem::path& path, const FileUser& user) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  if (::geteuid() == user.uid) {
    fd = ::open(path.c_str(), kFlags);
  } else {
    const FileIdentity identity(user);
    if (identity.taken()) fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(std::string(kNotReadable));
  return fd;
}

Status write_all(int fd, std::span<const uint8_t> block) {
  for (std::size_t written = 0; written < block.size();) {
    const ssize_t put = ::write(fd, block.data() + written, block.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    written += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

std::expected<PackageFile, std::string> PackageFile::open_as(const std::filesystem::path& path, const FileUser& user,
                                                             uint64_t max_bytes) {
  auto opened = open_with_rights_of(path, user);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OwnedFd file(*opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > max_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
  if (static_cast<uint64_t>(info.st_blocks) * 512 + kMaxHoleBytes < size) {
    return std::unexpected(std::string("a sparse file"));
  }
  return PackageFile(file.release(), max_bytes);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), max_bytes_(other.max_bytes_) {}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<uint64_t, CopyError> PackageFile::each_block(
    const std::function<std::optional<CopyError>(std::span<const uint8_t>)>& take) const {
  uint64_t offset = 0;
  std::array<uint8_t, 1 << 16> buffer;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CopyError{CopyError::Step::read, last_os_error()});
    }
    if (got == 0) return offset;
    // The file may grow while it is read.
    offset += static_cast<uint64_t>(got);
    if (offset > max_bytes_) {
      return std::unexpected(CopyError{CopyError::Step::read, fmt::format("larger than {} bytes", max_bytes_)});
    }
    if (std::optional<CopyError> failed = take(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::unexpected(std::move(*failed));
    }
  }
}

Result<uint64_t> PackageFile::read_all(const BlockSink& see) const {
  auto read = each_block([&](std::span<const uint8_t> block) -> std::optional<CopyError> {
    see(block);
    return std::nullopt;
  });
  if (!read) return fail(std::move(read.error().text));
  return *read;
}

std::expected<uint64_t, CopyError> PackageFile::copy_to(const std::filesystem::path& staged,
                                                        const BlockSink& see) const {
  const auto refused = [](std::string text) { return std::unexpected(CopyError{CopyError::Step::write, std::move(text)}); };
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return refused(last_os_error());
  const OwnedFd copy(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return refused(last_os_error());
  auto copied = each_block([&](std::span<const uint8_t> block) -> std::optional<CopyError> {
    see(block);
    if (Status put = write_all(copy.get(), block); !put) return CopyError{CopyError::Step::write, put.error()};
    return std::nullopt;
  });
  if (!copied) return copied;
  if (::fsync(copy.get()) != 0) return refused(last_os_error());
  return copied;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  const OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(last_os_error());
  if (Status put = write_all(file.get(), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      !put) {
    return put;
  }
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace tallowen::platform

#include "platform/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<uint64_t, CopyError> copy_owned_regular_file(const std::filesystem::path& path, uint32_t owner_uid,
                                                           const std::filesystem::path& staged,
                                                           const std::function<void(std::span<const uint8_t>)>& see,
                                                           uint64_t max_bytes) {
  const auto refused = [](CopyError::Step step, std::string text) {
    return std::unexpected(CopyError{step, std::move(text)});
  };
  constexpr CopyError::Step kRead = CopyError::Step::read;
  constexpr CopyError::Step kWrite = CopyError::Step::write;
  // No link is followed and a FIFO or device never blocks the open.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return refused(kRead, last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refused(kRead, last_os_error());
  if (!S_ISREG(info.st_mode)) return refused(kRead, "not a regular file");
  if (info.st_uid != owner_uid && info.st_uid != 0) return refused(kRead, "owned by another user");
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > max_bytes) return refused(kRead, fmt::format("larger than {} bytes", max_bytes));
  if (static_cast<uint64_t>(info.st_blocks) * 512 + kMaxHoleBytes < size) return refused(kRead, "a sparse file");

  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return refused(kWrite, last_os_error());
  const Descriptor copy(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return refused(kWrite, last_os_error());
  uint64_t copied = 0;
  std::array<uint8_t, 1 << 16> buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return refused(kRead, last_os_error());
    }
    if (got == 0) break;
    // The file may grow while it is read.
    copied += static_cast<uint64_t>(got);
    if (copied > max_bytes) return refused(kRead, fmt::format("larger than {} bytes", max_bytes));
    const std::span<const uint8_t> block(buffer.data(), static_cast<std::size_t>(got));
    see(block);
    for (std::size_t written = 0; written < block.size();) {
      const ssize_t put = ::write(copy.get(), block.data() + written, block.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return refused(kWrite, last_os_error());
      }
      written += static_cast<std::size_t>(put);
    }
  }
  if (::fsync(copy.get()) != 0) return refused(kWrite, last_os_error());
  return copied;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(last_os_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace tallowen::platform

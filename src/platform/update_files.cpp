#include "platform/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> read_owned_regular_file(const std::filesystem::path& path, uint32_t owner_uid,
                                            uint64_t max_bytes) {
  // No link is followed and a FIFO or device never blocks the open.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return fail(last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (info.st_uid != owner_uid && info.st_uid != 0) return fail("owned by another user");
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));

  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<uint64_t>(got) > max_bytes)
      return fail(fmt::format("larger than {} bytes", max_bytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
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

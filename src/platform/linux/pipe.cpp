// The blocker pipe over an AF_UNIX stream socket.
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kLockFileName = "blocker.lock";

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string step_error(std::string_view step, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", step, path.string(), last_os_error());
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return fail(fmt::format("socket path {}: {}", text, os_error_text(ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<PeerCredentials> peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return PeerCredentials{static_cast<uint32_t>(credentials.uid), static_cast<int32_t>(credentials.pid)};
}

class SocketStream final : public PipeStream {
 public:
  SocketStream(FileDescriptor fd, StreamLimits limits)
      : fd_(std::move(fd)), limits_(limits), peer_(peer_of(fd_.get())) {}

  Result<std::size_t> read_some(std::span<char> buffer) override {
    while (true) {
      const ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (received >= 0) return static_cast<std::size_t>(received);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
      if (Status ready = wait_ready(POLLIN); !ready) return fail(ready.error());
    }
  }

  Status write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent == 0) return fail(os_error_text(EPIPE));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
      if (Status ready = wait_ready(POLLOUT); !ready) return ready;
    }
    return {};
  }

  std::optional<PeerCredentials> peer() const override { return peer_; }

  void cancel() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  // Waits until the socket is ready in the direction asked, within the idle limit and the deadline.
  Status wait_ready(short events) {
    std::optional<std::chrono::milliseconds> limit = limits_.idle_limit;
    if (limits_.deadline) {
      const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*limits_.deadline - Steady::now()),
                                 std::chrono::milliseconds(0));
      limit = limit ? std::min(*limit, left) : left;
    }
    switch (linux_impl::wait_ready(fd_.get(), events, limit)) {
      case linux_impl::WaitOutcome::timed_out:
        return fail(os_error_text(ETIMEDOUT));
      case linux_impl::WaitOutcome::failed:
        return fail(last_os_error());
      default:
        return {};
    }
  }

  FileDescriptor fd_;
  StreamLimits limits_;
  std::optional<PeerCredentials> peer_;
};

// Errors of accept4 that mean the listening socket itself is unusable; every other one concerns one client.
bool listener_broken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

class SocketListener final : public PipeListener {
 public:
  SocketListener(FileDescriptor lock, FileDescriptor socket, std::filesystem::path socket_path)
      : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {}

  ~SocketListener() override {
    // The lock is still held here, so the name is ours to remove.
    ::unlink(socket_path_.c_str());
  }

  std::expected<std::unique_ptr<PipeStream>, AcceptError> accept(const Event& stop,
                                                                  const StreamLimits& limits) override {
    while (true) {
      const auto outcome = linux_impl::wait_either(socket_.get(), POLLIN, stop.native_handle(), std::nullopt);
      if (outcome == linux_impl::WaitOutcome::second) return nullptr;
      if (outcome == linux_impl::WaitOutcome::failed) {
        const int error = errno;
        return std::unexpected(AcceptError{error != ENOMEM, os_error_text(error)});
      }
      FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.valid()) return std::make_unique<SocketStream>(std::move(client), limits);
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return std::unexpected(AcceptError{listener_broken(error), os_error_text(error)});
    }
  }

 private:
  FileDescriptor lock_;
  FileDescriptor socket_;
  std::filesystem::path socket_path_;
};

// Creates the service's folder; as root it is made root-owned and 0755 so that no user can take the name.
Result<FileDescriptor> open_service_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(step_error("create", folder));
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(step_error("open", folder));
  if (::geteuid() == 0) {
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return fail(step_error("stat", folder));
    if ((info.st_uid != 0 || info.st_gid != 0) && ::fchown(dir.get(), 0, 0) != 0) {
      return fail(step_error("chown", folder));
    }
    if ((info.st_mode & 07777) != 0755 && ::fchmod(dir.get(), 0755) != 0) return fail(step_error("chmod", folder));
  }
  return dir;
}

}  // namespace

std::filesystem::path blocker_pipe_path() { return system_path("/run/tallowen/blocker.sock"); }

Result<std::unique_ptr<PipeListener>> listen_pipe(const std::filesystem::path& socket_path) {
  const std::filesystem::path folder = socket_path.parent_path();
  const std::string name = socket_path.filename().string();
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  auto dir = open_service_folder(folder);
  if (!dir) return fail(dir.error());

  const std::filesystem::path lock_path = folder / kLockFileName;
  FileDescriptor lock(::openat(dir->get(), kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock.valid()) return fail(step_error("open", lock_path));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return fail(step_error("lock", lock_path));

  // A socket left by an earlier run that ended without cleaning up.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(step_error("remove stale", socket_path));
  }
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(step_error("socket", socket_path));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(step_error("bind", socket_path));
  }
  // Local users read and write, like the pipe's descriptor allows them.
  if (::fchmodat(dir->get(), name.c_str(), 0666, 0) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    std::string error = step_error("listen", socket_path);
    ::unlinkat(dir->get(), name.c_str(), 0);
    return fail(std::move(error));
  }
  return std::make_unique<SocketListener>(std::move(lock), std::move(socket), socket_path);
}

Result<std::unique_ptr<PipeStream>> connect_pipe(const std::filesystem::path& socket_path,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(last_os_error());
  // A local stream socket connects at once or fails at once (a full backlog is a busy service).
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(last_os_error());
  }
  const std::optional<PeerCredentials> owner = peer_of(socket.get());
  if (!owner || (owner->uid != 0 && owner->uid != ::geteuid())) return fail("unexpected owner");
  return std::make_unique<SocketStream>(std::move(socket), StreamLimits{std::nullopt, deadline});
}

}  // namespace tallowen::platform

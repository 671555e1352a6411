// The blocker pipe over an AF_UNIX stream socket.
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/service_folder.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

using Steady = std::chrono::steady_clock;

// Connections the system queues for the service before their clients wait for room. A short queue, taken whole
// at each wake: one user's connect storm never puts more than a few connections in front of another user's.
constexpr int kListenBacklog = 16;

constexpr const char* kLockFileName = "blocker.lock";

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

// The peer as it connected; its groups too unless `with_groups` is false.
std::optional<PeerCredentials> peer_of(int fd, bool with_groups = true) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  PeerCredentials peer{static_cast<uint32_t>(credentials.uid), static_cast<int32_t>(credentials.pid),
                       static_cast<uint32_t>(credentials.gid), {}};
  if (!with_groups) return peer;
  // The groups the peer held when it connected; a kernel without them leaves the peer none.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      peer.groups.assign(groups.begin(), groups.begin() + bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t));
  }
  return peer;
}

class SocketStream final : public PipeStream {
 public:
  SocketStream(OwnedFd fd, StreamLimits limits)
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
    switch (platform::wait_ready(fd_.get(), events, limit)) {
      case platform::WaitOutcome::timed_out:
        return fail(os_error_text(ETIMEDOUT));
      case platform::WaitOutcome::failed:
        return fail(last_os_error());
      default:
        return {};
    }
  }

  OwnedFd fd_;
  StreamLimits limits_;
  std::optional<PeerCredentials> peer_;
};

// Errors of accept4 that mean the listening socket itself is unusable; every other one concerns one client.
bool listener_broken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

// Shared counts per user: open connections, and bytes of lines held (being read, or handed out and not yet
// answered). The server takes a place per accepted client and charges each byte it reads; a handed-out stream
// gives both back when it is closed, and wakes the server when a user it holds back fell below the byte limit.
class UidSlots {
 public:
  UidSlots() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool try_take(uint32_t uid, std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::size_t& open = open_[uid];
    if (uid != 0 && open >= limit) return false;
    ++open;
    return true;
  }
  void give_back(uint32_t uid) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(uid);
    if (found == open_.end()) return;
    if (--found->second == 0) open_.erase(found);
  }

  void charge(uint32_t uid, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_[uid] += bytes;
  }
  void release(uint32_t uid, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    const auto found = bytes_.find(uid);
    if (found == bytes_.end()) return;
    found->second -= std::min(found->second, bytes);
    if (held_back_.contains(uid) && found->second < byte_limit_) {
      held_back_.erase(uid);
      ::eventfd_write(wake_.get(), 1);
    }
    if (found->second == 0) bytes_.erase(found);
  }
  // Whether the user's lines hold the limit's bytes; if so, the server is woken once they no longer do.
  bool hold_back(uint32_t uid, std::size_t limit) {
    if (uid == 0) return false;
    std::lock_guard lock(mutex_);
    byte_limit_ = limit;
    const auto found = bytes_.find(uid);
    if (found == bytes_.end() || found->second < limit) return false;
    held_back_.insert(uid);
    return true;
  }
  // Readable when a held-back user may be read again.
  int wake_handle() const { return wake_.get(); }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::size_t> open_;
  std::unordered_map<uint32_t, std::size_t> bytes_;
  std::unordered_set<uint32_t> held_back_;
  std::size_t byte_limit_ = 0;
  OwnedFd wake_;
};

// A stream handed out by the line server: gives its user's place and the bytes of its line back when closed.
class SlotStream final : public PipeStream {
 public:
  SlotStream(std::unique_ptr<PipeStream> inner, std::shared_ptr<UidSlots> slots, uint32_t uid, std::size_t bytes)
      : inner_(std::move(inner)), slots_(std::move(slots)), uid_(uid), bytes_(bytes) {}
  ~SlotStream() override {
    inner_.reset();
    slots_->release(uid_, bytes_);
    slots_->give_back(uid_);
  }
  Result<std::size_t> read_some(std::span<char> buffer) override { return inner_->read_some(buffer); }
  Status write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
  std::optional<PeerCredentials> peer() const override { return inner_->peer(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<PipeStream> inner_;
  std::shared_ptr<UidSlots> slots_;
  uint32_t uid_;
  std::size_t bytes_;
};

bool watch(int epoll, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Thousands of idle clients cost a descriptor each, not a thread: the soft limit is raised to the hard one.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The line server's state: the clients still sending their line, each with its own deadline.
class LineServerLoop {
 public:
  LineServerLoop(int epoll, int listener, const LineServerLimits& limits, LineServerHandler& handler)
      : epoll_(epoll), listener_(listener), limits_(limits), handler_(handler) {}

  // Readable when held clients may be read again.
  int wake_handle() const { return slots_->wake_handle(); }

  // Closes the clients whose time ran out.
  void expire(Steady::time_point now) {
    if (paused_until_ && now >= *paused_until_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = listener_;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event);
      paused_until_.reset();
    }
    if (now < next_expiry_) return;
    next_expiry_ = Steady::time_point::max();
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.deadline <= now) {
        const uint32_t uid = it->second.peer.uid;
        it = drop(it);
        handler_.on_connection(uid, ConnectionEvent::timed_out);
      } else {
        next_expiry_ = std::min(next_expiry_, it->second.deadline);
        ++it;
      }
    }
  }

  // Milliseconds to wait: until the next deadline or the handler's call, -1 (no limit) when nothing is due.
  int wait_ms(Steady::time_point now, std::optional<std::chrono::milliseconds> handler_due) const {
    Steady::time_point until = next_expiry_;
    if (handler_due) until = std::min(until, now + *handler_due);
    if (paused_until_) until = std::min(until, *paused_until_);
    if (until == Steady::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
  }

  // Takes the connections waiting in the backlog, at most a backlog's worth before the clients already taken are
  // read again: over-limit ones are closed at once, and each new one is read at once, so that a client that
  // already sent its line, or hung up, costs no wait for it.
  Status accept_clients() {
    const Steady::time_point now = Steady::now();
    for (int round = 0; round < kAcceptsPerWake; ++round) {
      OwnedFd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid()) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return {};
        if (error == EINTR || error == ECONNABORTED) continue;
        if (listener_broken(error)) return fail(os_error_text(error));
        // Out of descriptors or memory: accepting pauses briefly instead of spinning on the waiting client.
        epoll_event event{};
        event.data.fd = listener_;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event);
        paused_until_ = now + kAcceptPause;
        return {};
      }
      // Only the user counts here; the peer's groups are read when its line is handed out.
      const std::optional<PeerCredentials> peer = peer_of(client.get(), false);
      if (!peer) continue;
      if (!slots_->try_take(peer->uid, limits_.max_connections_per_uid)) {
        handler_.on_connection(peer->uid, ConnectionEvent::refused);
        continue;
      }
      const int fd = client.get();
      const Steady::time_point deadline = now + limits_.idle_limit;
      clients_.emplace(fd, Client{std::move(client), *peer, {}, false, false, deadline});
      next_expiry_ = std::min(next_expiry_, deadline);
      handler_.on_connection(peer->uid, ConnectionEvent::accepted);
      read_client(fd);
    }
    return {};
  }

  // Reads what the client sent, at most kReadsPerWake buffers, so that one client never holds the loop; the
  // client is watched once it has nothing more to read. A line is begun only when its user may begin one
  // (may_begin), and once begun it is read to its end.
  void read_client(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& client = it->second;
    std::array<char, 8192> buffer;
    for (int round = 0; round < kReadsPerWake; ++round) {
      if (!client.started && !may_begin(client.peer.uid)) {
        hold(it);
        return;
      }
      const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          drop(it);
        } else if (!client.watched) {
          if (watch(epoll_, fd, EPOLLIN)) client.watched = true;
          else drop(it);
        }
        return;
      }
      if (received == 0) {
        // The end of the stream ends the line; a client that sent nothing goes without a word.
        if (client.started) hand_out(it, false);
        else drop(it);
        return;
      }
      if (!client.started) {
        client.started = true;
        if (client.peer.uid != 0) reading_.insert(client.peer.uid);
        client.deadline = Steady::now() + limits_.line_limit;
        next_expiry_ = std::min(next_expiry_, client.deadline);
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(received));
      const std::size_t line_feed = chunk.find('\n');
      const std::string_view kept = chunk.substr(0, line_feed);
      client.bytes.append(kept);
      slots_->charge(client.peer.uid, kept.size());
      if (client.bytes.size() > limits_.max_line_bytes) {
        hand_out(it, true);
        return;
      }
      if (line_feed != std::string_view::npos) {
        hand_out(it, false);
        return;
      }
    }
    // More is waiting: a client not yet watched is read again at the next wake.
    if (!client.watched) {
      if (watch(epoll_, fd, EPOLLIN)) client.watched = true;
      else drop(it);
    }
  }

  // Tries the held clients again: those whose users may begin a line now are read (and the others held again).
  void resume_held() {
    resume_due_ = false;
    eventfd_t count = 0;
    ::eventfd_read(slots_->wake_handle(), &count);
    const std::vector<int> waiting(held_.begin(), held_.end());
    held_.clear();
    for (const int fd : waiting) read_client(fd);
  }
  // Whether a line of a user ended since the held clients were last tried.
  bool resume_due() const { return resume_due_; }

 private:
  static constexpr int kAcceptsPerWake = kListenBacklog;
  static constexpr int kReadsPerWake = 8;
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  struct Client {
    OwnedFd fd;
    PeerCredentials peer;
    std::string bytes;
    bool started = false;             // a first byte arrived
    bool watched = false;             // in the epoll set
    Steady::time_point deadline;      // the idle limit until the first byte, then the line limit from it
  };
  using Clients = std::unordered_map<int, Client>;

  // Takes the client out of the epoll set.
  void unwatch(Client& client) {
    if (client.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd.get(), nullptr);
    client.watched = false;
  }

  // A user (root excepted) begins one line at a time, and none while its lines hold the byte limit: its bytes
  // stay within the limit and one line, and a line begun never waits for the user's other lines.
  bool may_begin(uint32_t uid) {
    return uid == 0 || (!reading_.contains(uid) && !slots_->hold_back(uid, limits_.max_pending_bytes_per_uid));
  }

  // The client's line, if begun, is no longer being read: the user's held clients are tried again.
  void end_line(const Client& client) {
    if (!client.started || client.peer.uid == 0) return;
    reading_.erase(client.peer.uid);
    resume_due_ = true;
  }

  Clients::iterator drop(Clients::iterator it) {
    unwatch(it->second);
    end_line(it->second);
    held_.erase(it->first);
    slots_->release(it->second.peer.uid, it->second.bytes.size());
    slots_->give_back(it->second.peer.uid);
    return clients_.erase(it);
  }

  // Stops reading a client until its user may begin a line (resume_held). It leaves the epoll set: a client
  // that hung up would be reported at every wait even with no events asked for, and the loop would spin.
  void hold(Clients::iterator it) {
    unwatch(it->second);
    held_.insert(it->first);
  }

  void hand_out(Clients::iterator it, bool too_long) {
    unwatch(it->second);
    end_line(it->second);
    held_.erase(it->first);
    Client client = std::move(it->second);
    clients_.erase(it);
    ReceivedLine line;
    line.peer = client.peer;
    line.too_long = too_long;
    std::size_t charged = client.bytes.size();
    if (too_long) {
      slots_->release(client.peer.uid, charged);
      charged = 0;
    } else {
      line.bytes = std::move(client.bytes);
    }
    auto stream = std::make_unique<SocketStream>(std::move(client.fd),
                                                 StreamLimits{std::nullopt, Steady::now() + limits_.reply_limit});
    if (std::optional<PeerCredentials> peer = stream->peer()) line.peer = std::move(*peer);
    line.stream = std::make_unique<SlotStream>(std::move(stream), slots_, client.peer.uid, charged);
    handler_.on_line(std::move(line));
  }

  int epoll_;
  int listener_;
  LineServerLimits limits_;
  LineServerHandler& handler_;
  std::shared_ptr<UidSlots> slots_ = std::make_shared<UidSlots>();
  Clients clients_;
  std::unordered_set<int> held_;  // clients not read until their users may begin a line
  std::unordered_set<uint32_t> reading_;  // the users with a line begun and not yet read to its end
  bool resume_due_ = false;
  Steady::time_point next_expiry_ = Steady::time_point::max();
  std::optional<Steady::time_point> paused_until_;
};

class SocketListener final : public PipeListener {
 public:
  SocketListener(OwnedFd lock, OwnedFd socket, std::filesystem::path socket_path)
      : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {}

  ~SocketListener() override {
    // The lock is still held here, so the name is ours to remove.
    ::unlink(socket_path_.c_str());
  }

  std::expected<std::unique_ptr<PipeStream>, AcceptError> accept(const Event& stop,
                                                                  const StreamLimits& limits) override {
    while (true) {
      const auto outcome = platform::wait_either(socket_.get(), POLLIN, stop.native_handle(), std::nullopt);
      if (outcome == platform::WaitOutcome::second) return nullptr;
      if (outcome == platform::WaitOutcome::failed) {
        const int error = errno;
        return std::unexpected(AcceptError{error != ENOMEM, os_error_text(error)});
      }
      OwnedFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.valid()) return std::make_unique<SocketStream>(std::move(client), limits);
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      return std::unexpected(AcceptError{listener_broken(error), os_error_text(error)});
    }
  }

  Status serve_lines(const Event& stop, const LineServerLimits& limits, LineServerHandler& handler) override {
    raise_open_file_limit();
    OwnedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return fail(last_os_error());
    LineServerLoop loop{epoll.get(), socket_.get(), limits, handler};
    if (!watch(epoll.get(), socket_.get(), EPOLLIN) || !watch(epoll.get(), stop.native_handle(), EPOLLIN) ||
        !watch(epoll.get(), loop.wake_handle(), EPOLLIN)) {
      return fail(last_os_error());
    }
    std::array<epoll_event, 256> events{};
    while (true) {
      const Steady::time_point now = Steady::now();
      loop.expire(now);
      while (loop.resume_due()) loop.resume_held();
      const std::optional<std::chrono::milliseconds> handler_due = handler.on_wake();
      const int ready =
          ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), loop.wait_ms(now, handler_due));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop.native_handle()) return {};
        if (fd == socket_.get()) {
          if (Status accepted = loop.accept_clients(); !accepted) return accepted;
        } else if (fd == loop.wake_handle()) {
          loop.resume_held();
        } else {
          loop.read_client(fd);
        }
      }
    }
  }

 private:
  OwnedFd lock_;
  OwnedFd socket_;
  std::filesystem::path socket_path_;
};

// Creates the service's folder (0755). As root, a folder another user owns or may write to is refused: its
// lock and socket names could be taken or replaced.
Result<OwnedFd> open_service_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(step_error("create", folder));
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(step_error("open", folder));
  if (Status vetted = vet_service_folder(dir.get(), folder); !vetted) return fail(std::move(vetted.error()));
  return dir;
}

// The lock file, readable and writable by its owner alone: a lock taken on any handle, even a read-only one,
// would keep the service from starting, so a lock file that others could open (left by an older version, or
// not ours) is replaced first.
Result<OwnedFd> open_lock_file(int dir, const std::filesystem::path& lock_path) {
  struct stat info {};
  if (::fstatat(dir, kLockFileName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid())) {
    if (::unlinkat(dir, kLockFileName, 0) != 0) return fail(step_error("remove", lock_path));
  }
  OwnedFd lock(::openat(dir, kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail(step_error("open", lock_path));
  return lock;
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
  auto lock = open_lock_file(dir->get(), lock_path);
  if (!lock) return fail(lock.error());
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return fail(step_error("lock", lock_path));

  // A socket left by an earlier run that ended without cleaning up (or an empty folder in its place).
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT &&
      (errno != EISDIR || ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0)) {
    return fail(step_error("remove stale", socket_path));
  }
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(step_error("socket", socket_path));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(step_error("bind", socket_path));
  }
  // Local users read and write, like the pipe's descriptor allows them.
  if (::fchmodat(dir->get(), name.c_str(), 0666, 0) != 0 || ::listen(socket.get(), kListenBacklog) != 0) {
    std::string error = step_error("listen", socket_path);
    ::unlinkat(dir->get(), name.c_str(), 0);
    return fail(std::move(error));
  }
  return std::make_unique<SocketListener>(std::move(*lock), std::move(socket), socket_path);
}

Result<std::unique_ptr<PipeStream>> connect_pipe(const std::filesystem::path& socket_path,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(last_os_error());
  // A full backlog is a busy service, not a failure: the connect waits for room until the deadline (the send
  // time-out bounds a local stream socket's wait for its listener's backlog).
  while (true) {
    // At least one attempt, however little time is left (a zero time-out would mean no limit).
    const auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Steady::now()),
                               std::chrono::microseconds(1));
    const timeval wait{static_cast<time_t>(left.count() / 1'000'000),
                       static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return fail(last_os_error());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    if (errno != EINTR && errno != EAGAIN) return fail(last_os_error());
    if (Steady::now() >= deadline) return fail(os_error_text(ETIMEDOUT));
  }
  const timeval no_wait{};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &no_wait, sizeof no_wait) != 0 ||
      ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(last_os_error());
  }
  const std::optional<PeerCredentials> owner = peer_of(socket.get());
  if (!owner || (owner->uid != 0 && owner->uid != ::geteuid())) return fail("unexpected owner");
  return std::make_unique<SocketStream>(std::move(socket), StreamLimits{std::nullopt, deadline});
}

}  // namespace tallowen::platform

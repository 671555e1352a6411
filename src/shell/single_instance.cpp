#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/app_dirs.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

namespace tallowen::shell {

namespace {

using tallowen::platform::last_os_error;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHandoverLimitBytes = 65'536;
constexpr auto kClaimDeadline = std::chrono::seconds(10);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(50);
constexpr int kExchangeTimeoutSeconds = 10;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, int seconds) {
  const timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads up to the first line feed (not included); none when the peer stops early or sends too much.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= kHandoverLimitBytes) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return std::nullopt;
}

std::string encode(const Handover& handover) {
  const nlohmann::json message = {{"arguments", handover.arguments}, {"cwd", handover.cwd.string()}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Handover> decode(std::string_view line) {
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto arguments = message.find("arguments");
  const auto cwd = message.find("cwd");
  if (arguments == message.end() || !arguments->is_array() || cwd == message.end() || !cwd->is_string())
    return std::nullopt;
  Handover handover;
  for (const nlohmann::json& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    handover.arguments.push_back(argument.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

// The socket a stop signal removes on its way: a fixed buffer, as the handler may use nothing else.
char g_socket_to_remove[sizeof(sockaddr_un::sun_path)] = {};

extern "C" void remove_socket_and_end(int signal_number) {
  if (g_socket_to_remove[0] != '\0') ::unlink(g_socket_to_remove);
  // The signal's own end follows once the handler returns: the process ends as the signal says.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// SIGTERM (a logout, `kill`) and SIGINT (Ctrl+C) end the process as before, without leaving the socket behind,
// wherever it lives (the folder under ~/.cache used without XDG_RUNTIME_DIR outlives the session).
void remove_socket_on_stop_signals(const std::filesystem::path& socket_path) {
  std::memcpy(g_socket_to_remove, socket_path.c_str(), socket_path.native().size() + 1);
  struct sigaction action {};
  action.sa_handler = remove_socket_and_end;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT}) ::sigaction(signal_number, &action, nullptr);
}

enum class HandoverOutcome { accepted, nobody_listening };

// Gives the hand-over to the instance listening at the socket.
tallowen::Result<HandoverOutcome> hand_over(const sockaddr_un& address, const Handover& mine) {
  platform::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tallowen::fail(fmt::format("socket: {}", last_os_error()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return HandoverOutcome::nobody_listening;
    return tallowen::fail(fmt::format("connect to the running instance: {}", last_os_error()));
  }
  if (!peer_is_same_user(fd.get())) return tallowen::fail("the running instance belongs to another user");
  set_timeouts(fd.get(), kExchangeTimeoutSeconds);
  if (!send_all(fd.get(), encode(mine)))
    return tallowen::fail(fmt::format("send to the running instance: {}", last_os_error()));
  const auto reply = read_line(fd.get());
  if (!reply || *reply != "ok") return tallowen::fail("the running instance did not accept the start");
  return HandoverOutcome::accepted;
}

}  // namespace

tallowen::Result<std::filesystem::path> instance_folder(std::string_view identifier) {
  return tallowen::platform::private_runtime_dir(identifier);
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(stop_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof(one)) < 0) {
    // The server thread also ends when the socket closes below; nothing else to do.
  }
  if (server_.joinable()) server_.join();
  g_socket_to_remove[0] = '\0';
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);  // releases the lock
}

tallowen::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& folder,
                                                                        const Handover& mine) {
  const std::filesystem::path lock_path = folder / "instance.lock";
  const std::filesystem::path socket_path = folder / "instance.sock";
  const auto address = socket_address(socket_path);
  if (!address) return tallowen::fail(fmt::format("socket path {} is too long", socket_path.string()));

  platform::OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return tallowen::fail(fmt::format("open {}: {}", lock_path.string(), last_os_error()));

  const auto deadline = Clock::now() + kClaimDeadline;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance: a socket left by an earlier run is stale now that the lock is ours.
      ::unlink(socket_path.c_str());
      platform::OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return tallowen::fail(fmt::format("socket: {}", last_os_error()));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return tallowen::fail(fmt::format("bind {}: {}", socket_path.string(), last_os_error()));
      if (::listen(listener.get(), 8) != 0)
        return tallowen::fail(fmt::format("listen {}: {}", socket_path.string(), last_os_error()));
      platform::OwnedFd stop(::eventfd(0, EFD_CLOEXEC));
      if (stop.get() < 0) return tallowen::fail(fmt::format("eventfd: {}", last_os_error()));
      remove_socket_on_stop_signals(socket_path);
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(lock.release(), listener.release(), stop.release(), socket_path));
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return tallowen::fail(fmt::format("lock {}: {}", lock_path.string(), last_os_error()));

    auto outcome = hand_over(*address, mine);
    if (!outcome) return tallowen::fail(std::move(outcome.error()));
    if (*outcome == HandoverOutcome::accepted) return std::unique_ptr<SingleInstance>();
    // The running instance is still starting (or ending): try again shortly.
    if (Clock::now() >= deadline)
      return tallowen::fail(fmt::format("another instance holds {} but does not answer", lock_path.string()));
    std::this_thread::sleep_for(kConnectRetryPause);
  }
}

void SingleInstance::serve(std::function<void(Handover)> received) {
  server_ = std::thread([this, received = std::move(received)] { accept_loop(received); });
}

void SingleInstance::accept_loop(const std::function<void(Handover)>& received) const {
  while (true) {
    pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    platform::OwnedFd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    if (!peer_is_same_user(connection.get())) continue;
    set_timeouts(connection.get(), kExchangeTimeoutSeconds);
    const auto line = read_line(connection.get());
    if (!line) continue;
    auto handover = decode(*line);
    if (!handover || !send_all(connection.get(), "ok\n")) continue;
    received(std::move(*handover));
  }
}

}  // namespace tallowen::shell

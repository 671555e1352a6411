// The service manager on Linux: systemd's notify protocol, signals as controls.
#include "platform/service_control.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

std::optional<uint32_t> control_for_signal(uint32_t signal_number) {
  if (signal_number == SIGTERM) return kControlStop;
  if (signal_number == SIGPWR) return kControlPreshutdown;
  return std::nullopt;
}

std::string notify_message(const ServiceStatus& status) {
  switch (status.current_state) {
    case ServiceState::running:
      return "READY=1\nSTATUS=running";
    case ServiceState::stop_pending: {
      std::string message = "STOPPING=1\nSTATUS=stopping";
      if (status.wait_hint_ms != 0) {
        message += fmt::format("\nEXTEND_TIMEOUT_USEC={}", uint64_t{status.wait_hint_ms} * 1000);
      }
      return message;
    }
    case ServiceState::start_pending:
      return "STATUS=starting";
    case ServiceState::stopped:
      return "STATUS=stopped";
  }
  return "STATUS=unknown";
}

Status send_notify(const std::string& socket_name, const std::string& message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() >= sizeof address.sun_path) return fail("notify socket: " + os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  if (socket_name.front() == '@') {
    address.sun_path[0] = '\0';  // abstract name
  } else {
    ++length;  // the terminating NUL of a path name
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("notify socket: " + last_os_error());
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  if (sent < 0) return fail("notify " + socket_name + ": " + os_error_text(error));
  return {};
}

class SystemdServiceControl final : public ServiceControl {
 public:
  Status run_dispatcher(std::string_view, std::function<void()> entry) override {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || *socket_name == '\0') {
      return fail("not started by the service manager (NOTIFY_SOCKET is not set)");
    }
    {
      std::lock_guard lock(mutex_);
      notify_socket_ = socket_name;
    }
    // Children started later must not speak for this service.
    ::unsetenv("NOTIFY_SOCKET");

    // Controls arrive as signals; blocked here, every thread started from now on inherits the mask.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGPWR);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &controls, nullptr); error != 0) {
      return fail("block control signals: " + os_error_text(error));
    }
    const int signals = ::signalfd(-1, &controls, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) return fail("signalfd: " + last_os_error());

    Event entry_done;
    {
      std::lock_guard lock(mutex_);
      dispatching_ = true;
    }
    std::thread service_thread([&entry, &entry_done] {
      entry();
      entry_done.set();
    });
    while (true) {
      const auto outcome = platform::wait_either(signals, POLLIN, entry_done.native_handle(), std::nullopt);
      if (outcome == platform::WaitOutcome::second) break;
      if (outcome != platform::WaitOutcome::first) continue;
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const std::optional<uint32_t> control = control_for_signal(info.ssi_signo);
      if (!control) continue;
      ServiceControlHandler handler;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      if (handler) handler(*control);
    }
    service_thread.join();
    ::close(signals);
    std::lock_guard lock(mutex_);
    dispatching_ = false;
    handler_ = nullptr;
    return {};
  }

  Status register_control_handler(std::string_view, ServiceControlHandler handler) override {
    std::lock_guard lock(mutex_);
    if (!dispatching_) return fail("the service control dispatcher is not running");
    handler_ = std::move(handler);
    return {};
  }

  Status set_status(const ServiceStatus& status) override {
    std::string socket_name;
    {
      std::lock_guard lock(mutex_);
      socket_name = notify_socket_;
    }
    if (socket_name.empty()) return fail("not started by the service manager (NOTIFY_SOCKET is not set)");
    return send_notify(socket_name, notify_message(status));
  }

 private:
  std::mutex mutex_;
  std::string notify_socket_;
  bool dispatching_ = false;
  ServiceControlHandler handler_;
};

}  // namespace

ServiceControl& system_service_control() {
  static SystemdServiceControl instance;
  return instance;
}

}  // namespace tallowen::platform

// Running as a system service: the process hands its main thread to the service manager, which starts the
// service's entry on a thread of its own, delivers controls to a registered handler and receives status
// reports. Linux: a systemd unit of Type=notify. The notify protocol (datagrams to NOTIFY_SOCKET) is spoken
// here; SIGTERM arrives as the stop control and SIGPWR as the preshutdown control.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

enum class ServiceState : uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

// Control codes delivered to the handler, and the handler's answers.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// Bits of `controls_accepted`.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;

inline constexpr uint32_t kServiceOwnProcess = 0x10;

struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  ServiceState current_state = ServiceState::stopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
};

// Receives one control code and answers kNoError or kErrorCallNotImplemented. Runs on the dispatcher's thread.
using ServiceControlHandler = std::function<uint32_t(uint32_t control)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Blocks the calling thread as the dispatcher: runs `entry` on a new thread, delivers controls until the
  // entry has returned. Fails at once when the process was not started by the service manager.
  virtual Status run_dispatcher(std::string_view service_name, std::function<void()> entry) = 0;
  // Installs the handler of the running service; fails outside a dispatcher.
  virtual Status register_control_handler(std::string_view service_name, ServiceControlHandler handler) = 0;
  virtual Status set_status(const ServiceStatus& status) = 0;
};

// The machine's service manager.
ServiceControl& system_service_control();

}  // namespace tallowen::platform

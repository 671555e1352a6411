// Test double of the service manager: runs the entry on a thread, lets the test deliver controls, records
// every status report, and can refuse to register the handler.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_control.hpp"

namespace tallowen::platform {

class FakeServiceControl final : public ServiceControl {
 public:
  std::optional<std::string> register_error;  // register_control_handler fails with it

  Status run_dispatcher(std::string_view service_name, std::function<void()> entry) override;
  Status register_control_handler(std::string_view service_name, ServiceControlHandler handler) override;
  Status set_status(const ServiceStatus& status) override;

  // Waits until a handler is registered, then hands it the control; returns its answer.
  uint32_t deliver(uint32_t control);
  std::vector<ServiceStatus> statuses() const;
  std::string registered_name() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ServiceControlHandler handler_;
  std::string registered_name_;
  std::vector<ServiceStatus> statuses_;
};

}  // namespace tallowen::platform

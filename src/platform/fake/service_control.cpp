#include "platform/fake/service_control.hpp"

#include <thread>

namespace tallowen::platform {

Status FakeServiceControl::run_dispatcher(std::string_view, std::function<void()> entry) {
  std::thread service_thread(std::move(entry));
  service_thread.join();
  return {};
}

Status FakeServiceControl::register_control_handler(std::string_view service_name, ServiceControlHandler handler) {
  if (register_error) return fail(*register_error);
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  registered_name_ = service_name;
  changed_.notify_all();
  return {};
}

Status FakeServiceControl::set_status(const ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(status);
  return {};
}

uint32_t FakeServiceControl::deliver(uint32_t control) {
  ServiceControlHandler handler;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return static_cast<bool>(handler_); });
    handler = handler_;
  }
  return handler(control);
}

std::vector<ServiceStatus> FakeServiceControl::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::string FakeServiceControl::registered_name() const {
  std::lock_guard lock(mutex_);
  return registered_name_;
}

}  // namespace tallowen::platform

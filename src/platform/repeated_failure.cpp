#include "platform/repeated_failure.hpp"

namespace tallowen::platform {

bool RepeatedFailure::failed(std::string_view cause) {
  std::lock_guard lock(mutex_);
  if (cause_ == cause) {
    ++count_;
    return false;
  }
  if (cause_) log_cleared();
  cause_ = std::string(cause);
  count_ = 1;
  return true;
}

bool RepeatedFailure::succeeded() {
  std::lock_guard lock(mutex_);
  if (!cause_) return false;
  log_cleared();
  cause_.reset();
  count_ = 0;
  return true;
}

void RepeatedFailure::log_cleared() {
  log_info(target_, "{} failed {} time(s) in a row with: {}", subject_, count_, *cause_);
}

}  // namespace tallowen::platform

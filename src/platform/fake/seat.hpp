// A seat whose active user the test names.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/seat.hpp"

namespace tallowen::platform {

class FakeSeat final : public Seat {
 public:
  explicit FakeSeat(std::optional<uint32_t> user = std::nullopt) { set_user(user); }

  std::optional<uint32_t> active_user() const override {
    const int64_t user = user_.load();
    if (user < 0) return std::nullopt;
    return static_cast<uint32_t>(user);
  }
  void set_user(std::optional<uint32_t> user) { user_.store(user ? static_cast<int64_t>(*user) : -1); }

 private:
  std::atomic<int64_t> user_{-1};
};

}  // namespace tallowen::platform

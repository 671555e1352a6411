// Test double of the machine's resolver: `answer` gives each name's lookup (not found when unset), and every
// name asked is recorded. Lookups may come from other threads (the self-check resolves on one of its own).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_lookup.hpp"

namespace tallowen::platform {

class FakeHostResolver final : public HostResolver {
 public:
  explicit FakeHostResolver(std::function<HostLookup(std::string_view)> answer = {}) : answer_(std::move(answer)) {}

  HostLookup lookup(std::string_view name) override {
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(name);
    }
    if (answer_) return answer_(name);
    return HostLookup{HostLookupStatus::not_found, {}, {}};
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::function<HostLookup(std::string_view)> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace tallowen::platform

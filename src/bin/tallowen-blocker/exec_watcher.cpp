#include "exec_watcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "service_log.hpp"
#include "tick.hpp"

namespace tallowen::blocker {

namespace {

constexpr std::chrono::milliseconds kWaitSlice{250};  // how soon a stop request is seen

std::shared_ptr<const KillOrders> current_orders(const ServiceShared& shared) {
  std::lock_guard lock(shared.kill_orders->mutex);
  return shared.kill_orders->value;
}

}  // namespace

void handle_starts(const ServiceShared& shared, std::span<const uint32_t> pids, uint32_t first_login_uid,
                   tallowen::platform::ProcessTable& processes) {
  const std::shared_ptr<const KillOrders> orders = current_orders(shared);
  if (orders->executables.empty()) {
    // Nothing to end: the starts are not looked at, so the process list must look at every process again.
    if (!pids.empty()) processes.start_notices(tallowen::platform::StartNotices::missed);
    return;
  }
  // A fork and its exec can both name one process in a wake; it is ended and charged once.
  std::vector<uint32_t> started(pids.begin(), pids.end());
  std::ranges::sort(started);
  started.erase(std::ranges::unique(started).begin(), started.end());
  std::vector<tallowen::blocking::ProcessEntry> killed;
  for (const uint32_t pid : started) {
    std::optional<tallowen::blocking::ProcessEntry> ended =
        tallowen::blocking::kill_started_process(orders->executables, first_login_uid, pid, processes);
    if (ended) killed.push_back(std::move(*ended));
  }
  blocker::hand_over_kills(shared, orders->live, killed, first_login_uid);
}

std::jthread spawn_exec_watcher(ServiceShared shared) {
  auto subscribed = tallowen::platform::subscribe_process_starts();
  if (!subscribed) {
    blocker::write_log(fmt::format(
        "program start notices unavailable ({}): blocked programs are ended by the one-second pass",
        subscribed.error()));
    return {};
  }
  return std::jthread([shared = std::move(shared), events = std::move(*subscribed)](std::stop_token stop) {
    using tallowen::platform::StartNotices;
    tallowen::platform::ProcessTable& processes = tallowen::platform::system_process_table();
    const uint32_t first_login_uid = tallowen::platform::first_login_uid();
    std::array<uint32_t, kNoticesPerWake> pids{};
    processes.start_notices(StartNotices::on);
    while (!stop.stop_requested()) {
      const auto starts = events->wait(pids, kWaitSlice);
      if (!starts) {
        processes.start_notices(StartNotices::off);
        blocker::write_log(fmt::format(
            "program start notices failed ({}): blocked programs are ended by the one-second pass", starts.error()));
        return;
      }
      // Dropped notices leave the process list to look at every process again at the next pass.
      if (starts->overflowed) processes.start_notices(StartNotices::missed);
      if (starts->ended) processes.process_ended();
      handle_starts(shared, std::span<const uint32_t>(pids.data(), starts->count), first_login_uid, processes);
    }
    processes.start_notices(StartNotices::off);
  });
}

}  // namespace tallowen::blocker

#include "exec_watcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "platform/event.hpp"
#include "service_log.hpp"
#include "tick.hpp"

namespace tallowen::blocker {

namespace {

// A wake-up that finds this many notices waiting is taken for a storm of starts, whose notices are then
// gathered for kGatherPause before each wait.
constexpr std::size_t kStormNotices = 2;
constexpr std::chrono::milliseconds kGatherPause{5};

std::shared_ptr<const KillOrders> current_orders(const ServiceShared& shared) {
  std::lock_guard lock(shared.kill_orders->mutex);
  return shared.kill_orders->value;
}

// Which program starts in the batch belong to a process whose end comes later in the same batch: it is gone
// already, and reading it would only fail (most starts of a storm of short programs).
std::vector<bool> ended_in_batch(std::span<const tallowen::platform::ProcessNotice> notices) {
  std::vector<bool> gone(notices.size(), false);
  std::vector<uint32_t> ends_after;
  for (std::size_t i = notices.size(); i-- > 0;) {
    const tallowen::platform::ProcessNotice& notice = notices[i];
    if (notice.event == tallowen::platform::ProcessEvent::ended) ends_after.push_back(notice.pid);
    else gone[i] = std::ranges::find(ends_after, notice.pid) != ends_after.end();
  }
  return gone;
}

}  // namespace

void handle_notices(const ServiceShared& shared, std::span<const tallowen::platform::ProcessNotice> notices,
                    uint32_t first_login_uid, tallowen::platform::ProcessTable& processes) {
  using tallowen::platform::ProcessEvent;
  const std::shared_ptr<const KillOrders> orders = current_orders(shared);
  if (orders->executables.empty()) {
    // Nothing to end: the notices are not followed, so the process list must look at every process again.
    if (!notices.empty()) processes.start_notices(tallowen::platform::StartNotices::missed);
    return;
  }
  // In the kernel's order, so that a process id reused within one wake names the right process. A process
  // ended here can be named again before its end is noticed (a program that started another at once): it is
  // ended and charged once.
  std::vector<tallowen::blocking::ProcessEntry> killed;
  std::vector<uint32_t> killed_pids;  // until their end is noticed
  const std::vector<bool> gone = ended_in_batch(notices);
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const tallowen::platform::ProcessNotice& notice = notices[i];
    if (notice.event == ProcessEvent::ended) {
      processes.process_ended(notice.pid);
      std::erase(killed_pids, notice.pid);
      continue;
    }
    if (gone[i] || std::ranges::find(killed_pids, notice.pid) != killed_pids.end()) continue;
    std::optional<tallowen::blocking::ProcessEntry> killed_now =
        tallowen::blocking::kill_started_process(orders->executables, first_login_uid, notice.pid, processes);
    if (killed_now) {
      killed_pids.push_back(notice.pid);
      killed.push_back(std::move(*killed_now));
    }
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
    // Sleeps until the kernel has something to say or a stop is asked for: nothing wakes it on a quiet machine.
    tallowen::platform::Event stopping;
    const std::stop_callback on_stop(stop, [&stopping] { stopping.set(); });
    std::array<tallowen::platform::ProcessNotice, kNoticesPerWake> notices{};
    processes.start_notices(StartNotices::on);
    while (!stop.stop_requested()) {
      const auto got = events->wait(notices, stopping);
      if (!got) {
        processes.start_notices(StartNotices::off);
        blocker::write_log(fmt::format(
            "program start notices failed ({}): blocked programs are ended by the one-second pass", got.error()));
        return;
      }
      // Dropped notices leave the process list to look at every process again at the next pass.
      if (got->overflowed) processes.start_notices(StartNotices::missed);
      handle_notices(shared, std::span<const tallowen::platform::ProcessNotice>(notices.data(), got->count),
                     first_login_uid, processes);
      // A wake-up that found several notices waiting is a storm of starts, where a wake-up costs more than the
      // notices it brings: the next ones are gathered for a moment, so that one wake-up handles several (a
      // blocked program may live that long more). A quiet machine's notices come one at a time, at once.
      if (got->count >= kStormNotices) stopping.wait_for(kGatherPause);
    }
    processes.start_notices(StartNotices::off);
  });
}

}  // namespace tallowen::blocker

#include "exec_watcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/thread.hpp"
#include "service_log.hpp"
#include "tick.hpp"

namespace tallowen::blocker {

namespace {

// How long a watcher with nothing to watch sleeps between looks of its own (a change of the orders wakes it).
constexpr std::chrono::hours kUnwatchedSleep{24};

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
        tallowen::blocking::terminate_started_process(orders->executables, first_login_uid, notice.pid, processes);
    if (killed_now) {
      killed_pids.push_back(notice.pid);
      killed.push_back(std::move(*killed_now));
    }
  }
  blocker::hand_over_kills(shared, orders->live, killed, first_login_uid);
}

std::chrono::microseconds GatherPause::after_wake(std::size_t starts) {
  if (starts <= 1) {
    busy_wakes_ = 0;
    pause_ = std::chrono::microseconds{0};
    return pause_;
  }
  if (++busy_wakes_ < kBurstWakes) return std::chrono::microseconds{0};
  pause_ = pause_.count() == 0 ? kFirstGatherPause : std::min(pause_ * 2, kMaxGatherPause);
  return pause_;
}

namespace {

// Ends what the orders block among all processes, as a pass would: the programs started before the subscription,
// or whose notices the kernel dropped, have no notice to come. Listing every process is long work: a real-time
// watcher does it at ordinary priority, so that it keeps no processor from other programs meanwhile.
void catch_up(const ServiceShared& shared, uint32_t first_login_uid, tallowen::platform::ProcessTable& processes,
              bool real_time) {
  if (real_time) static_cast<void>(tallowen::platform::lower_to_ordinary(0));
  const std::shared_ptr<const KillOrders> orders = current_orders(shared);
  const std::vector<tallowen::blocking::ProcessEntry> killed =
      tallowen::blocking::terminate_processes_for_senders(orders->executables, first_login_uid, processes);
  blocker::hand_over_kills(shared, orders->live, killed, first_login_uid);
  if (real_time) static_cast<void>(tallowen::platform::raise_to_real_time(0));
}

// A flood of changes of the orders changes the names the kernel wakes the watcher for at most this often.
constexpr std::chrono::milliseconds kNamesEvery{100};

// How many program names of each user (none: any user's starts) the kernel's filter has no room for.
using LeftOut = std::map<std::optional<uint32_t>, std::size_t>;

// Says once per change for which users the filter holds only part of the names, each user's line counted against
// that user's share of the log.
void report_left_out(const std::vector<tallowen::platform::WakeName>& names, LeftOut& reported) {
  LeftOut left_out;
  for (const tallowen::platform::WakeName& name : names) ++left_out[name.user];
  for (const auto& [user, count] : left_out) {
    if (const auto found = reported.find(user); found != reported.end() && found->second == count) continue;
    if (user) {
      blocker::write_user_log(*user, fmt::format("uid {}: the program-start filter has no room for {} of the user's "
                                                 "program name(s): their starts are ended within a second",
                                                 *user, count));
    } else {
      blocker::write_log(fmt::format("the program-start filter has no room for {} program name(s) of orders for every "
                                     "user: their starts are ended within a second",
                                     count));
    }
  }
  reported = std::move(left_out);
}

// Hands the programs the orders name to the notices, so that their starts wake the watcher, with a new `unwatch`
// for the next change of the orders; false when the orders name no program any more, or a stop is asked for.
// It stays at real-time priority: lowered, on a busy machine the watcher could wait seconds for a processor
// before it reads a notice again (thousands of names take a millisecond or two).
bool follow_orders(tallowen::platform::ProcessStartEvents& events, KillOrdersCell& orders, uint32_t first_login_uid,
                   std::shared_ptr<tallowen::platform::Event>& unwatch, const std::stop_token& stop,
                   LeftOut& reported, std::optional<std::string>& failure) {
  std::shared_ptr<const KillOrders> current;
  {
    std::lock_guard lock(orders.mutex);
    if (orders.value->executables.empty() || stop.stop_requested()) return false;
    current = orders.value;
    unwatch = std::make_shared<tallowen::platform::Event>();
    orders.unwatch = unwatch;
  }
  const auto left_out =
      events.wake_for(tallowen::blocking::started_program_names(current->executables, first_login_uid));
  if (!left_out) {
    failure = left_out.error();
    return false;
  }
  report_left_out(*left_out, reported);
  return true;
}

// Follows the notices until the orders name no program any more, or a stop is asked for; the failure's text when
// the notices fail.
std::optional<std::string> watch(tallowen::platform::ProcessStartEvents& events, const ServiceShared& shared,
                                 uint32_t first_login_uid, tallowen::platform::ProcessTable& processes,
                                 bool real_time, const std::stop_token& stop) {
  using tallowen::platform::StartNotices;
  std::array<tallowen::platform::ProcessNotice, kNoticesPerWake> notices{};
  GatherPause gather;
  std::optional<std::string> failure;
  std::shared_ptr<tallowen::platform::Event> unwatch;
  LeftOut reported;
  if (!follow_orders(events, *shared.kill_orders, first_login_uid, unwatch, stop, reported, failure)) return failure;
  auto named_at = std::chrono::steady_clock::now();
  const tallowen::platform::Event never;
  processes.start_notices(StartNotices::on);
  catch_up(shared, first_login_uid, processes, real_time);
  while (!stop.stop_requested()) {
    // Any change of the orders sets `unwatch`, ending the wait; soon after the last hand-over of names, the
    // watcher follows the notices until the next one is due instead.
    const tallowen::platform::Event* ends_wait = unwatch.get();
    std::optional<std::chrono::milliseconds> limit;
    if (unwatch->is_set()) {
      const auto since = std::chrono::steady_clock::now() - named_at;
      if (since >= kNamesEvery) {
        if (!follow_orders(events, *shared.kill_orders, first_login_uid, unwatch, stop, reported, failure)) break;
        named_at = std::chrono::steady_clock::now();
        // What is queued is read at once: a start that woke nothing under the old names (the kernel holds it
        // until its next read) is judged by the new orders now, not a second later.
        ends_wait = &never;
        limit = std::chrono::milliseconds(0);
      } else {
        ends_wait = &never;
        limit = std::chrono::ceil<std::chrono::milliseconds>(kNamesEvery - since);
      }
    }
    // Sleeps until the kernel has something to say or a stop is asked for: nothing wakes it on a quiet machine.
    const auto got = events.wait(notices, *ends_wait, limit);
    if (!got) {
      failure = got.error();
      break;
    }
    // Dropped notices leave the process list to look at every process again, at once.
    if (got->overflowed) processes.start_notices(StartNotices::missed);
    handle_notices(shared, std::span<const tallowen::platform::ProcessNotice>(notices.data(), got->count),
                   first_login_uid, processes);
    if (got->overflowed) catch_up(shared, first_login_uid, processes, real_time);
    if (current_orders(shared)->executables.empty()) break;
    // Only starts wake the wait: the ends that came with them tell nothing of a burst.
    const auto starts = static_cast<std::size_t>(std::ranges::count_if(
        notices.begin(), notices.begin() + static_cast<std::ptrdiff_t>(got->count),
        [](const tallowen::platform::ProcessNotice& notice) {
          return notice.event == tallowen::platform::ProcessEvent::started;
        }));
    if (const std::chrono::microseconds pause = gather.after_wake(starts); pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }
  processes.start_notices(StartNotices::off);
  return failure;
}

}  // namespace

std::jthread spawn_exec_watcher(ServiceShared shared, tallowen::platform::ProcessTable& processes) {
  return std::jthread([shared = std::move(shared), &processes](std::stop_token stop) {
    const uint32_t first_login_uid = tallowen::platform::first_login_uid();
    // A blocked program runs until the watcher looks: on a busy machine the watcher must not wait for a processor
    // behind other programs. Its work is short, a little for each program that starts.
    const Status raised = tallowen::platform::raise_to_real_time(0);
    if (!raised) {
      blocker::write_log(fmt::format("program start notices are read at ordinary priority ({})", raised.error()));
    }
    KillOrdersCell& orders = *shared.kill_orders;
    const std::stop_callback on_stop(stop, [&orders] {
      std::lock_guard lock(orders.mutex);
      if (orders.unwatch) orders.unwatch->set();
      orders.changed.notify();
    });
    std::string last_failure;
    std::string last_refusal;  // of the kernel's filter
    const auto report = [&last_failure](const std::string& failure, std::string_view what) {
      if (failure == last_failure) return;
      last_failure = failure;
      blocker::write_log(fmt::format("program start notices {} ({}): blocked programs are ended by the one-second pass",
                                     what, failure));
    };
    while (!stop.stop_requested()) {
      // No program ordered: no subscription; only a change of the orders wakes the watcher.
      if (current_orders(shared)->executables.empty()) {
        orders.changed.wait_for(kUnwatchedSleep);
        continue;
      }
      auto subscribed = tallowen::platform::subscribe_filtered_process_starts();
      if (!subscribed) {
        if (subscribed.error() != last_refusal) {
          last_refusal = subscribed.error();
          blocker::write_log(
              fmt::format("program start notices unfiltered ({}): every program start wakes the service", last_refusal));
        }
        subscribed = tallowen::platform::subscribe_process_connector();
      }
      if (!subscribed) {
        report(subscribed.error(), "unavailable");
        orders.changed.wait_for(kUnwatchedSleep);  // tried again when the orders change
        continue;
      }
      last_failure.clear();
      const std::optional<std::string> failure =
          watch(**subscribed, shared, first_login_uid, processes, raised.has_value(), stop);
      {
        std::lock_guard lock(orders.mutex);
        orders.unwatch.reset();
      }
      subscribed->reset();  // the subscription ends with its socket
      if (failure) {
        report(*failure, "failed");
        orders.changed.wait_for(kUnwatchedSleep);
      }
    }
  });
}

}  // namespace tallowen::blocker

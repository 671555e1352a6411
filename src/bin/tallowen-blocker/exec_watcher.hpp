// The program-start watcher: ends a blocked program as it starts, from the kernel's notices of program starts,
// with the name, protection and owner rules of the tick's pass and the same blocked starts (handed over: it never waits
// for the store's lock); the notices of process ends keep the process list exact between its listings. It
// subscribes to the notices only while a started order names a program, and closes the subscription once none
// does: with nothing to end, no start on the machine wakes the service. The one-second pass remains the
// backstop, and the only path where the notices are not available (logged once per distinct reason).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/process_starts.hpp"
#include "platform/process_table.hpp"
#include "service_shared.hpp"

namespace tallowen::blocker {

// Handles at most this many notices per wake-up; later ones wait for the next.
inline constexpr std::size_t kNoticesPerWake = 256;

// Under a sustained storm of starts a wake-up costs more than the notices it brings: the watcher then pauses a
// moment before its next wait, so that one wake-up handles several (a blocked program lives that much longer).
inline constexpr unsigned kBurstWakes = 3;  // wake-ups in a row that found several program starts
inline constexpr std::chrono::microseconds kFirstGatherPause{250};
inline constexpr std::chrono::microseconds kMaxGatherPause{2'000};

class GatherPause {
 public:
  // The pause before the next wait after a wake-up that found `starts` program starts: none while wake-ups find
  // at most one; from the kBurstWakes-th wake-up in a row that found several, kFirstGatherPause, doubled at each
  // further one up to kMaxGatherPause; none again from the first wake-up that finds one.
  std::chrono::microseconds after_wake(std::size_t starts);

 private:
  unsigned busy_wakes_ = 0;
  std::chrono::microseconds pause_{0};
};

// Follows one wake's notices in order: ends what the current kill orders block among the processes that started
// a program (one look at the program's name, more only when the orders name it), and tells the process list of
// every end; nothing at all while no order is in force.
void handle_notices(const ServiceShared& shared, std::span<const tallowen::platform::ProcessNotice> notices,
                    uint32_t first_login_uid, tallowen::platform::ProcessTable& processes);

// Watches program starts on its own thread until a stop is requested, subscribed while the started orders name
// a program: through the kernel's filter, which wakes it only for the programs the orders name, started by a user
// whose processes they may end (handed to it at each change of the orders, at most every 100 ms; names beyond a
// user's share of the filter logged once per change), else through the process connector (the filter's refusal
// logged once per distinct reason). Once subscribed, and after the kernel dropped notices, it looks at every
// process once, as a pass would (what started before has no notice to come); without notices (not root, or a
// kernel without either) it logs why and waits for the next change of the orders to try again. It waits at
// real-time priority where it may (logged once when it may not), and lists every process at ordinary priority.
std::jthread spawn_exec_watcher(ServiceShared shared, tallowen::platform::ProcessTable& processes =
                                                          tallowen::platform::system_process_table());

}  // namespace tallowen::blocker

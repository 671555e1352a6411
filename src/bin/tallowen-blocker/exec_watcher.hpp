// The program-start watcher: ends a blocked program as it starts, from the kernel's notices of program starts,
// with the name, protection and owner rules of the tick's pass and the same hits (handed over: it never waits
// for the store's lock); the notices of process ends keep the process list exact between its listings. The
// one-second pass remains the backstop, and the only path where the notices are not available (logged once).
#pragma once

#include <cstdint>
#include <thread>

#include "platform/process_starts.hpp"
#include "platform/process_table.hpp"
#include "service_shared.hpp"

namespace tallowen::blocker {

// Handles at most this many notices per wake-up; later ones wait for the next.
inline constexpr std::size_t kNoticesPerWake = 256;

// Follows one wake's notices in order: ends what the current kill orders block among the processes that started
// a program (one look at the program's name, more only when the orders name it), and tells the process list of
// every end; nothing at all while no order is in force.
void handle_notices(const ServiceShared& shared, std::span<const tallowen::platform::ProcessNotice> notices,
                    uint32_t first_login_uid, tallowen::platform::ProcessTable& processes);

// Watches program starts on its own thread until a stop is requested; without notices (not root, or a kernel
// without the process connector) it logs why and returns a thread that has nothing to do.
std::jthread spawn_exec_watcher(ServiceShared shared);

}  // namespace tallowen::blocker

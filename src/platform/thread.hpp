// Detached, named operating-system threads for loops that live as long as the process, and a thread's place in
// the machine's scheduling.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

// Starts body on a thread of its own with the name (at most 15 bytes are kept) and lets it run unjoined;
// fails with the system's reason when no thread can be made.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

// The same on a thread that runs from its first instruction one real-time priority above the lowest, ahead of
// every thread raise_to_real_time puts there; fails without the right to (CAP_SYS_NICE), body then never runs.
Status spawn_detached_thread_above_real_time(const std::string& name, std::function<void()> body);

// Puts a thread (a process's first thread has the process's id) at the lowest real-time priority, ahead of every
// ordinary program, with children that start ordinary; fails without the right to (CAP_SYS_NICE).
Status raise_to_real_time(int thread_id);

// Puts a thread back among ordinary programs (always allowed).
Status lower_to_ordinary(int thread_id);

}  // namespace tallowen::platform

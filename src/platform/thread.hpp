// Detached, named operating-system threads for loops that live as long as the process, and the priority of the
// calling thread.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

// Asks the scheduler to run the calling thread ahead of ordinary ones when it wakes: for a thread that sleeps
// nearly always and must answer at once even on a busy machine. Fails without the right to (not root).
Status favour_calling_thread();

// Starts body on a thread of its own with the name (at most 15 bytes are kept) and lets it run unjoined;
// fails with the system's reason when no thread can be made.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

}  // namespace tallowen::platform

// Detached, named operating-system threads for loops that live as long as the process.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

// Starts body on a thread of its own with the name (at most 15 bytes are kept) and lets it run unjoined;
// fails with the system's reason when no thread can be made.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

}  // namespace tallowen::platform

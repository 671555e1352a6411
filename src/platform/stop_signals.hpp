// The stop requests a program run by hand receives: SIGTERM (a supervisor or `kill`) and SIGINT (Ctrl+C). A
// watch blocks both in the calling thread, and so in every thread started from it afterwards, and reports each
// arrival on a thread of its own instead of letting the signal end the process on the spot.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

class StopSignalWatch {
 public:
  virtual ~StopSignalWatch() = default;  // stops watching; the signals stay blocked
};

// Starts the watch; called before the program starts any other thread. `on_stop` receives the signal's name
// ("SIGTERM" or "SIGINT") at every arrival, on the watch's thread. Errors read "message (os error N)".
Result<std::unique_ptr<StopSignalWatch>> watch_stop_signals(std::function<void(std::string_view signal)> on_stop);

}  // namespace tallowen::platform

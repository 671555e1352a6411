// Waiting on descriptors with poll, restarted after signals, with the time left recomputed.
#pragma once

#include <chrono>
#include <optional>

namespace tallowen::platform {

// Outcome of waiting for one of two descriptors.
enum class WaitOutcome { first, second, timed_out, failed };

// Waits until the descriptor is ready for `events` (or has an error or hang-up pending): `first` when it is,
// else `timed_out` or `failed` (errno kept); no limit waits for ever.
WaitOutcome wait_ready(int fd, short events, std::optional<std::chrono::milliseconds> limit);

// True when the descriptor is readable (or has an error or hang-up pending) within the limit; no limit waits
// for ever.
bool wait_readable(int fd, std::optional<std::chrono::milliseconds> limit);

// Waits until `first` is ready for `first_events` or `second` is readable. `second` is checked first, so a stop
// signal wins over new work when both are ready.
WaitOutcome wait_either(int first, short first_events, int second, std::optional<std::chrono::milliseconds> limit);

}  // namespace tallowen::platform

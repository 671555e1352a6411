#include "platform/linux/wait.hpp"

#include <poll.h>

#include <cerrno>

namespace tallowen::platform {

namespace {

using Steady = std::chrono::steady_clock;

int poll_timeout(std::optional<Steady::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// poll() restarted after EINTR until the deadline; returns poll's count, or -1 with errno.
int poll_until(pollfd* fds, nfds_t count, std::optional<std::chrono::milliseconds> limit) {
  std::optional<Steady::time_point> deadline;
  if (limit) deadline = Steady::now() + *limit;
  while (true) {
    const int ready = ::poll(fds, count, poll_timeout(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

WaitOutcome wait_ready(int fd, short events, std::optional<std::chrono::milliseconds> limit) {
  pollfd entry{fd, events, 0};
  const int ready = poll_until(&entry, 1, limit);
  if (ready < 0) return WaitOutcome::failed;
  return ready == 0 ? WaitOutcome::timed_out : WaitOutcome::first;
}

bool wait_readable(int fd, std::optional<std::chrono::milliseconds> limit) {
  return wait_ready(fd, POLLIN, limit) == WaitOutcome::first;
}

WaitOutcome wait_either(int first, short first_events, int second, std::optional<std::chrono::milliseconds> limit) {
  pollfd entries[2] = {{first, first_events, 0}, {second, POLLIN, 0}};
  const int ready = poll_until(entries, 2, limit);
  if (ready < 0) return WaitOutcome::failed;
  if (ready == 0) return WaitOutcome::timed_out;
  if (entries[1].revents != 0) return WaitOutcome::second;
  return WaitOutcome::first;
}

}  // namespace tallowen::platform

// Stop signals on Linux: blocked, then read from a signalfd by a thread that also waits for its own end.
#include "platform/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/event.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

class LinuxStopSignalWatch final : public StopSignalWatch {
 public:
  LinuxStopSignalWatch(int signals, std::function<void(std::string_view)> on_stop)
      : signals_(signals), thread_([this, on_stop = std::move(on_stop)] { watch(on_stop); }) {}

  ~LinuxStopSignalWatch() override {
    ended_.set();
    thread_.join();
    ::close(signals_);
  }

 private:
  void watch(const std::function<void(std::string_view)>& on_stop) {
    while (true) {
      const WaitOutcome outcome = wait_either(signals_, POLLIN, ended_.native_handle(), std::nullopt);
      if (outcome == WaitOutcome::second || outcome == WaitOutcome::failed) return;
      if (outcome != WaitOutcome::first) continue;
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGTERM) on_stop("SIGTERM");
      if (info.ssi_signo == SIGINT) on_stop("SIGINT");
    }
  }

  int signals_;
  Event ended_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<StopSignalWatch>> watch_stop_signals(std::function<void(std::string_view signal)> on_stop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0) {
    return fail("block stop signals: " + os_error_text(error));
  }
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return fail("signalfd: " + last_os_error());
  return std::unique_ptr<StopSignalWatch>(std::make_unique<LinuxStopSignalWatch>(signals, std::move(on_stop)));
}

}  // namespace tallowen::platform

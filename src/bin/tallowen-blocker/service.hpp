// Running the service: control by the service manager, the serve lifecycle shared with the foreground run,
// and the stop path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "pipe_server.hpp"
#include "platform/event.hpp"
#include "platform/program_file.hpp"
#include "platform/result.hpp"
#include "platform/service_control.hpp"

namespace tallowen::blocker {

inline constexpr std::string_view kServiceName = "TallowenBlocker";
inline constexpr std::chrono::milliseconds kPipeRetryPause{5'000};

// The stop channel from the control handler to the stop waiter: one unit message; the handler gives up its
// sender after the first stop, preshutdown or shutdown control.
class StopChannel {
 public:
  // Sends the stop message unless the sender was given up, then gives it up.
  void send_and_give_up();
  void give_up_sender();
  // Waits until the message arrives or the sender is gone.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sender_alive_ = true;
  bool message_ = false;
};

// The answer of the control handler: stop and preshutdown send the stop message (0), interrogate does
// nothing (0), everything else is not implemented (120).
uint32_t service_control_handler(uint32_t control, StopChannel& channel);

// The three status reports the service makes.
tallowen::platform::ServiceStatus running_status();
tallowen::platform::ServiceStatus stop_pending_status();
tallowen::platform::ServiceStatus stopped_status();

struct ServeOptions {
  bool service_mode = false;
  std::filesystem::path socket_path;
  std::chrono::milliseconds idle_limit = blocker::kDefaultIdleLimit;
  std::chrono::milliseconds pipe_retry_pause = kPipeRetryPause;
};

// Loads the state file, runs the enforcement tick and serves the pipe until `stop` is set, with the pid file in
// place while it holds the pipe. A foreground run refuses to run beside another holder of the pipe name (naming
// the running copy's pid); a service keeps enforcing and retries the name every pause. Fails when the listener
// breaks.
tallowen::Status serve(const tallowen::platform::Event& stop, const ServeOptions& options);

// Removes the hosts block (flushing the DNS cache) and the saved orders; failures are the hosts module's to log.
void clear_hosts_and_orders();

// The running program's own file, watched for as long as the object lives: once it is removed (its package
// removed, not replaced by an upgrade), `stop` is called and the log no longer makes its folder again (a purge
// removes it); after the stop, clear_if_removed takes away what the service wrote.
class ProgramRemoval {
 public:
  explicit ProgramRemoval(std::function<void()> stop);
  ProgramRemoval(const ProgramRemoval&) = delete;
  ProgramRemoval& operator=(const ProgramRemoval&) = delete;

  // Once the service has stopped: after a removal, the hosts block and the saved orders go too.
  void clear_if_removed();

 private:
  std::atomic<bool> removed_{false};
  std::unique_ptr<tallowen::platform::ProgramFileWatch> watch_;
};

// Stops the program-start watcher and the enforcement tick, those that run, waits for them, then removes the
// service's DNS policy rules.
void stop_and_cleanup(std::jthread& tick, std::jthread& watcher);

// The DNS policy rules of the service (and their systemd-resolved links), removed with a tagged log line; the
// DNS Client is told when some were removed or the removal failed.
void remove_nrpt_rules_logged(std::string_view tag);

// Clears a switch an older self-check wrote after misreading a no-data answer, logging what it did.
void clear_misread_switch_logged();

// The service's entry, run by the dispatcher on a thread of its own.
void service_main(tallowen::platform::ServiceControl& control, const ServeOptions& options);

}  // namespace tallowen::blocker

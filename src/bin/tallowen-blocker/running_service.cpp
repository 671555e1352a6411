#include "running_service.hpp"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/pid_file.hpp"
#include "platform/process_table.hpp"
#include "platform/process_wait.hpp"
#include "platform/sysroot.hpp"
#include "service_log.hpp"

namespace tallowen::blocker {

namespace {

constexpr int kNotRunningExitCode = 3;

// The process behind `pid` while it is this program; it is followed from here on, so that a signal never
// reaches a later process under the same id.
std::unique_ptr<tallowen::platform::ProcessWatch> follow_service(int pid) {
  auto watch = tallowen::platform::ProcessWatch::of(pid);
  if (!watch) return nullptr;
  const auto described = tallowen::platform::system_process_table().describe(static_cast<uint32_t>(pid));
  if (!described || described->dead || described->name != kProgramName) return nullptr;
  return std::move(*watch);
}

int stop_failure(std::string_view text) {
  fmt::print(stderr, "{}: {}\n", kProgramName, text);
  return 1;
}

}  // namespace

std::filesystem::path pid_file_path() { return tallowen::platform::system_path("/run/tallowen/blocker.pid"); }

PidFileHold::PidFileHold() {
  if (auto written = tallowen::platform::write_pid_file(pid_file_path()); !written)
    blocker::write_log(fmt::format("pid file not written ({}): --stop will not find this service", written.error()));
}

PidFileHold::~PidFileHold() { tallowen::platform::remove_own_pid_file(pid_file_path()); }

std::optional<int> running_service_pid() {
  const auto named = tallowen::platform::read_pid_file(pid_file_path());
  if (!named || !*named || !follow_service(**named)) return std::nullopt;
  return **named;
}

int stop_running_service(std::chrono::milliseconds limit) {
  const auto named = tallowen::platform::read_pid_file(pid_file_path());
  if (!named) return stop_failure(fmt::format("--stop: {}", named.error()));
  const auto service = *named ? follow_service(**named) : nullptr;
  if (!service) {
    fmt::print("{} is not running\n", kProgramName);
    return kNotRunningExitCode;
  }
  const int pid = **named;
  if (auto sent = service->send_signal(SIGTERM); !sent)
    return stop_failure(fmt::format("--stop: signal pid {}: {}", pid, sent.error()));
  if (!service->wait_end(limit)) {
    return stop_failure(fmt::format("pid {} did not stop within {} s",
                                    pid, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  fmt::print("{} (pid {}) stopped\n", kProgramName, pid);
  return 0;
}

}  // namespace tallowen::blocker

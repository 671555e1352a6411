#include "program.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "blocking/hosts.hpp"
#include "dns/sink_only.hpp"
#include "pipe_server.hpp"
#include "platform/utf8.hpp"
#include "platform/event.hpp"
#include "platform/folder_rights.hpp"
#include "platform/pipe.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "platform/program_data.hpp"
#include "platform/stop_signals.hpp"
#include "running_service.hpp"
#include "service.hpp"
#include "service_log.hpp"
#include "tallowen/config.hpp"

namespace tallowen::blocker {

namespace {

constexpr std::string_view kUsage =
    "usage: tallowen-blocker-service [--service | --stop | --cleanup | --cleanup-nrpt | --sink-only | --help | "
    "--version]";

constexpr std::string_view kHelp =
    "Tallowen's blocker service: during focus sessions it blocks the sites in the hosts file and ends the blocked\n"
    "programs, as root, for every user of the computer.\n"
    "\n"
    "  (no option)     serve in the foreground until SIGTERM, SIGINT or --stop; as root, started with\n"
    "                  `setsid -f tallowen-blocker-service` it serves in the background\n"
    "  --service       serve under systemd (the tallowen-blocker unit starts it so)\n"
    "  --stop          ask the running service to stop, as SIGTERM does, and wait until it has ended\n"
    "                  (exit code 0; 3 when none was running; 1 when it did not end within 30 s)\n"
    "  --cleanup       remove the hosts-file block, the saved orders and the DNS rules (service stopped)\n"
    "  --cleanup-nrpt  remove the DNS rules only\n"
    "  --sink-only     run only the sink DNS resolver on 127.0.53.1:53\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Its socket is /run/tallowen/blocker.sock, its pid file /run/tallowen/blocker.pid and its log\n"
    "/var/lib/tallowen/tallowen-blocker.log.\n";

blocker::ServeOptions serve_options(bool service_mode) {
  blocker::ServeOptions options;
  options.service_mode = service_mode;
  options.socket_path = tallowen::platform::blocker_pipe_path();
  return options;
}

// What a clean-up must be able to change and this process may not, for want of rights: the hosts file (the full
// clean-up only), the service's data folder (its orders and log, the full clean-up only) and the DNS rules'
// folder. The first refusal, or nothing.
std::optional<std::string> cleanup_refusal(bool full) {
  if (full) {
    const std::optional<tallowen::blocking::HostsError> hosts = tallowen::blocking::hosts_write_refusal();
    if (hosts && hosts->kind == tallowen::blocking::HostsError::Kind::NotAdmin) return hosts->text();
    if (auto data = tallowen::platform::folder_rights_refusal(tallowen::platform::program_data_dir())) return data;
  }
  return tallowen::platform::folder_rights_refusal(tallowen::platform::system_registry_root());
}

// A clean-up run without the rights it needs changes nothing and says so: its failures could not even reach the
// service's log, and an exit of 0 would read as done.
int refuse_cleanup(std::string_view flag, std::string_view refusal) {
  std::fputs(fmt::format("{}: {} removed nothing: {}; run it as root\n", blocker::kProgramName, flag, refusal).c_str(),
             stderr);
  return 1;
}

int run_cleanup() {
  if (const std::optional<std::string> refusal = cleanup_refusal(true)) return refuse_cleanup("--cleanup", *refusal);
  blocker::write_log("cleanup: clearing hosts block + app enforcement + NRPT rules");
  blocker::clear_hosts_and_orders();
  blocker::remove_nrpt_rules_logged("cleanup");
  return 0;
}

int run_cleanup_nrpt() {
  if (const std::optional<std::string> refusal = cleanup_refusal(false)) {
    return refuse_cleanup("--cleanup-nrpt", *refusal);
  }
  blocker::remove_nrpt_rules_logged("cleanup-nrpt");
  return 0;
}

int run_service() {
  auto& control = tallowen::platform::system_service_control();
  const blocker::ServeOptions options = serve_options(true);
  auto dispatched =
      control.run_dispatcher(blocker::kServiceName, [&control, &options] { blocker::service_main(control, options); });
  if (!dispatched) {
    blocker::write_log(fmt::format("service_dispatcher failed: {}", dispatched.error()));
    return 1;
  }
  return 0;
}

int run_foreground() {
  blocker::write_log("starting in foreground (dev)");
  // SIGTERM and SIGINT stop the run as the service manager's stop does: the socket and the rules go with it.
  tallowen::platform::Event stop;
  auto watch = tallowen::platform::watch_stop_signals([&stop](std::string_view signal) {
    if (stop.is_set()) return;
    blocker::write_log(fmt::format("{} received: stopping", signal));
    stop.set();
  });
  if (!watch) {
    blocker::write_log(fmt::format("stop signals not watched ({}): a stop signal ends the process at once",
                                   watch.error()));
  }
  blocker::ProgramRemoval removal([&stop] { stop.set(); });
  auto served = blocker::serve(stop, serve_options(false));
  if (!served) {
    blocker::write_log(fmt::format("serve error: {}", served.error()));
    std::fputs(fmt::format("{}: {}\n", blocker::kProgramName, served.error()).c_str(), stderr);
    return 1;
  }
  removal.clear_if_removed();
  return 0;
}

// A refused argument is logged only where the log's folder exists already: a mistyped command leaves nothing
// behind, and the line goes to standard error instead.
void log_refusal(std::string_view argument) {
  const std::string line =
      fmt::format("refusing to start: unknown argument {}", tallowen::platform::escape_control_characters(argument));
  std::error_code error;
  if (std::filesystem::is_directory(tallowen::platform::program_data_dir(), error)) {
    blocker::write_log(line);
  } else {
    std::fputs(fmt::format("{}: {}\n", blocker::kProgramName, line).c_str(), stderr);
  }
}

}  // namespace

std::expected<Mode, std::string> choose_mode(std::span<const std::string> arguments) {
  static constexpr std::string_view accepted[] = {"--service", "--cleanup", "--cleanup-nrpt", "--sink-only",
                                                  "--stop",    "--help",    "--version"};
  for (const std::string& argument : arguments) {
    if (std::find(std::begin(accepted), std::end(accepted), argument) == std::end(accepted)) {
      return std::unexpected(argument);
    }
  }
  const auto given = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  if (given("--help")) return Mode::help;
  if (given("--version")) return Mode::version;
  if (given("--stop")) return Mode::stop;
  if (given("--sink-only")) return Mode::sink_only;
  if (given("--cleanup")) return Mode::cleanup;
  if (given("--cleanup-nrpt")) return Mode::cleanup_nrpt;
  if (given("--service")) return Mode::service;
  return Mode::foreground;
}

int blocker_main(const std::vector<std::string>& arguments) {
  blocker::register_log_facade();

  const std::span<const std::string> after_program =
      arguments.empty() ? std::span<const std::string>() : std::span<const std::string>(arguments).subspan(1);
  const auto mode = choose_mode(after_program);
  if (!mode) {
    std::fputs(fmt::format("{}: unknown argument {}\n{}\n", blocker::kProgramName, mode.error(), kUsage).c_str(),
               stderr);
    log_refusal(mode.error());
    return 2;
  }

  switch (*mode) {
    case Mode::help:
      fmt::print("{}\n\n{}", kUsage, kHelp);
      return 0;
    case Mode::version:
      fmt::print("{} {}\n", blocker::kProgramName, tallowen::config::kVersion);
      return 0;
    case Mode::stop:
      return blocker::stop_running_service();
    case Mode::sink_only:
      return tallowen::dns::run_sink_only(blocker::write_log);
    case Mode::cleanup:
      return run_cleanup();
    case Mode::cleanup_nrpt:
      return run_cleanup_nrpt();
    case Mode::service:
      return run_service();
    case Mode::foreground:
      return run_foreground();
  }
  return 1;
}

}  // namespace tallowen::blocker

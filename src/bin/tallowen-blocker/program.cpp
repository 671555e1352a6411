#include "program.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "dns/sink_only.hpp"
#include "enforcement_store.hpp"
#include "blocking/hosts.hpp"
#include "pipe_server.hpp"
#include "platform/utf8.hpp"
#include "platform/event.hpp"
#include "platform/pipe.hpp"
#include "platform/service_control.hpp"
#include "platform/stop_signals.hpp"
#include "service.hpp"
#include "service_log.hpp"

namespace tallowen::blocker {

namespace {

constexpr std::string_view kUsage =
    "usage: tallowen-blocker-service [--service | --cleanup | --cleanup-nrpt | --sink-only]";

blocker::ServeOptions serve_options(bool service_mode) {
  blocker::ServeOptions options;
  options.service_mode = service_mode;
  options.socket_path = tallowen::platform::blocker_pipe_path();
  return options;
}

int run_cleanup() {
  blocker::write_log("cleanup: clearing hosts block + app enforcement + NRPT rules");
  // Failures here change neither the cleanup nor the exit code; the hosts module logs its own.
  static_cast<void>(tallowen::blocking::clear_hosts_and_flush());
  std::error_code ignored;
  std::filesystem::remove(blocker::enforce_file_path(), ignored);
  blocker::remove_nrpt_rules_logged("cleanup");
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
  auto served = blocker::serve(stop, serve_options(false));
  if (!served) {
    blocker::write_log(fmt::format("serve error: {}", served.error()));
    std::fputs(fmt::format("tallowen-blocker: {}\n", served.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<Mode, std::string> choose_mode(std::span<const std::string> arguments) {
  static constexpr std::string_view accepted[] = {"--service", "--cleanup", "--cleanup-nrpt", "--sink-only"};
  for (const std::string& argument : arguments) {
    if (std::find(std::begin(accepted), std::end(accepted), argument) == std::end(accepted)) {
      return std::unexpected(argument);
    }
  }
  const auto given = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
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
    std::fputs(fmt::format("tallowen-blocker: unknown argument {}\n{}\n", mode.error(), kUsage).c_str(), stderr);
    blocker::write_log(
        fmt::format("refusing to start: unknown argument {}", tallowen::platform::escape_control_characters(mode.error())));
    return 2;
  }

  switch (*mode) {
    case Mode::sink_only:
      return tallowen::dns::run_sink_only(blocker::write_log);
    case Mode::cleanup:
      return run_cleanup();
    case Mode::cleanup_nrpt:
      blocker::remove_nrpt_rules_logged("cleanup-nrpt");
      return 0;
    case Mode::service:
      return run_service();
    case Mode::foreground:
      return run_foreground();
  }
  return 1;
}

}  // namespace tallowen::blocker

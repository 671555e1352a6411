#include "app/embedded_account_service.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/log_file.hpp"
#include "cloud/request.hpp"
#include "platform/app_dirs.hpp"
#include "platform/companion.hpp"
#include "platform/log.hpp"
#include "platform/loopback_service.hpp"
#include "platform/process_table.hpp"
#include "platform/thread.hpp"
#include "platform/user_units.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";
constexpr auto kProbeLimit = std::chrono::milliseconds(500);

uint16_t port() { return static_cast<uint16_t>(tallowen::config::kLocalAccountServicePort); }

}  // namespace

tallowen::Result<AccountServiceStart> ensure_account_service(const AccountServiceMachine& machine) {
  if (machine.answers()) return AccountServiceStart::answering;
  std::string tried;
  if (machine.user_manager_runs()) {
    if (auto started = machine.start_user_unit(); !started) {
      tried = started.error();
    } else if (machine.wait_until_answers()) {
      return AccountServiceStart::user_unit;
    } else {
      tried = fmt::format("{} started but nothing answers", kAccountServiceSocketUnit);
    }
    tried += "; ";
  }
  auto child = machine.start_child();
  if (!child) return tallowen::fail(tried + child.error());
  if (!machine.wait_until_answers())
    return tallowen::fail(fmt::format("{}{} (pid {}) started but does not answer", tried, kAccountServiceProgram, *child));
  return AccountServiceStart::own_child;
}

AccountServiceMachine system_account_service_machine() {
  AccountServiceMachine machine;
  machine.answers = [] { return tallowen::platform::loopback_port_answers(port(), kProbeLimit); };
  machine.wait_until_answers = [] {
    const auto deadline = std::chrono::steady_clock::now() + kAccountServiceStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (tallowen::platform::loopback_port_answers(port(), kProbeLimit)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  machine.user_manager_runs = [] { return tallowen::platform::user_service_manager_runs(); };
  machine.start_user_unit = [] { return tallowen::platform::start_user_unit(kAccountServiceSocketUnit); };
  machine.start_child = []() -> tallowen::Result<int> {
    auto own = tallowen::platform::current_executable_path();
    if (!own) return tallowen::fail(fmt::format("{}: the program's own path is unknown: {}", kAccountServiceProgram, own.error()));
    auto log_folder = tallowen::platform::app_log_dir();
    if (!log_folder) return tallowen::fail(fmt::format("{}: no log folder: {}", kAccountServiceProgram, log_folder.error()));
    std::error_code ignored;
    std::filesystem::create_directories(*log_folder, ignored);
    tallowen::platform::CompanionStart start;
    start.argv = {(own->parent_path() / kAccountServiceProgram).string()};
    start.output = *log_folder / "account-service.log";
    // Kept as the application's own log is: at most about 2 MiB, and the one before it.
    start.output_limit_bytes = kLogFileLimitBytes;
    auto pid = tallowen::platform::start_companion(start, [](std::string end) {
      tallowen::platform::log_warn(kTarget, "local account service ended ({})", end);
    });
    if (pid) {
      tallowen::platform::log_info(kTarget, "local account service: started {} (pid {}) for this session; its log is {}",
                                   start.argv.front(), *pid, start.output.string());
    }
    return pid;
  };
  return machine;
}

bool embedded_account_service_wanted(bool embedded_default, std::string_view compiled_base_url,
                                     std::string_view base_url_in_use) {
  return embedded_default && base_url_in_use == compiled_base_url;
}

void start_embedded_account_service() {
  if (!embedded_account_service_wanted(tallowen::config::kEmbeddedAccountService, tallowen::config::kServiceBaseUrl,
                                       cloud::service_base_url())) {
    return;
  }
  const auto spawned = tallowen::platform::spawn_detached_thread("account-svc", [] {
    const auto started = ensure_account_service(system_account_service_machine());
    if (!started) {
      tallowen::platform::log_warn(kTarget, "local account service unavailable: {}; signing in needs a service on 127.0.0.1:{}",
                                   started.error(), port());
    } else if (*started == AccountServiceStart::answering) {
      tallowen::platform::log_info(kTarget, "local account service answers on 127.0.0.1:{}", port());
    } else if (*started == AccountServiceStart::user_unit) {
      tallowen::platform::log_info(kTarget, "local account service: started through the user's systemd ({})",
                                   kAccountServiceSocketUnit);
    }
  });
  if (!spawned) tallowen::platform::log_warn(kTarget, "local account service not started: {}", spawned.error());
}

}  // namespace tallowen::app

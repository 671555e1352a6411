#include "app/embedded_account_service.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/log_file.hpp"
#include "cloud/request.hpp"
#include "platform/app_dirs.hpp"
#include "platform/companion.hpp"
#include "platform/log.hpp"
#include "platform/loopback_service.hpp"
#include "platform/process_table.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"
#include "platform/user_units.hpp"
#include "records/command_args.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";
// A child that never answered has this long to end on SIGTERM before it is killed.
constexpr auto kChildEndGrace = std::chrono::seconds(2);
// How long the window's question waits for the service in use to answer.
constexpr auto kStatusProbeLimit = std::chrono::seconds(5);

// The outcome of the last start of the embedded default; none before the first one ended.
struct StartRecord {
  std::mutex mutex;
  std::mutex starting;  // one start at a time
  std::optional<tallowen::Status> outcome;
};

StartRecord& start_record() {
  static StartRecord record;
  return record;
}

bool embedded_default_in_use() {
  return embedded_account_service_wanted(tallowen::config::kEmbeddedAccountService, tallowen::config::kServiceBaseUrl,
                                         cloud::service_base_url());
}

// Starts the embedded default unless one of this user answers, logs how, and keeps the outcome.
tallowen::Status start_and_record() {
  StartRecord& record = start_record();
  std::lock_guard one_at_a_time(record.starting);
  const auto started = ensure_account_service(system_account_service_machine());
  const std::filesystem::path socket = tallowen::platform::account_service_socket();
  tallowen::Status outcome;
  if (!started) {
    tallowen::platform::log_warn(kTarget, "local account service unavailable: {}; signing in needs this user's service at {}",
                                 started.error(), socket.string());
    outcome = tallowen::fail(started.error());
  } else if (*started == AccountServiceStart::answering) {
    tallowen::platform::log_info(kTarget, "local account service answers at {}", socket.string());
  } else if (*started == AccountServiceStart::user_unit) {
    tallowen::platform::log_info(kTarget, "local account service: started through the user's systemd ({})",
                                 kAccountServiceSocketUnit);
  }
  std::lock_guard lock(record.mutex);
  record.outcome = outcome;
  return outcome;
}

// Whether the service in use answers a request (any HTTP status will do); else the client's reason.
tallowen::Status service_answers() {
  tallowen::platform::HttpRequest request;
  request.url = fmt::format("{}/me", cloud::service_base_url());
  request.timeout = kStatusProbeLimit;
  request.read_success_body = false;
  const auto reply = cloud::http_client()->send(request);
  if (!reply) return tallowen::fail(reply.error());
  return {};
}

}  // namespace

tallowen::Result<AccountServiceStart> ensure_account_service(const AccountServiceMachine& machine) {
  const auto answering = machine.answers();
  if (answering) return AccountServiceStart::answering;
  std::string tried = answering.error() + "; ";
  if (machine.user_manager_runs()) {
    if (auto started = machine.start_user_unit(); !started) {
      tried += started.error();
    } else if (auto answered = machine.wait_until_answers(); answered) {
      return AccountServiceStart::user_unit;
    } else {
      tried += fmt::format("{} started but nothing answers ({})", kAccountServiceSocketUnit, answered.error());
    }
    tried += "; ";
  }
  auto child = machine.start_child();
  if (!child) return tallowen::fail(tried + child.error());
  if (auto answered = machine.wait_until_answers(); !answered) {
    machine.end_child(*child);
    // What the child said of itself tells more than the socket nobody answers at.
    const std::string said = machine.child_said ? machine.child_said() : std::string();
    return tallowen::fail(fmt::format("{}{} (pid {}) started but did not answer{}, and was ended", tried,
                                      kAccountServiceProgram, *child,
                                      said.empty() ? fmt::format(" ({})", answered.error()) : fmt::format(": {}", said)));
  }
  return AccountServiceStart::own_child;
}

AccountServiceMachine system_account_service_machine() {
  AccountServiceMachine machine;
  // Set when the child started last has ended: nothing is waited for then.
  auto child_ended = std::make_shared<std::atomic<bool>>(false);
  // Where the child started last began to write in its log.
  auto log_start = std::make_shared<std::atomic<std::uintmax_t>>(0);
  machine.answers = [] { return tallowen::platform::own_listener_answers(tallowen::platform::account_service_socket()); };
  machine.wait_until_answers = [child_ended] {
    const auto deadline = std::chrono::steady_clock::now() + kAccountServiceStartLimit;
    while (true) {
      auto answered = tallowen::platform::own_listener_answers(tallowen::platform::account_service_socket());
      if (answered || *child_ended || std::chrono::steady_clock::now() >= deadline) return answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  machine.user_manager_runs = [] { return tallowen::platform::user_service_manager_runs(); };
  machine.start_user_unit = [] { return tallowen::platform::start_user_unit(kAccountServiceSocketUnit); };
  machine.start_child = [child_ended, log_start]() -> tallowen::Result<int> {
    auto own = tallowen::platform::current_executable_path();
    if (!own) return tallowen::fail(fmt::format("{}: the program's own path is unknown: {}", kAccountServiceProgram, own.error()));
    auto log_folder = tallowen::platform::app_log_dir();
    if (!log_folder) return tallowen::fail(fmt::format("{}: no log folder: {}", kAccountServiceProgram, log_folder.error()));
    static_cast<void>(tallowen::platform::make_owner_only_folders(*log_folder));
    tallowen::platform::CompanionStart start;
    start.argv = {(own->parent_path() / kAccountServiceProgram).string()};
    start.output = *log_folder / "account-service.log";
    // Kept as the application's own log is: at most about 2 MiB, and the one before it.
    start.output_limit_bytes = kLogFileLimitBytes;
    child_ended->store(false);
    std::error_code no_log_yet;
    const auto written = std::filesystem::file_size(start.output, no_log_yet);
    log_start->store(no_log_yet ? 0 : written);
    auto pid = tallowen::platform::start_companion(start, [child_ended](std::string end) {
      tallowen::platform::log_warn(kTarget, "local account service ended ({})", end);
      child_ended->store(true);
    });
    if (pid) {
      tallowen::platform::log_info(kTarget, "local account service: started {} (pid {}) for this session; its log is {}",
                                   start.argv.front(), *pid, start.output.string());
    }
    return pid;
  };
  machine.end_child = [](int pid) { tallowen::platform::end_companion(pid, kChildEndGrace); };
  machine.child_said = [log_start]() -> std::string {
    auto log_folder = tallowen::platform::app_log_dir();
    if (!log_folder) return {};
    const std::filesystem::path path = *log_folder / "account-service.log";
    // A log moved aside at the start begins anew.
    std::error_code unreadable;
    const auto size = std::filesystem::file_size(path, unreadable);
    std::ifstream log(path);
    log.seekg(static_cast<std::streamoff>(!unreadable && size >= log_start->load() ? log_start->load() : 0));
    std::string line;
    std::string last;
    while (std::getline(log, line)) {
      if (!line.empty()) last = line;
    }
    return tallowen::platform::escape_control_characters(last);
  };
  return machine;
}

bool embedded_account_service_wanted(bool embedded_default, std::string_view compiled_base_url,
                                     std::string_view base_url_in_use) {
  return embedded_default && base_url_in_use == compiled_base_url;
}

void start_embedded_account_service() {
  if (!embedded_default_in_use()) return;
  const auto spawned = tallowen::platform::spawn_detached_thread("account-svc", [] { static_cast<void>(start_and_record()); });
  if (!spawned) {
    tallowen::platform::log_warn(kTarget, "local account service not started: {}", spawned.error());
    std::lock_guard lock(start_record().mutex);
    start_record().outcome = tallowen::fail(spawned.error());
  }
}

bool account_service_is_local() {
  return std::string_view(tallowen::config::kServiceBaseUrl).starts_with("http://");
}

tallowen::Result<std::string> account_service_status(const nlohmann::json& args) {
  auto retry = records::read_optional_arg(args, "account_service_status", "retry",
                                          [](const nlohmann::json& value) { return records::read_value<bool>(value); });
  if (!retry) return tallowen::fail(std::move(retry.error()));
  tallowen::Status reachable;
  if (embedded_default_in_use()) {
    StartRecord& record = start_record();
    std::optional<tallowen::Status> started;
    {
      std::lock_guard lock(record.mutex);
      started = record.outcome;
    }
    // A start still under way is waited for; a failed one is tried again when asked.
    if (!started || (!*started && retry->value_or(false))) started = start_and_record();
    reachable = *started;
  }
  if (reachable) reachable = service_answers();
  nlohmann::json status = {{"reachable", reachable.has_value()}, {"reason", nullptr}};
  if (!reachable) status["reason"] = reachable.error();
  return status.dump();
}

}  // namespace tallowen::app

// The local account service as this build's embedded default: when the build talks to it (its base URL is the
// local default) and no service of this user answers on the user's socket, the application starts it for the
// desktop user, through the user's service manager (the package's socket unit) where one runs, else as its own
// child for its own lifetime; a child that never answers is ended. A build pointed at another service starts
// nothing. The window's account step asks whether the service in use answers (and why not), and may try again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tallowen::app {

inline constexpr const char* kAccountServiceSocketUnit = "tallowen-account-service.socket";
inline constexpr const char* kAccountServiceProgram = "tallowen-account-service";
// How long a started service has to answer on its socket.
inline constexpr std::chrono::seconds kAccountServiceStartLimit{10};

enum class AccountServiceStart { answering, user_unit, own_child };

// What the start needs of the machine, replaced in tests.
struct AccountServiceMachine {
  std::function<tallowen::Status()> answers;             // a service of this user answers now; else why not
  std::function<tallowen::Status()> wait_until_answers;  // ... within kAccountServiceStartLimit
  std::function<bool()> user_manager_runs;
  std::function<tallowen::Status()> start_user_unit;
  std::function<tallowen::Result<int>()> start_child;  // the child's process id
  std::function<void(int pid)> end_child;
  std::function<std::string()> child_said;  // the last line of the child's log; empty when none
};

// Starts the service when none of this user answers. Fails with every way tried and why it did not answer.
tallowen::Result<AccountServiceStart> ensure_account_service(const AccountServiceMachine& machine);

// The machine: this user's socket, systemd's user manager, the program beside this one with its log at
// <state folder>/account-service.log (moved to account-service.log.1 at a start once it holds 2 MiB, as the
// application's own log is kept; a child that ends is not waited for).
AccountServiceMachine system_account_service_machine();

// Whether the program starts the service: a build with the embedded default still talking to its compiled base
// URL (not pointed elsewhere by `--account-service`).
bool embedded_account_service_wanted(bool embedded_default, std::string_view compiled_base_url,
                                     std::string_view base_url_in_use);

// With the embedded default, ensures the service on a thread of its own and logs how; otherwise nothing.
void start_embedded_account_service();

// Whether this build's account service is one on this computer (a plain-http base URL, loopback only): its
// verification codes are read here, not e-mailed.
bool account_service_is_local();

// Command `account_service_status` {retry}: {"reachable", "reason": why not (null when reachable)}. With `retry`
// the embedded default is started again first when it failed.
tallowen::Result<std::string> account_service_status(const nlohmann::json& args);

}  // namespace tallowen::app

// The vocabulary of the command router: every command the web front end may call, one row each: how it runs,
// whether it waits for the end of start-up, which arguments the router supplies, which keys it reads from the
// payload, in order, and the handler that answers it. The router and the start-up gate read their facts here.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

enum class RunsOn {
  main,  // on the main thread, settled before the router returns
  task,  // on a thread of its own; may overlap with other calls
  store,  // off the main thread, one at a time in the order asked: the store's commands keep their order
};

// Whether a call may run while start-up still runs its later steps (see StartupGate).
enum class Gate {
  open,  // needs nothing but the database (open before the window is shown), or no state at all
  held,  // needs a state, a loop or a setting of a later step: waits until the last step has run
};

// Arguments the router provides before the payload's: the application handle and the managed states.
enum class Supplied { app, db, session, update };

struct PayloadKey {
  std::string_view key;
  bool optional = false;  // missing or null reads as none
  bool operator==(const PayloadKey&) const = default;
};

// What answers a command: the application handle and the call's argument object in, the answer out.
using CommandHandler = runtime::CommandReply (*)(runtime::App& app, const nlohmann::json& args);

struct CommandSpec {
  std::string_view name;
  RunsOn runs_on = RunsOn::main;
  Gate gate = Gate::held;
  std::vector<Supplied> supplied;
  std::vector<PayloadKey> keys;  // read in this order
  CommandHandler handler = nullptr;
  bool operator==(const CommandSpec&) const = default;
};

// Every command, grouped by owner: store, sessions, shell, installed apps, account, study rooms, updates.
const std::vector<CommandSpec>& command_table();

// The row of that exact name (case-sensitive), or null.
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace tallowen::app

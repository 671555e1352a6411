// The vocabulary of the command router: every command the web front end may call, how it runs, which
// arguments the router supplies and which keys it reads from the payload, in order. The router accepts a
// command only when its name is here and a body has been added for it.
#pragma once

#include <string_view>
#include <vector>

namespace tallowen::app {

enum class RunsOn {
  main,  // on the main thread, settled before the router returns
  task,  // on a thread of its own; may overlap with other calls
};

// Arguments the router provides before the payload's: the application handle and the managed states.
enum class Supplied { app, db, session, update };

struct PayloadKey {
  std::string_view key;
  bool optional = false;  // missing or null reads as none
  bool operator==(const PayloadKey&) const = default;
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs_on = RunsOn::main;
  std::vector<Supplied> supplied;
  std::vector<PayloadKey> keys;  // read in this order
  bool operator==(const CommandSpec&) const = default;
};

// Every command, grouped by owner: store, sessions, shell, installed apps, account, study rooms, updates.
const std::vector<CommandSpec>& command_table();

// The row of that exact name (case-sensitive), or null.
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace tallowen::app

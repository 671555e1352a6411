#include "app/startup_gate.hpp"

#include <utility>

#include "app/command_table.hpp"

namespace tallowen::app {

bool needs_only_the_database(std::string_view command) {
  const CommandSpec* spec = find_command_spec(command);
  return spec != nullptr && spec->gate == Gate::open;
}

bool StartupGate::admit(runtime::App& app, runtime::Invocation invocation) {
  if (open_ || needs_only_the_database(invocation.command)) return router_.invoke_handler(app, std::move(invocation));
  if (!router_.has(invocation.command)) return false;
  held_.push_back(std::move(invocation));
  return true;
}

void StartupGate::open(runtime::App& app) {
  open_ = true;
  while (!held_.empty()) {
    runtime::Invocation next = std::move(held_.front());
    held_.pop_front();
    (void)router_.invoke_handler(app, std::move(next));
  }
}

}  // namespace tallowen::app

// The page's calls while start-up still runs its later steps from the event loop's idle time. A command that
// needs nothing but the database (open before the window is shown) runs at once: the store commands, the
// account commands that work on the store alone, and those that need no state at all. Every other command
// needs a state, a loop or a setting of a later step and waits, in arrival order, until the last step has run.
// Main thread only. Log target: tallowen::app.
#pragma once

#include <deque>
#include <string_view>

#include "app/router.hpp"
#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

// Whether the command may run before the later set-up steps: its row in the command table says so.
bool needs_only_the_database(std::string_view command);

class StartupGate {
 public:
  explicit StartupGate(const Router& router) : router_(router) {}
  StartupGate(const StartupGate&) = delete;
  StartupGate& operator=(const StartupGate&) = delete;

  // Routes the call now, or holds it until open(). False (nothing settled) when the router does not know it.
  bool admit(runtime::App& app, runtime::Invocation invocation);
  // The last step has run: the held calls are routed in arrival order, later ones at once.
  void open(runtime::App& app);
  bool is_open() const { return open_; }

 private:
  const Router& router_;
  bool open_ = false;
  std::deque<runtime::Invocation> held_;
};

}  // namespace tallowen::app

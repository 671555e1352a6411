// The application handle every command, hook and loop receives: the shell, the command line, the managed
// states (registered once by start-up, then shared by handle), and the threads that run task commands and
// background loops. Destroying it stops the loops and waits for every thread; a running program never does
// (it ends the process instead, see end_process).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/shell.hpp"

namespace tallowen::runtime {

// The error of a command or step that needs a state registered later than it ran.
std::string state_not_managed(std::string_view state_name);

// Set by the tray's "quit" and by the updater before it exits; only ever goes from false to true.
inline std::atomic<bool> APP_EXITING{false};
// Set by start-up when the tray icon was built; closing the main window then hides it.
inline std::atomic<bool> TRAY_READY{false};

class App {
 public:
  App(Shell& shell, std::vector<std::string> arguments);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  // The process's command-line arguments without the program name.
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Registers a state under its type, once; `name` is how errors and the registration record call it.
  template <class T>
  void manage(std::string_view name, T state) {
    std::unique_lock lock(states_mutex_);
    if (states_.contains(std::type_index(typeid(T)))) return;
    states_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(state)));
    state_names_.emplace_back(name);
  }
  // The registered state of that type, or null before its registration.
  template <class T>
  T* state() const {
    std::shared_lock lock(states_mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : static_cast<T*>(found->second.get());
  }
  // The names of the registered states, in registration order.
  std::vector<std::string> managed_states() const;

  // Runs the work on a thread of its own (a task command); returns at once.
  void spawn_task(std::function<void()> work);
  // Starts a background loop on a thread of its own; the loop watches the token, which is stopped when the
  // App is destroyed. An exception that escapes the loop is logged and the loop runs again after a pause
  // (runtime/loop_guard.hpp).
  void spawn_loop(std::string name, std::function<void(std::stop_token)> body);
  // The names of the started loops, in start order.
  std::vector<std::string> started_loops() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished_tasks();  // callers hold tasks_mutex_

  Shell& shell_;
  const std::vector<std::string> arguments_;

  mutable std::shared_mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> state_names_;

  mutable std::mutex tasks_mutex_;
  std::list<Task> tasks_;
  std::vector<std::jthread> loops_;
  std::vector<std::string> loop_names_;
};

}  // namespace tallowen::runtime

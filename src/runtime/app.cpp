#include "runtime/app.hpp"

#include <fmt/format.h>

#include "runtime/loop_guard.hpp"

namespace tallowen::runtime {

std::string state_not_managed(std::string_view state_name) {
  return fmt::format("state {} is not managed yet", state_name);
}

App::App(Shell& shell, std::vector<std::string> arguments) : shell_(shell), arguments_(std::move(arguments)) {}

App::~App() {
  std::unique_lock lock(tasks_mutex_);
  for (std::jthread& loop : loops_) loop.request_stop();
  std::vector<std::jthread> loops = std::move(loops_);
  std::list<Task> tasks = std::move(tasks_);
  lock.unlock();
  loops.clear();  // joins
  for (Task& task : tasks) task.thread.join();
}

std::vector<std::string> App::managed_states() const {
  std::shared_lock lock(states_mutex_);
  return state_names_;
}

void App::join_finished_tasks() {
  for (auto task = tasks_.begin(); task != tasks_.end();) {
    if (task->finished->load()) {
      task->thread.join();
      task = tasks_.erase(task);
    } else {
      ++task;
    }
  }
}

void App::spawn_task(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mutex_);
  join_finished_tasks();
  tasks_.push_back(Task{std::thread([work = std::move(work), finished] {
                          work();
                          finished->store(true);
                        }),
                        finished});
}

void App::spawn_loop(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(tasks_mutex_);
  loop_names_.push_back(name);
  loops_.emplace_back([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    run_guarded_loop(name, body, std::move(stop), pause_unless_stopped);
  });
}

std::vector<std::string> App::started_loops() const {
  std::lock_guard lock(tasks_mutex_);
  return loop_names_;
}

}  // namespace tallowen::runtime

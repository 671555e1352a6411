#include "app/router.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>

#include "records/command_args.hpp"
#include "store/database.hpp"

namespace tallowen::app {

namespace {

// Runs one body at the command's edge: a raw byte payload is refused for a command that reads keys, and
// nothing the body throws escapes.
runtime::CommandReply run_command(runtime::App& app, const CommandSpec& spec, const CommandBody& body,
                         const std::variant<nlohmann::json, std::string>& payload) {
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  const nlohmann::json* args = std::get_if<nlohmann::json>(&payload);
  if (args == nullptr) {
    if (!spec.keys.empty()) {
      const std::string_view key = spec.keys.front().key;
      return tallowen::fail(records::invalid_args_error(key, spec.name, bytes_payload_error(spec.name, key)));
    }
    args = &kNoArguments;
  }
  try {
    return body(app, *args);
  } catch (const std::exception& error) {
    return tallowen::fail(fmt::format("command {} failed: {}", spec.name, error.what()));
  } catch (...) {
    return tallowen::fail(fmt::format("command {} failed", spec.name));
  }
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string bytes_payload_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

Status Router::add(std::string_view name, CommandBody body) {
  const CommandSpec* spec = find_command_spec(name);
  if (spec == nullptr) return tallowen::fail(fmt::format("add command {}: not in the command table", name));
  if (commands_.contains(name)) return tallowen::fail(fmt::format("add command {}: added twice", name));
  commands_.emplace(std::string(name), Entry{spec, std::move(body)});
  return {};
}

std::vector<CommandSpec> Router::registered() const {
  std::vector<CommandSpec> rows;
  for (const CommandSpec& spec : command_table()) {
    if (commands_.contains(spec.name)) rows.push_back(spec);
  }
  return rows;
}

bool Router::invoke_handler(runtime::App& app, runtime::Invocation invocation) const {
  const auto found = commands_.find(invocation.command);
  if (found == commands_.end()) return false;
  const CommandSpec& spec = *found->second.spec;
  // The body is copied into the call so that a task never depends on the router's lifetime.
  auto call = [&app, &spec, body = found->second.body, payload = std::move(invocation.payload),
               resolve = std::move(invocation.resolve)] { resolve(run_command(app, spec, body, payload)); };
  switch (spec.runs_on) {
    case RunsOn::main:
      app.shell().run_on_main_thread(std::move(call));
      break;
    case RunsOn::task:
      app.spawn_task(std::move(call));
      break;
    case RunsOn::store: {
      bool start = false;
      {
        std::lock_guard lock(store_queue_->mutex);
        store_queue_->waiting.push_back({std::chrono::steady_clock::now(), std::move(call)});
        start = !std::exchange(store_queue_->draining, true);
      }
      if (start) app.spawn_task([queue = store_queue_] { drain(*queue); });
      break;
    }
  }
  return true;
}

void Router::drain(StoreQueue& queue) {
  while (true) {
    StoreQueue::Waiting next;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.waiting.empty()) {
        queue.draining = false;
        return;
      }
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
    }
    const store::DbAskedAt asked(next.asked_at);
    next.call();
  }
}

void dispatch(const Router& router, runtime::App& app, runtime::Invocation invocation) {
  const std::string name = invocation.command;
  auto resolve = invocation.resolve;
  if (!router.invoke_handler(app, std::move(invocation))) resolve(tallowen::fail(command_not_found(name)));
}

}  // namespace tallowen::app

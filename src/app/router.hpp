// The command router: the web front end's calls by name, matched exactly against the command table, with
// their arguments read by key and their answers settled once. Main-thread commands run through the shell's
// main thread before the router returns (the shell calls the router there); task commands run on threads of
// their own, overlap freely and settle in the order they finish; the store's commands run off the main thread
// one at a time, in the order they were asked for, each waiting for a database another program holds only until
// the busy time-out after it was asked for.
//
// Each body reads its own payload arguments, in the table's order, with records::read_required_arg and
// records::read_optional_arg, so argument errors carry the command layer's texts; the router itself turns a
// raw byte payload into the bytes-payload error for the command's first key.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "app/command_table.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

// A command's body: the application handle and the call's argument object in, the answer out.
using CommandBody = std::function<runtime::CommandReply(runtime::App& app, const nlohmann::json& args)>;

// "Command {} not found"
std::string command_not_found(std::string_view name);
// "command {} expected a value for key {} but the IPC call used a bytes payload"
std::string bytes_payload_error(std::string_view command, std::string_view key);

class Router {
 public:
  // Adds the body of a command of the table. Fails for a name outside the table and for a name added before.
  Status add(std::string_view name, CommandBody body);

  // The rows of the added commands, in table order.
  std::vector<CommandSpec> registered() const;
  // Whether a command of that exact name was added.
  bool has(std::string_view name) const { return commands_.contains(name); }

  // Routes one call: false (nothing settled) when the name is not an added command; otherwise the call is
  // settled by the command and the answer is true. Call it on the main thread.
  bool invoke_handler(runtime::App& app, runtime::Invocation invocation) const;

 private:
  struct Entry {
    const CommandSpec* spec;
    CommandBody body;
  };
  // The store's commands waiting for their turn, each with the moment it was asked for; copies of the router
  // share it.
  struct StoreQueue {
    struct Waiting {
      std::chrono::steady_clock::time_point asked_at;
      std::function<void()> call;
    };
    std::mutex mutex;
    std::deque<Waiting> waiting;
    bool draining = false;  // a task runs the waiting calls until none is left
  };
  static void drain(StoreQueue& queue);

  std::map<std::string, Entry, std::less<>> commands_;
  std::shared_ptr<StoreQueue> store_queue_ = std::make_shared<StoreQueue>();
};

// What the shell does with a call: route it, or reject an unknown name with command_not_found.
void dispatch(const Router& router, runtime::App& app, runtime::Invocation invocation);

}  // namespace tallowen::app

#include "service.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "blocking/hosts.hpp"
#include "dns/client_notify.hpp"
#include "dns/machine_switch.hpp"
#include "dns/policy_table.hpp"
#include "dns/sink_supervisor.hpp"
#include "enforcement_store.hpp"
#include "exec_watcher.hpp"
#include "platform/program_data.hpp"
#include "platform/registry.hpp"
#include "platform/service_folder.hpp"
#include "platform/resolved_routing.hpp"
#include "running_service.hpp"
#include "service_log.hpp"
#include "service_shared.hpp"
#include "tick.hpp"
#include "update_install.hpp"

namespace tallowen::blocker {

namespace {

using tallowen::platform::Event;
using tallowen::platform::PipeListener;
using tallowen::platform::ServiceState;
using tallowen::platform::ServiceStatus;

}  // namespace

void StopChannel::send_and_give_up() {
  std::lock_guard lock(mutex_);
  if (sender_alive_) message_ = true;
  sender_alive_ = false;
  changed_.notify_all();
}

void StopChannel::give_up_sender() {
  std::lock_guard lock(mutex_);
  sender_alive_ = false;
  changed_.notify_all();
}

void StopChannel::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return message_ || !sender_alive_; });
}

uint32_t service_control_handler(uint32_t control, StopChannel& channel) {
  switch (control) {
    case tallowen::platform::kControlStop:
    case tallowen::platform::kControlPreshutdown:
      channel.send_and_give_up();
      return tallowen::platform::kNoError;
    case tallowen::platform::kControlInterrogate:
      return tallowen::platform::kNoError;
    case tallowen::platform::kControlShutdown:
      channel.give_up_sender();
      return tallowen::platform::kErrorCallNotImplemented;
    default:
      return tallowen::platform::kErrorCallNotImplemented;
  }
}

ServiceStatus running_status() {
  ServiceStatus status;
  status.current_state = ServiceState::running;
  status.controls_accepted = tallowen::platform::kAcceptStop | tallowen::platform::kAcceptPreshutdown;
  return status;
}

ServiceStatus stop_pending_status() {
  ServiceStatus status;
  status.current_state = ServiceState::stop_pending;
  status.check_point = 1;
  status.wait_hint_ms = 10'000;
  return status;
}

ServiceStatus stopped_status() {
  ServiceStatus status;
  status.current_state = ServiceState::stopped;
  return status;
}

void stop_and_cleanup(std::jthread& tick, std::jthread& watcher) {
  for (std::jthread* thread : {&watcher, &tick}) {
    if (!thread->joinable()) continue;
    thread->request_stop();
    thread->join();
  }
  remove_nrpt_rules_logged("stop");
}

void remove_nrpt_rules_logged(std::string_view tag) {
  const auto log_line = [](std::string line) { blocker::write_log(line); };
  tallowen::platform::FileRegistry registry = tallowen::platform::system_registry();
  const tallowen::Result<std::size_t> removed = tallowen::dns::remove_own_nrpt_rules(registry);
  // The links systemd-resolved routes through go with the rules they mirror.
  const auto unrouted = tallowen::platform::remove_resolved_routing(tallowen::platform::system_command_runner());
  if (!unrouted) {
    blocker::write_log(fmt::format("{}: systemd-resolved routing cleanup failed: {}", tag, unrouted.error()));
  }
  if (!removed) {
    blocker::write_log(fmt::format("{}: NRPT cleanup failed: {}", tag, removed.error()));
  } else if (*removed == 0) {
    return;
  } else {
    blocker::write_log(fmt::format("{}: removed {} NRPT rule(s)", tag, *removed));
  }
  tallowen::dns::notify_dns_client(tag, log_line);
}

void clear_misread_switch_logged() {
  tallowen::platform::FileRegistry registry = tallowen::platform::system_registry();
  const auto cleared = tallowen::dns::clear_misread_switch(registry);
  if (!cleared) {
    blocker::write_log(fmt::format("nrpt: could not clear the misread switch: {}", cleared.error().text));
  } else if (*cleared) {
    blocker::write_log(
        "nrpt: switch cleared: the previous self-check misread a blocked answer (WSANO_DATA) as a failure");
  }
}

tallowen::Status serve(const Event& stop, const ServeOptions& options) {
  // The orders, the log and the update marker live in the data folder: never in one another user controls.
  if (auto folder = tallowen::platform::prepare_service_folder(tallowen::platform::program_data_dir()); !folder) {
    return tallowen::fail(std::move(folder.error()));
  }
  blocker::open_update_hand_over();
  blocker::relaunch_after_update();
  // What deletions of a previous run left in the registry's trash is freed meanwhile, off the service's path.
  std::thread([] { tallowen::platform::system_registry().empty_trash(); }).detach();
  remove_nrpt_rules_logged("startup");
  clear_misread_switch_logged();
  std::unique_ptr<PipeListener> listener;
  if (auto created = tallowen::platform::listen_pipe(options.socket_path)) {
    listener = std::move(*created);
  } else if (!options.service_mode) {
    if (const std::optional<int> running = running_service_pid()) {
      blocker::write_log(
          fmt::format("{} is already running (pid {}): not enforcing from a second copy", kProgramName, *running));
      return tallowen::fail(
          fmt::format("already running (pid {}); stop it with {} --stop", *running, kProgramName));
    }
    blocker::write_log(fmt::format(
        "blocker pipe unavailable ({}): is {} already running? Not enforcing from a second copy.", created.error(),
        kProgramName));
    return tallowen::fail(created.error());
  } else {
    blocker::write_log(fmt::format(
        "blocker pipe unavailable ({}); enforcing anyway and retrying every 5 s (another process may hold the "
        "pipe name)",
        created.error()));
  }

  ServiceShared shared;
  {
    // The orders kept from a damaged state file, and those of the single file of older versions, are written
    // to their senders' files by the first pass.
    blocker::LoadedOrders loaded = blocker::load_enforcement();
    blocker::give_unowned_orders_to_root(loaded.entries);
    std::lock_guard lock(shared.store->mutex);
    shared.store->store.reset(std::move(loaded.entries), !loaded.damaged && !loaded.migrated);
    shared.store->store.single_file = loaded.migrated;
    blocker::write_log(
        fmt::format("loaded {} app-enforcement entr(ies) from disk", shared.store->store.entries.size()));
  }
  // The supervisor outlives the tick: at stop the tick ends first, then the rules go, then the sink.
  std::jthread sink_supervisor = tallowen::dns::spawn_sink_supervisor(
      shared.sink_cells(), [](std::string_view line) { blocker::write_log(line); });
  std::jthread tick = blocker::spawn_enforcement_tick(shared);
  std::jthread watcher = blocker::spawn_exec_watcher(shared);

  // Written while the pipe (and its lock) is this copy's, so that it always names the copy that serves.
  std::optional<PidFileHold> pid_file;
  const auto stop_now = [&]() -> tallowen::Status {
    blocker::write_log("shutdown requested");
    stop_and_cleanup(tick, watcher);
    pid_file.reset();
    listener.reset();
    return {};
  };

  while (!listener) {
    if (stop.wait_for(options.pipe_retry_pause)) return stop_now();
    if (auto created = tallowen::platform::listen_pipe(options.socket_path)) {
      listener = std::move(*created);
      blocker::write_log("blocker pipe acquired after retry");
    }
  }
  pid_file.emplace();
  blocker::write_log("blocker pipe listening");

  // One thread reads every client; the workers answer them. Stopping ends the reading first, then lets the
  // requests in work finish.
  blocker::RequestWorkers workers(shared.store);
  const tallowen::Status served =
      listener->serve_lines(stop, blocker::line_server_limits(options.idle_limit), workers);
  // A waiting install answers now, so that the workers can end.
  blocker::close_update_hand_over();
  workers.shut_down();
  if (!served) return served;
  return stop_now();
}

void clear_hosts_and_orders() {
  static_cast<void>(tallowen::blocking::clear_hosts_and_flush());
  std::error_code ignored;
  std::filesystem::remove(blocker::enforce_file_path(), ignored);
  std::filesystem::remove_all(blocker::enforce_folder_path(), ignored);
}

ProgramRemoval::ProgramRemoval(std::function<void()> stop) {
  auto watch = tallowen::platform::watch_own_program_file(
      [this, stop = std::move(stop)](const std::filesystem::path& program) {
        blocker::stop_creating_log_folder();
        blocker::write_log(fmt::format("program file {} removed: stopping, then clearing the hosts block and the "
                                       "saved orders",
                                       blocker::outside_text(program.string())));
        removed_.store(true);
        stop();
      });
  if (!watch) {
    blocker::write_log(watch.error());
    return;
  }
  watch_ = std::move(*watch);
}

void ProgramRemoval::clear_if_removed() {
  if (!removed_.load()) return;
  clear_hosts_and_orders();
  blocker::write_log("program file removed: hosts block and saved orders cleared; ending");
}

void service_main(tallowen::platform::ServiceControl& control, const ServeOptions& options) {
  auto channel = std::make_shared<StopChannel>();
  if (auto registered = control.register_control_handler(
          kServiceName, [channel](uint32_t code) { return service_control_handler(code, *channel); });
      !registered) {
    blocker::write_log(fmt::format("register failed: {}", registered.error()));
    return;
  }
  // Reported before any start-up work, so the service shows as running while serve still starts.
  static_cast<void>(control.set_status(running_status()));

  Event stop;
  std::jthread stop_waiter([&control, &stop, channel] {
    channel->wait();
    static_cast<void>(control.set_status(stop_pending_status()));
    stop.set();
  });
  // A removed program stops as a stop control does.
  ProgramRemoval removal([channel] { channel->send_and_give_up(); });

  if (auto served = serve(stop, options); !served) {
    blocker::write_log(fmt::format(
        "serve error: {}; exiting with code 1 so the SCM recovery restarts the service", served.error()));
    std::_Exit(1);
  }
  stop_waiter.join();
  removal.clear_if_removed();
  static_cast<void>(control.set_status(stopped_status()));
}

}  // namespace tallowen::blocker

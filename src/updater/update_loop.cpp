#include "updater/update_loop.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "session/commands.hpp"
#include "session/heartbeats.hpp"
#include "updater/install_flow.hpp"

namespace tallowen::updater {

namespace {

uint64_t now_ms() { return tallowen::platform::clock().now_ms(); }

uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

uint64_t first_wait_ms(uint64_t now) { return (60 + now % 240) * 1000; }

void run_update_check(runtime::App& app, const Updater& updater) {
  UpdateState& state = *updater.state;
  if (!updater.hooks->set_up) {
    state.change([](UpdateFields& fields) { fields.stage = UpdateStage::not_set_up; });
    emit_update_event(app, state, false);
    return;
  }
  state.change([](UpdateFields& fields) {
    fields.stage = UpdateStage::checking;
    fields.error.reset();
  });
  emit_update_event(app, state, false);

  auto source = updater.hooks->make_source();
  if (!source) {
    state.change([&](UpdateFields& fields) {
      fields.stage = UpdateStage::error;
      fields.error = source.error();
      fields.last_check_ms = now_ms();
    });
    emit_update_event(app, state, false);
    return;
  }
  auto checked = (*source)->check();
  if (checked && *checked) {
    tallowen::platform::log_info(kLogTarget, "update available: {}", (*checked)->version);
  } else if (!checked) {
    tallowen::platform::log_info(kLogTarget, "update check failed (will retry): {}", checked.error());
  }
  const uint64_t now = now_ms();
  state.change([&](UpdateFields& fields) {
    if (!checked) {
      fields.stage = UpdateStage::error;
      fields.error = checked.error();
    } else if (*checked) {
      fields.stage = UpdateStage::available;
      fields.available = (*checked)->version;
      fields.error.reset();
    } else {
      fields.stage = UpdateStage::idle;
      fields.available.reset();
      fields.error.reset();
    }
    fields.last_check_ms = now;
  });
  emit_update_event(app, state, false);
}

void update_tick(runtime::App& app, const session::SessionState& sessions, const Updater& updater, uint64_t now) {
  UpdateState& state = *updater.state;
  {
    const UpdateFields fields = state.copy();
    if (fields.installing || now < fields.not_before_ms) return;
  }
  const bool session_running = session::any_session_active(sessions);
  bool idleness_began = false;
  state.change([&](UpdateFields& fields) {
    if (session_running) {
      fields.idle_since_ms = 0;
    } else if (fields.idle_since_ms == 0) {
      fields.idle_since_ms = now;
      idleness_began = true;
    }
  });
  if (session_running) return;

  const UpdateFields before = state.copy();
  const bool check_due = before.last_check_ms == 0 || elapsed(now, before.last_check_ms) >= kCheckIntervalMs;
  if (check_due || idleness_began) run_update_check(app, updater);

  const UpdateFields after = state.copy();
  if (after.stage != UpdateStage::available || !after.available) return;
  if (after.idle_since_ms != 0 && elapsed(now, after.idle_since_ms) >= kIdleBeforeInstallMs)
    install_available_update(app, sessions, updater);
}

void run_update_loop(runtime::App& app, session::SessionState sessions, Updater updater, std::stop_token stop) {
  if (!updater.hooks->set_up) return;
  const auto first_wait = std::chrono::milliseconds(first_wait_ms(now_ms()));
  std::mutex mutex;
  std::condition_variable_any never_notified;
  {
    std::unique_lock lock(mutex);
    if (never_notified.wait_for(lock, stop, first_wait, [] { return false; }) || stop.stop_requested()) return;
  }
  session::run_on_ticks(kTickPeriod, std::move(stop), [&] {
    try {
      update_tick(app, sessions, updater, now_ms());
    } catch (const std::exception& error) {
      tallowen::platform::log_warn(kLogTarget, "update tick failed: {}", error.what());
    }
  });
}

std::string update_status(const session::SessionState& sessions, const Updater& updater) {
  const bool blocked = session::any_session_active(sessions);
  return update_status_to_json(update_status_snapshot(*updater.state, blocked));
}

std::string check_for_updates(runtime::App& app, const session::SessionState& sessions, const Updater& updater) {
  updater.state->change([](UpdateFields& fields) { fields.not_before_ms = 0; });
  run_update_check(app, updater);
  return update_status(sessions, updater);
}

}  // namespace tallowen::updater

#include "session/heartbeats.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/heartbeats.hpp"
#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/machine_facts.hpp"
#include "session/session_file.hpp"
#include "session/views.hpp"
#include "session/site_block.hpp"
#include "session/order_push.hpp"

namespace tallowen::session {

namespace {

constexpr std::string_view kCloudTarget = "tallowen::cloud";

int64_t monotonic_now() { return tallowen::platform::clock().monotonic_ns(); }

constexpr int64_t kResendNs = std::chrono::nanoseconds(kHeartbeatResend).count();

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period, int64_t start_ns)
    : period_ns_(std::max<int64_t>(period.count(), 1)), start_ns_(start_ns), next_ns_(start_ns) {}

bool Ticker::take(int64_t now_ns) {
  if (now_ns < next_ns_) return false;
  next_ns_ = start_ns_ + ((now_ns - start_ns_) / period_ns_ + 1) * period_ns_;
  return true;
}

nlohmann::json session_heartbeat_body(const records::SessionView& view, std::string_view device_id,
                                      std::string_view device_name) {
  nlohmann::json body = {
      {"deviceId", std::string(device_id)},
      {"sessionId", std::to_string(view.id)},
      {"deviceName", std::string(device_name)},
      {"platform", platform::kDevicePlatform},
      {"name", view.name},
      {"phase", std::string(records::unit_enum_variants(view.phase)[static_cast<std::size_t>(view.phase)])},
      {"hardLock", view.hard_lock},
      {"totalSeconds", view.total_seconds},
      {"remainSeconds", view.remain_seconds},
      {"killedTotal", view.killed_total},
      {"appsCount", view.executables.size()},
      {"sitesCount", view.sites.size()},
      {"startedAt", view.started_at_ms}};
  if (view.origin_event_id) body["originEventId"] = *view.origin_event_id;
  return body;
}

SessionHeartbeat::SessionHeartbeat(runtime::App& app, SessionState state) : app_(app), state_(std::move(state)) {}

void SessionHeartbeat::run_pass() {
  const store::Db* db = app_.state<store::Db>();
  if (db == nullptr) return;
  try {
    pass(*db);
  } catch (const std::exception& error) {
    tallowen::platform::log_debug(kCloudTarget, "session heartbeat pass failed: {}", error.what());
  }
}

void SessionHeartbeat::pass(const store::Db& db) {
  std::vector<SessionView> views;
  {
    // Taken directly: an update in progress does not stop the heartbeats.
    const SessionGuard guard = state_.lock();
    views = session_views_for_heartbeat(guard->sessions, tallowen::platform::clock().now_ms());
  }

  std::set<uint64_t> unfinished;
  for (const SessionView& view : views) unfinished.insert(view.id);
  std::vector<uint64_t> ended;
  for (const auto& [id, instant] : reported_) {
    if (!unfinished.contains(id)) ended.push_back(id);
  }
  for (const uint64_t id : ended) {
    cloud::end_remote_session(db, id);
    reported_.erase(id);
  }

  for (const SessionView& view : views) {
    const auto known = reported_.find(view.id);
    if (known != reported_.end() && monotonic_now() - known->second < kResendNs) continue;
    bool sent = false;
    bool force_end = false;
    if (const auto token = cloud::load_cloud_token()) {
      const nlohmann::json body = session_heartbeat_body(view, cloud::device_identity(db), cloud::device_name());
      auto reply = cloud::cloud_post_json("/sessions/heartbeat", *token, body);
      if (reply) {
        sent = true;
        const auto flag = reply->is_object() ? reply->find("forceEnd") : reply->end();
        force_end = reply->is_object() && flag != reply->end() && *flag == true;
      } else {
        tallowen::platform::log_debug(kCloudTarget, "session heartbeat failed ({}): {}", reply.error().status,
                                      reply.error().message);
      }
    }
    // A session not reported yet is tried again on the next tick; a reported one waits the full resend time.
    if (sent || known != reported_.end()) reported_[view.id] = monotonic_now();
    if (sent && force_end) force_stop(db, view.id);
  }
}

void SessionHeartbeat::force_stop(const store::Db& db, uint64_t id) {
  tallowen::platform::log_info(kTarget, "admin requested force-end — stopping session {}", id);
  {
    const SessionGuard guard = state_.lock();
    const uint64_t now = tallowen::platform::clock().now_ms();
    advance_all_sessions(app_, *guard, now);
    const auto found = std::find_if(guard->sessions.begin(), guard->sessions.end(),
                                    [&](const ActiveSession& session) { return session.started_at_ms == id; });
    if (found == guard->sessions.end()) return;
    record_focus_event(app_, *found, false, now);
    const std::string name = found->name;
    if (found->recorded) {
      guard->sessions.erase(found);
    } else {
      // Kept as completed: the session tick writes its focus event later.
      found->phase = SessionPhase::completed;
    }
    apply_site_block(*guard);
    push_app_enforcement(app_, *guard);
    tallowen::platform::log_info(kTarget, "session '{}' force-stopped by admin", name);
    if (guard->sessions.empty()) {
      clear_persisted_sessions();
    } else {
      persist_sessions(guard->sessions);
    }
  }
  cloud::end_remote_session(db, id);
  reported_.erase(id);
}

void device_heartbeat_pass(const store::Db& db) {
  const auto token = cloud::load_cloud_token();
  if (!token) return;
  if (auto sent = cloud::post_device_heartbeat(*token, cloud::device_identity(db)); !sent) {
    tallowen::platform::log_debug(kCloudTarget, "device heartbeat skipped ({}): {}", sent.error().status,
                                  sent.error().message);
  }
}

void run_on_ticks(std::chrono::nanoseconds period, std::stop_token stop, const std::function<void()>& pass) {
  Ticker ticker(period, monotonic_now());
  std::mutex mutex;
  std::condition_variable_any never_notified;
  while (!stop.stop_requested()) {
    if (ticker.take(monotonic_now())) pass();
    const auto wait = std::chrono::nanoseconds(std::max<int64_t>(ticker.next_ns() - monotonic_now(), 1'000'000));
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, wait, [] { return false; });
  }
}

void session_heartbeat_loop(runtime::App& app, SessionState state, std::stop_token stop) {
  SessionHeartbeat heartbeat(app, std::move(state));
  run_on_ticks(kSessionHeartbeatPeriod, std::move(stop), [&] { heartbeat.run_pass(); });
}

void device_heartbeat_loop(runtime::App& app, std::stop_token stop) {
  run_on_ticks(kDeviceHeartbeatPeriod, std::move(stop), [&] {
    const store::Db* db = app.state<store::Db>();
    if (db == nullptr) return;
    try {
      device_heartbeat_pass(*db);
    } catch (const std::exception& error) {
      tallowen::platform::log_debug(kCloudTarget, "device heartbeat skipped (0): {}", error.what());
    }
  });
}

void spawn_session_heartbeat(runtime::App& app, const SessionState& state) {
  app.spawn_loop("session_heartbeat_loop",
                 [&app, state](std::stop_token stop) { session_heartbeat_loop(app, state, std::move(stop)); });
}

void spawn_device_loops(runtime::App& app) {
  app.spawn_loop("device_heartbeat_loop",
                 [&app](std::stop_token stop) { device_heartbeat_loop(app, std::move(stop)); });
}

}  // namespace tallowen::session

#include "session/order_push.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "records/pipe.hpp"
#include "session/ipc.hpp"
#include "session/orders_refused.hpp"
#include "session/time_math.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;
using records::AppEnforceEntry;

}  // namespace

std::size_t distinct_sites(std::span<const AppEnforceEntry> orders) {
  std::set<std::string_view> sites;
  for (const AppEnforceEntry& order : orders) sites.insert(order.sites.begin(), order.sites.end());
  return sites.size();
}

std::vector<AppEnforceEntry> app_enforce_entries(std::span<const ActiveSession> sessions, uint64_t now) {
  constexpr uint64_t kHourMs = 3'600'000;
  const uint64_t hard_horizon = saturating_add(now, records::kMaxOrderAheadMs) / kHourMs * kHourMs;
  std::vector<AppEnforceEntry> orders;
  for (const ActiveSession& session : sessions) {
    if (session.executables.empty() && session.sites.empty()) continue;
    AppEnforceEntry order{.executables = session.executables,
                          .sites = session.sites,
                          .id = session.started_at_ms,
                          .hard = session.hard_lock};
    if (session.phase == SessionPhase::running) {
      order.from_ms = 0;
      order.until_ms = session.ends_at_ms;
    } else if (session.phase == SessionPhase::on_break) {
      order.from_ms = session.break_ends_at_ms;
      order.until_ms = saturating_add(session.break_ends_at_ms, seconds_to_ms(session.frozen_remain_seconds));
    } else {
      continue;
    }
    if (order.hard) order.until_ms = std::min(order.until_ms, hard_horizon);
    orders.push_back(std::move(order));
  }
  return orders;
}

void push_app_enforcement(runtime::App& app, SessionInner& inner) {
  const uint64_t now = tallowen::platform::clock().now_ms();
  std::vector<AppEnforceEntry> entries = app_enforce_entries(inner.sessions, now);
  session::BlockerReply reply = session::blocker_request(records::request::SetApps{entries});
  if (std::holds_alternative<session::reply::Ok>(reply)) {
    inner.refused_orders.reset();
    return;
  }
  if (const auto* refused = std::get_if<session::reply::Err>(&reply)) {
    if (inner.refused_orders == refused->message) return;
    logging::log_warn(kTarget, "the blocker service refused the sessions' orders: {}", refused->message);
    session::tell_orders_refused(app, refused->message, distinct_sites(entries));
    inner.refused_orders = refused->message;
    return;
  }
  const auto* broken = std::get_if<session::reply::Transport>(&reply);
  logging::log_debug(kTarget, "push app enforcement to blocker service failed (service down?): {}",
                     broken != nullptr ? broken->message : std::string("unexpected reply"));
}

}  // namespace tallowen::session

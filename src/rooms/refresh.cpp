#include "rooms/refresh.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/state_store.hpp"
#include "runtime/notify.hpp"
#include "session/commands.hpp"
#include "store/kv.hpp"

namespace tallowen::rooms {

namespace {

using records::RoomAlerts;
using records::RoomEvent;
using records::RoomState;

bool is_cursor_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

int64_t monotonic_ms() { return tallowen::platform::clock().monotonic_ns() / 1'000'000; }

// The state, or the failure of its save.
Result<RoomState> saved_or_failure(const store::Db& db, std::string_view account_id, RoomState state) {
  if (Status saved = save_room_state(db, account_id, state); !saved) return tallowen::fail(std::move(saved.error()));
  return state;
}

Result<RoomState> sync_departure(const RoomContext& context, std::string_view account_id, RoomState state) {
  const store::Db& db = context.services.db;
  if (Status current = ensure_room_account(db, account_id, state); !current)
    return tallowen::fail(std::move(current.error()));
  auto pinned = mark_departure_pending(state);
  if (!pinned) {
    state.error = std::move(pinned.error());
    return saved_or_failure(db, account_id, std::move(state));
  }
  if (Status saved = save_room_state(db, account_id, state); !saved) return tallowen::fail(std::move(saved.error()));
  const cloud::RoomReply outcome =
      send_room_request(context.services, account_id, "/friend-focus/rooms/" + state.room->id + "/leave/v2",
                        nlohmann::json{{"expectedMemberId", *pinned}});
  if (!is_room_account_current(db, account_id, state.generation))
    return tallowen::fail(std::string(kAccountChangedOrLoadingText));
  if (Status acknowledged = check_departure_ack(outcome, *pinned); !acknowledged) {
    state.error = fmt::format("Your departure is waiting to sync: {}", acknowledged.error());
    return saved_or_failure(db, account_id, std::move(state));
  }
  RoomState emptied;
  emptied.accountId = std::string(account_id);
  emptied.generation = state.generation;
  return saved_or_failure(db, account_id, std::move(emptied));
}

// How one page of the event reads ended.
struct PageRead {
  bool failed = false;
  std::vector<RoomEvent> picked;
};

PageRead read_failure() { return PageRead{true, {}}; }

// One page of the event reads (steps 2 to 12); the state's alerts are saved as they change.
PageRead read_events_page(const RoomContext& context, std::string_view account_id, RoomState& state,
                          std::chrono::milliseconds time_left) {
  const store::Db& db = context.services.db;
  if (!state.room) return {};
  const records::Room& room = *state.room;
  const auto stop_reading = [&state] {
    if (state.alerts) state.alerts->hasMore = false;
    return PageRead{};
  };
  const bool waiting = room.status == "waiting" && !state.pendingLeave;
  if (room.status == "active" && !state.pendingLeave) {
    const auto ends = parse_room_clock(room.endsAt.value_or(""));
    if (!ends) return read_failure();
    if (static_cast<int64_t>(room_now_ms()) >= *ends) return stop_reading();
  } else if (!waiting) {
    return stop_reading();
  }

  RoomAlerts working;
  if (state.alerts && state.alerts->roomId == room.id) {
    working = *state.alerts;
  } else {
    working.roomId = room.id;
  }
  const AlertPreference preference = read_study_room_alert_pref(db);
  if ((working.preferenceRevision && *working.preferenceRevision != preference.revision) ||
      (working.enabled && *working.enabled != preference.enabled)) {
    working.cursor.reset();
    working.hasMore = false;
  }
  working.preferenceRevision = preference.revision;
  working.enabled = preference.enabled;
  // A waiting room holding a cursor is not read again before it starts: no more events to come back for.
  if (waiting && working.cursor) working.hasMore = false;
  state.alerts = working;
  if (!save_room_state(db, account_id, state)) return read_failure();

  std::string path = "/friend-focus/rooms/" + room.id + "/events";
  if (waiting) {
    if (working.cursor) return {};
  } else if (working.cursor && is_valid_event_cursor(*working.cursor)) {
    path += "?after=" + *working.cursor;
  } else {
    working.cursor.reset();
  }

  if (!ensure_room_account(db, account_id, state)) return read_failure();
  auto reply = send_room_request(context.services, account_id, path, std::nullopt, time_left);
  if (!reply) return read_failure();
  if (!is_room_account_current(db, account_id, state.generation)) return read_failure();

  const AlertPreference again = read_study_room_alert_pref(db);
  if (again != preference) {
    working.cursor.reset();
    working.hasMore = false;
    working.preferenceRevision = again.revision;
    working.enabled = again.enabled;
    state.alerts = working;
    if (!save_room_state(db, account_id, state)) return read_failure();
    return {};
  }
  auto page = records::room_events_page_from_value(*reply);
  if (!page) return read_failure();
  auto picked = apply_events_page(working, std::move(*page), static_cast<int64_t>(room_now_ms()));
  if (!picked) return read_failure();
  state.alerts = working;
  if (!save_room_state(db, account_id, state)) return read_failure();
  return PageRead{false, std::move(*picked)};
}

// The alerts' preference revision as a plain pair: g++ -O3 wrongly calls a compared optional uninitialised.
struct AlertRevision {
  bool known = false;
  uint64_t value = 0;
  bool operator==(const AlertRevision&) const = default;
};

AlertRevision alert_revision(const RoomState& state) {
  if (!state.alerts || !state.alerts->preferenceRevision) return {};
  return {true, *state.alerts->preferenceRevision};
}

// The event reads after a successful fetch; none when the pass ends here (a failed save after a read failure).
std::optional<std::vector<RoomEvent>> read_events(const RoomContext& context, std::string_view account_id,
                                                  RoomState& state) {
  const int64_t started = monotonic_ms();
  std::vector<RoomEvent> buffer;
  for (std::size_t pages = 1;; ++pages) {
    const int64_t elapsed = std::max<int64_t>(0, monotonic_ms() - started);
    if (elapsed >= kEventReadBudget.count()) return buffer;
    const std::chrono::milliseconds time_left(kEventReadBudget.count() - elapsed);
    const AlertRevision revision_before = alert_revision(state);

    PageRead page = read_events_page(context, account_id, state, time_left);
    if (page.failed) {
      if (state.alerts) state.alerts->hasMore = false;
      if (!save_room_state(context.services.db, account_id, state)) {
        tallowen::platform::log_debug(kRoomTarget, "study-room notifications could not be refreshed");
        return std::nullopt;
      }
      tallowen::platform::log_debug(kRoomTarget, "study-room event batch paused after a read failure");
      return buffer;
    }
    if (alert_revision(state) != revision_before) buffer.clear();
    push_pending_alerts(buffer, std::move(page.picked));
    const bool more = state.alerts && state.alerts->hasMore;
    if (!more || monotonic_ms() - started >= kEventReadBudget.count() || pages >= kMaxEventPages) return buffer;
  }
}

void show_alerts(const RoomContext& context, std::string_view account_id, const RoomState& state,
                 const std::vector<RoomEvent>& buffer) {
  const auto views = session::list_sessions(context.app, context.sessions);
  if (!room_session_running(state, views, room_now_ms())) return;
  for (const RoomEvent& event : buffer) {
    if (!is_room_account_current(context.services.db, account_id, state.generation)) {
      tallowen::platform::log_debug(kRoomTarget, "study-room notifications could not be refreshed");
      return;
    }
    const AlertPreference preference = read_study_room_alert_pref(context.services.db);
    if (!preference.enabled) return;
    if (state.alerts && state.alerts->preferenceRevision != preference.revision) return;
    if (!state.room || !state.room->endsAt) return;
    const auto ends = parse_room_clock(*state.room->endsAt);
    if (!ends || static_cast<int64_t>(room_now_ms()) >= *ends) return;
    runtime::notify_room_block(context.app, event.actorDisplayName, event.kind == records::AttemptKind::website);
  }
}

}  // namespace

AlertPreference read_study_room_alert_pref(const store::Db& db) {
  nlohmann::json settings;
  {
    const auto lock = store::lock_db(db);
    settings = store::kv_get_json(lock.connection(), "settings");
  }
  AlertPreference preference;
  if (!settings.is_object()) return preference;
  if (const auto flag = settings.find("nStudyRoom"); flag != settings.end() && flag->is_boolean())
    preference.enabled = flag->get<bool>();
  if (const auto stamp = settings.find("nStudyRoomChangedAt"); stamp != settings.end()) {
    if (stamp->is_number_unsigned()) {
      preference.revision = stamp->get<uint64_t>();
    } else if (stamp->is_number_integer() && stamp->get<int64_t>() >= 0) {
      preference.revision = static_cast<uint64_t>(stamp->get<int64_t>());
    }
  }
  return preference;
}

bool is_valid_event_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 256) return false;
  return std::all_of(cursor.begin(), cursor.end(), is_cursor_character);
}

Result<std::vector<RoomEvent>> apply_events_page(RoomAlerts& alerts, records::RoomEventsPage page, int64_t now_ms) {
  if (!is_valid_event_cursor(page.nextCursor) || page.events.size() > kMaxEventsPerPage ||
      (page.hasMore && alerts.cursor == page.nextCursor))
    return tallowen::fail(std::string(kInvalidEventsText));
  std::vector<int64_t> created;
  created.reserve(page.events.size());
  for (const RoomEvent& event : page.events) {
    const auto at = parse_room_clock(event.createdAt);
    if (!is_hex_object_id(event.id) || !at) return tallowen::fail(std::string(kInvalidEventsText));
    created.push_back(*at);
  }

  const bool baseline = !alerts.cursor;
  const int64_t latest = now_ms > std::numeric_limits<int64_t>::max() - kAlertAheadMs
                             ? std::numeric_limits<int64_t>::max()
                             : now_ms + kAlertAheadMs;
  std::vector<RoomEvent> picked;
  for (std::size_t i = 0; i < page.events.size(); ++i) {
    RoomEvent& event = page.events[i];
    if (std::find(alerts.seen.begin(), alerts.seen.end(), event.id) != alerts.seen.end()) continue;
    alerts.seen.push_back(event.id);
    event.actorDisplayName = runtime::clip_display_name(event.actorDisplayName);
    const int64_t age = created[i] > now_ms ? 0 : now_ms - created[i];
    if (!baseline && alerts.enabled != false && created[i] <= latest && age <= kAlertBehindMs)
      picked.push_back(std::move(event));
  }
  if (alerts.seen.size() > kMaxSeenEvents)
    alerts.seen.erase(alerts.seen.begin(), alerts.seen.end() - static_cast<std::ptrdiff_t>(kMaxSeenEvents));
  alerts.cursor = std::move(page.nextCursor);
  alerts.hasMore = page.hasMore;
  return picked;
}

void push_pending_alerts(std::vector<RoomEvent>& buffer, std::vector<RoomEvent> events) {
  for (RoomEvent& event : events) buffer.push_back(std::move(event));
  if (buffer.size() > kMaxBufferedAlerts)
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kMaxBufferedAlerts));
}

Status check_departure_ack(const cloud::RoomReply& outcome, std::string_view expected_member_id) {
  if (!outcome) return tallowen::fail(outcome.error().message);
  const nlohmann::json& reply = *outcome;
  const auto field = [&reply](const char* key) -> const nlohmann::json* {
    const auto found = reply.find(key);
    return found == reply.end() ? nullptr : &*found;
  };
  if (!reply.is_object()) return tallowen::fail(std::string(kDepartureNotAcknowledgedText));
  const nlohmann::json* version = field("version");
  const nlohmann::json* member = field("membershipId");
  const nlohmann::json* status = field("status");
  const bool version_two = version != nullptr && version->is_number_integer() && version->get<int64_t>() == 2;
  const bool same_member = member != nullptr && member->is_string() && member->get_ref<const std::string&>() == expected_member_id;
  bool left = false;
  if (status != nullptr && status->is_string()) {
    const auto& word = status->get_ref<const std::string&>();
    left = word == "left" || word == "already_left" || word == "superseded";
  }
  if (!version_two || !same_member || !left) return tallowen::fail(std::string(kDepartureNotAcknowledgedText));
  return {};
}

Result<RoomState> refresh_room(const RoomContext& context, std::string_view account_id) {
  const store::Db& db = context.services.db;
  auto loaded = load_room_state(db, account_id);
  if (!loaded) return tallowen::fail(std::move(loaded.error()));
  RoomState state = std::move(*loaded);
  if (!state.room) return state;
  if (state.pendingLeave) return sync_departure(context, account_id, std::move(state));

  auto fetched = fetch_room(context.services, account_id, state.room->id);
  Status reconciled = fetched ? reconcile_room(context, account_id, state, std::move(*fetched))
                              : Status(tallowen::fail(std::move(fetched.error())));
  if (!reconciled) {
    state.error = std::move(reconciled.error());
    return saved_or_failure(db, account_id, std::move(state));
  }

  const auto buffer = read_events(context, account_id, state);
  if (buffer && !buffer->empty()) show_alerts(context, account_id, state, *buffer);
  return state;
}

}  // namespace tallowen::rooms

// The session engine's records and their JSON forms: `ActiveSession` and the stored session list
// (`session.json`), `SessionPhase`, `StartSessionInput`, `Targets`, and `SessionView` with the JSON results of
// the session commands.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/focus_event.hpp"
#include "records/json.hpp"

namespace tallowen::records {

using tallowen::Result;

enum class SessionPhase { running, on_break, completed };
constexpr std::array<std::string_view, 3> unit_enum_variants(SessionPhase) { return {"running", "break", "completed"}; }

// Derived for the web interface, never stored: a study-room session, else one a schedule block started.
enum class SessionKind { manual, scheduled, friend_focus };
constexpr std::array<std::string_view, 3> unit_enum_variants(SessionKind) {
  return {"manual", "scheduled", "friend_focus"};
}

// One focus session. Times are milliseconds since the Unix epoch; `started_at_ms` is also its id.
struct ActiveSession {
  std::string name;
  uint32_t total_seconds = 0;
  std::vector<std::string> executables;  // as supplied, not normalised
  std::vector<std::string> sites;
  bool hard_lock = false;
  bool breaks_on = false;
  uint32_t break_len_seconds = 0;
  uint32_t break_every_seconds = 0;
  SessionPhase phase = SessionPhase::running;
  uint64_t ends_at_ms = 0;
  uint32_t frozen_remain_seconds = 0;  // focus seconds left when the current break began
  uint64_t break_ends_at_ms = 0;       // 0 when not on a break
  uint64_t killed_total = 0;
  uint64_t started_at_ms = 0;
  std::optional<std::string> origin_event_id;  // the schedule block that started it
  std::optional<std::string> friend_focus_room_id;
  std::optional<uint64_t> friend_focus_starts_at_ms;
  std::optional<uint64_t> friend_focus_ends_at_ms;
  bool recorded = false;
  std::optional<FocusEventInput> pending_event;  // built but not stored yet
  std::optional<EventIdentity> event_identity;
  bool notified_half = false;
  bool notified_last5 = false;

  // Never stored; a read sets them as read_active_session says.
  std::unordered_set<std::string> exe_set;  // the names the application's own termination pass matches
  uint64_t runtime_id = 0;                  // unique within this process run
  uint64_t attempt_grace_until_ms = 0;      // study-room attempts before this are not reported
  uint64_t site_hit_count = 0;              // redirected visits of blocked sites since the last read

  bool operator==(const ActiveSession&) const = default;

  static constexpr std::string_view json_name = "ActiveSession";
  static constexpr auto json_fields() {
    using S = ActiveSession;
    return std::make_tuple(field("name", &S::name, Presence::required),
                           field("total_seconds", &S::total_seconds, Presence::required),
                           field("executables", &S::executables, Presence::required),
                           field("sites", &S::sites, Presence::defaulted),
                           field("hard_lock", &S::hard_lock, Presence::required),
                           field("breaks_on", &S::breaks_on, Presence::required),
                           field("break_len_seconds", &S::break_len_seconds, Presence::required),
                           field("break_every_seconds", &S::break_every_seconds, Presence::required),
                           field("phase", &S::phase, Presence::required),
                           field("ends_at_ms", &S::ends_at_ms, Presence::required),
                           field("frozen_remain_seconds", &S::frozen_remain_seconds, Presence::required),
                           field("break_ends_at_ms", &S::break_ends_at_ms, Presence::required),
                           field("killed_total", &S::killed_total, Presence::required),
                           field("started_at_ms", &S::started_at_ms, Presence::required),
                           field("origin_event_id", &S::origin_event_id, Presence::nullable_omittable),
                           field("friend_focus_room_id", &S::friend_focus_room_id, Presence::nullable_omittable),
                           field("friend_focus_starts_at_ms", &S::friend_focus_starts_at_ms,
                                 Presence::nullable_omittable),
                           field("friend_focus_ends_at_ms", &S::friend_focus_ends_at_ms, Presence::nullable_omittable),
                           field("recorded", &S::recorded, Presence::defaulted),
                           field("pending_event", &S::pending_event, Presence::nullable_omittable),
                           field("event_identity", &S::event_identity, Presence::nullable_omittable),
                           field("notified_half", &S::notified_half, Presence::defaulted),
                           field("notified_last5", &S::notified_last5, Presence::defaulted));
  }
};

// Process-wide source of `runtime_id`, starting at 1; never stored.
extern std::atomic<uint64_t> SESSION_RUNTIME_COUNTER;
// Takes the counter's value and raises it by one.
uint64_t next_session_runtime_id();

// Now plus 3000 ms on the process clock, saturating; 3000 when the clock reads before the epoch.
uint64_t default_attempt_grace();

// One session from a node of a parsed document (either form); sets the never-stored fields: an empty
// `exe_set`, the next `runtime_id`, `default_attempt_grace()` and a zero `site_hit_count`.
Result<ActiveSession> read_active_session(const records::Node& node, const records::Document& doc);
// The whole text of `session.json` as one array; one element that fails fails the list.
Result<std::vector<ActiveSession>> read_session_list(std::string_view text);
// The whole text as one session (the older single-record file).
Result<ActiveSession> read_single_session(std::string_view text);
// The text of `session.json`: one compact array, "[]" when empty.
std::string serialize_session_list(const std::vector<ActiveSession>& sessions);

// What a start asks for; the argument `input` of `start_session`.
struct StartSessionInput {
  std::string name;
  uint32_t total_seconds = 0;
  std::vector<std::string> executables;
  std::vector<std::string> sites;
  bool hard_lock = false;
  bool breaks_on = false;
  uint32_t break_len_seconds = 0;
  uint32_t break_every_seconds = 0;
  std::optional<std::string> origin_event_id;
  std::optional<std::vector<std::string>> invite_device_ids;

  bool operator==(const StartSessionInput&) const = default;

  static constexpr std::string_view json_name = "StartSessionInput";
  static constexpr auto json_fields() {
    using S = StartSessionInput;
    return std::make_tuple(field("name", &S::name, Presence::required),
                           field("total_seconds", &S::total_seconds, Presence::required),
                           field("executables", &S::executables, Presence::required),
                           field("sites", &S::sites, Presence::defaulted),
                           field("hard_lock", &S::hard_lock, Presence::required),
                           field("breaks_on", &S::breaks_on, Presence::defaulted),
                           field("break_len_seconds", &S::break_len_seconds, Presence::defaulted),
                           field("break_every_seconds", &S::break_every_seconds, Presence::defaulted),
                           field("origin_event_id", &S::origin_event_id, Presence::nullable_omittable),
                           field("invite_device_ids", &S::invite_device_ids, Presence::nullable_omittable));
  }
};

Result<StartSessionInput> read_start_session_input(const nlohmann::json& value);

// What a study-room member prepared to block.
struct Targets {
  std::vector<std::string> executables;
  std::vector<std::string> sites;

  bool operator==(const Targets&) const = default;

  static constexpr std::string_view json_name = "Targets";
  static constexpr auto json_fields() {
    return std::make_tuple(field("executables", &Targets::executables, Presence::required),
                           field("sites", &Targets::sites, Presence::required));
  }
};

Result<Targets> read_targets(const nlohmann::json& value);

// One session as the web interface sees it; computed by the session engine, written only.
struct SessionView {
  uint64_t id = 0;  // started_at_ms
  SessionKind kind = SessionKind::manual;
  bool active = false;  // the phase is not completed
  std::string name;
  SessionPhase phase = SessionPhase::running;
  uint32_t total_seconds = 0;
  uint32_t remain_seconds = 0;
  uint32_t break_remain_seconds = 0;
  uint32_t elapsed_seconds = 0;
  bool hard_lock = false;
  bool breaks_on = false;
  uint32_t break_len_seconds = 0;
  uint32_t break_every_seconds = 0;
  std::vector<std::string> executables;
  std::vector<std::string> sites;
  uint64_t killed_total = 0;
  uint64_t started_at_ms = 0;
  std::optional<std::string> origin_event_id;
  std::optional<std::string> friend_focus_room_id;
  std::optional<uint64_t> friend_focus_starts_at_ms;
  std::optional<uint64_t> friend_focus_ends_at_ms;

  bool operator==(const SessionView&) const = default;

  static constexpr std::string_view json_name = "SessionView";
  static constexpr auto json_fields() {
    using V = SessionView;
    return std::make_tuple(field("id", &V::id, Presence::required), field("kind", &V::kind, Presence::required),
                           field("active", &V::active, Presence::required),
                           field("name", &V::name, Presence::required),
                           field("phase", &V::phase, Presence::required),
                           field("total_seconds", &V::total_seconds, Presence::required),
                           field("remain_seconds", &V::remain_seconds, Presence::required),
                           field("break_remain_seconds", &V::break_remain_seconds, Presence::required),
                           field("elapsed_seconds", &V::elapsed_seconds, Presence::required),
                           field("hard_lock", &V::hard_lock, Presence::required),
                           field("breaks_on", &V::breaks_on, Presence::required),
                           field("break_len_seconds", &V::break_len_seconds, Presence::required),
                           field("break_every_seconds", &V::break_every_seconds, Presence::required),
                           field("executables", &V::executables, Presence::required),
                           field("sites", &V::sites, Presence::required),
                           field("killed_total", &V::killed_total, Presence::required),
                           field("started_at_ms", &V::started_at_ms, Presence::required),
                           field("origin_event_id", &V::origin_event_id, Presence::nullable),
                           field("friend_focus_room_id", &V::friend_focus_room_id, Presence::nullable),
                           field("friend_focus_starts_at_ms", &V::friend_focus_starts_at_ms, Presence::nullable),
                           field("friend_focus_ends_at_ms", &V::friend_focus_ends_at_ms, Presence::nullable));
  }
};

// Appends the view as one compact object with its 21 keys in order; none is skipped.
void serialize_session_view(const SessionView& view, std::string& out);

// The JSON results of the session commands: one view; a view or "null"; an array of views ("[]" when empty).
std::string session_view_response(const SessionView& view);
std::string optional_session_view_response(const std::optional<SessionView>& view);
std::string session_views_response(const std::vector<SessionView>& views);

}  // namespace tallowen::records

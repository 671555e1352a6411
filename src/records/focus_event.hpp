// A finished focus session as the local store records it, and the identity that makes it uploadable exactly
// once. Both travel inside `session.json`; `FocusEventInput` is also the argument of `db_record_focus`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/json.hpp"

namespace tallowen::records {

struct FocusEventInput {
  std::string name;
  uint64_t started_at_ms = 0;
  uint64_t ended_at_ms = 0;
  uint32_t planned_seconds = 0;
  bool completed = false;
  bool hard_lock = false;
  uint64_t killed_total = 0;
  std::optional<uint32_t> actual_seconds;
  std::optional<uint64_t> site_hits;

  bool operator==(const FocusEventInput&) const = default;

  static constexpr std::string_view json_name = "FocusEventInput";
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &FocusEventInput::name, Presence::required),
                           field("started_at_ms", &FocusEventInput::started_at_ms, Presence::required),
                           field("ended_at_ms", &FocusEventInput::ended_at_ms, Presence::required),
                           field("planned_seconds", &FocusEventInput::planned_seconds, Presence::required),
                           field("completed", &FocusEventInput::completed, Presence::required),
                           field("hard_lock", &FocusEventInput::hard_lock, Presence::required),
                           field("killed_total", &FocusEventInput::killed_total, Presence::required),
                           field("actual_seconds", &FocusEventInput::actual_seconds, Presence::nullable_omittable),
                           field("site_hits", &FocusEventInput::site_hits, Presence::nullable_omittable));
  }
};

// `id` is "win-" and 32 lower-case hex digits when minted here; any string reads.
struct EventIdentity {
  std::string owner;   // user id of the account
  std::string device;  // device id of the installation that recorded it
  std::string id;      // client-side event id

  bool operator==(const EventIdentity&) const = default;

  static constexpr std::string_view json_name = "EventIdentity";
  static constexpr auto json_fields() {
    return std::make_tuple(field("owner", &EventIdentity::owner, Presence::required),
                           field("device", &EventIdentity::device, Presence::required),
                           field("id", &EventIdentity::id, Presence::required));
  }
};

// Append the object form, every key in declaration order (none written as null).
void serialize_focus_event_input(const FocusEventInput& event, std::string& out);
void serialize_event_identity(const EventIdentity& identity, std::string& out);

}  // namespace tallowen::records

// The study-room records: what the account service sends about a room, what the web interface hands in to
// create or join one, and the room state this computer saves per account.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/json.hpp"
#include "records/session.hpp"

namespace tallowen::records {

using tallowen::Result;

// One member of a room; the member whose `isMe` is true is this computer's membership.
struct RoomMember {
  std::string id;
  std::string displayName;
  bool ready = false;
  std::string role;  // kept and handed on unchanged, never tested
  bool isMe = false;

  bool operator==(const RoomMember&) const = default;

  static constexpr std::string_view json_name = "RoomMember";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &RoomMember::id, Presence::required),
                           field("displayName", &RoomMember::displayName, Presence::required),
                           field("ready", &RoomMember::ready, Presence::required),
                           field("role", &RoomMember::role, Presence::required),
                           field("isMe", &RoomMember::isMe, Presence::required));
  }
};

// What a blocked attempt tried to open.
enum class AttemptKind { app, website };
constexpr std::array<std::string_view, 2> unit_enum_variants(AttemptKind) { return {"app", "website"}; }

// One blocked attempt reported to the room by one of its members.
struct RoomEvent {
  std::string id;
  AttemptKind kind = AttemptKind::app;
  std::string actorDisplayName;
  std::string createdAt;  // RFC 3339 with its offset

  static constexpr std::string_view json_name = "RoomEvent";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &RoomEvent::id, Presence::required),
                           field("kind", &RoomEvent::kind, Presence::required),
                           field("actorDisplayName", &RoomEvent::actorDisplayName, Presence::required),
                           field("createdAt", &RoomEvent::createdAt, Presence::required));
  }
};

// One page of a room's events.
struct RoomEventsPage {
  std::vector<RoomEvent> events;
  std::string nextCursor;
  bool hasMore = false;

  static constexpr std::string_view json_name = "RoomEventsPage";
  static constexpr auto json_fields() {
    return std::make_tuple(field("events", &RoomEventsPage::events, Presence::required),
                           field("nextCursor", &RoomEventsPage::nextCursor, Presence::required),
                           field("hasMore", &RoomEventsPage::hasMore, Presence::required));
  }
};

// The preview of a room that an invite code opens; passed to the web interface as it came.
struct Invitation {
  std::string code;
  std::optional<std::string> name;
  uint32_t durationMinutes = 0;
  bool hardLock = false;
  uint64_t memberCount = 0;
  uint64_t capacity = 0;

  static constexpr std::string_view json_name = "Invitation";
  static constexpr auto json_fields() {
    return std::make_tuple(field("code", &Invitation::code, Presence::required),
                           field("name", &Invitation::name, Presence::nullable),
                           field("durationMinutes", &Invitation::durationMinutes, Presence::required),
                           field("hardLock", &Invitation::hardLock, Presence::required),
                           field("memberCount", &Invitation::memberCount, Presence::required),
                           field("capacity", &Invitation::capacity, Presence::required));
  }
};

// What the web interface hands in to join a room; the code is judged after reading.
struct JoinInput {
  std::string code;
  std::optional<std::string> displayName;
  bool acceptedHardLock = false;

  static constexpr std::string_view json_name = "JoinInput";
  static constexpr auto json_fields() {
    return std::make_tuple(field("code", &JoinInput::code, Presence::required),
                           field("displayName", &JoinInput::displayName, Presence::nullable),
                           field("acceptedHardLock", &JoinInput::acceptedHardLock, Presence::required));
  }
};

// What the web interface hands in to create a room; the limits are judged after reading.
struct CreateInput {
  std::optional<std::string> name;
  uint32_t durationMinutes = 0;
  bool hardLock = false;
  std::optional<std::string> displayName;

  static constexpr std::string_view json_name = "CreateInput";
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &CreateInput::name, Presence::nullable),
                           field("durationMinutes", &CreateInput::durationMinutes, Presence::required),
                           field("hardLock", &CreateInput::hardLock, Presence::required),
                           field("displayName", &CreateInput::displayName, Presence::nullable));
  }
};

// This account's place in a room.
struct RoomMe {
  bool isHost = false;
  bool ready = false;

  bool operator==(const RoomMe&) const = default;

  static constexpr std::string_view json_name = "RoomMe";
  static constexpr auto json_fields() {
    return std::make_tuple(field("isHost", &RoomMe::isHost, Presence::required),
                           field("ready", &RoomMe::ready, Presence::required));
  }
};

// One study room as the service describes it; its values are checked after reading.
struct Room {
  std::string id;
  std::string inviteCode;
  std::optional<std::string> name;
  uint32_t durationMinutes = 0;
  bool hardLock = false;
  std::string status;  // "waiting", "active" or "ended" once accepted
  std::optional<std::string> startsAt;
  std::optional<std::string> endsAt;
  std::string expiresAt;
  std::vector<RoomMember> members;
  RoomMe me;

  bool operator==(const Room&) const = default;

  static constexpr std::string_view json_name = "Room";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &Room::id, Presence::required),
                           field("inviteCode", &Room::inviteCode, Presence::required),
                           field("name", &Room::name, Presence::nullable),
                           field("durationMinutes", &Room::durationMinutes, Presence::required),
                           field("hardLock", &Room::hardLock, Presence::required),
                           field("status", &Room::status, Presence::required),
                           field("startsAt", &Room::startsAt, Presence::nullable),
                           field("endsAt", &Room::endsAt, Presence::nullable),
                           field("expiresAt", &Room::expiresAt, Presence::required),
                           field("members", &Room::members, Presence::required),
                           field("me", &Room::me, Presence::required));
  }
};

// The bookkeeping of room-event alerts.
struct RoomAlerts {
  std::string roomId;
  std::optional<std::string> cursor;  // none: the next page is a baseline that raises no alerts
  std::vector<std::string> seen;      // oldest first
  std::optional<uint64_t> preferenceRevision;
  std::optional<bool> enabled;
  bool hasMore = false;

  bool operator==(const RoomAlerts&) const = default;

  static constexpr std::string_view json_name = "RoomAlerts";
  static constexpr auto json_fields() {
    return std::make_tuple(field("roomId", &RoomAlerts::roomId, Presence::defaulted),
                           field("cursor", &RoomAlerts::cursor, Presence::nullable_omittable),
                           field("seen", &RoomAlerts::seen, Presence::defaulted),
                           field("preferenceRevision", &RoomAlerts::preferenceRevision, Presence::nullable_omittable),
                           field("enabled", &RoomAlerts::enabled, Presence::nullable_omittable),
                           field("hasMore", &RoomAlerts::hasMore, Presence::defaulted));
  }
};

// The study-room state of one account on this computer; every key may be absent in what is stored.
struct RoomState {
  std::optional<Room> room;
  std::optional<std::string> blocklistId;
  std::optional<std::string> error;
  bool pendingLeave = false;
  std::optional<std::string> pendingLeaveMemberId;
  std::optional<uint64_t> localSessionId;
  std::optional<std::string> accountId;
  std::optional<Targets> prepared;
  bool consumed = false;
  std::optional<RoomAlerts> alerts;
  // LOCAL_DATA_EPOCH when the state was loaded; never stored.
  uint64_t generation = 0;

  static constexpr std::string_view json_name = "RoomState";
  static constexpr auto json_fields() {
    return std::make_tuple(
        field("room", &RoomState::room, Presence::nullable_omittable),
        field("blocklistId", &RoomState::blocklistId, Presence::nullable_omittable),
        field("error", &RoomState::error, Presence::nullable_omittable),
        field("pendingLeave", &RoomState::pendingLeave, Presence::defaulted),
        field("pendingLeaveMemberId", &RoomState::pendingLeaveMemberId, Presence::nullable_omittable,
              WriteRule::skip_if_none),
        field("localSessionId", &RoomState::localSessionId, Presence::nullable_omittable),
        field("accountId", &RoomState::accountId, Presence::nullable_omittable),
        field("prepared", &RoomState::prepared, Presence::nullable_omittable, WriteRule::skip_if_none),
        field("consumed", &RoomState::consumed, Presence::defaulted),
        field("alerts", &RoomState::alerts, Presence::nullable_omittable, WriteRule::skip_if_none));
  }
};

// The result of the study-room commands: six keys, always all present.
struct RoomStateView {
  std::optional<Room> room;
  std::optional<std::string> blocklistId;
  std::optional<std::string> error;
  bool pendingLeave = false;
  std::optional<uint64_t> localSessionId;
  std::optional<std::string> accountId;

  static constexpr std::string_view json_name = "RoomStateView";
  static constexpr auto json_fields() {
    return std::make_tuple(field("room", &RoomStateView::room, Presence::nullable),
                           field("blocklistId", &RoomStateView::blocklistId, Presence::nullable),
                           field("error", &RoomStateView::error, Presence::nullable),
                           field("pendingLeave", &RoomStateView::pendingLeave, Presence::required),
                           field("localSessionId", &RoomStateView::localSessionId, Presence::nullable),
                           field("accountId", &RoomStateView::accountId, Presence::nullable));
  }
};

// Readers of parsed values (object or array form); errors are the JSON reader's texts.
Result<RoomMember> room_member_from_value(const nlohmann::json& value);
Result<std::vector<RoomMember>> room_members_from_value(const nlohmann::json& value);
Result<AttemptKind> attempt_kind_from_value(const nlohmann::json& value);
Result<RoomEvent> room_event_from_value(const nlohmann::json& value);
Result<std::vector<RoomEvent>> room_events_from_value(const nlohmann::json& value);
Result<RoomEventsPage> room_events_page_from_value(const nlohmann::json& value);
Result<Invitation> invitation_from_value(const nlohmann::json& value);
Result<JoinInput> join_input_from_value(const nlohmann::json& value);
Result<CreateInput> create_input_from_value(const nlohmann::json& value);
Result<Room> room_from_value(const nlohmann::json& value);
Result<RoomMe> room_me_from_value(const nlohmann::json& value);
Result<RoomAlerts> room_alerts_from_value(const nlohmann::json& value);
// The state with `generation` 0.
Result<RoomState> room_state_from_value(const nlohmann::json& value);

// The preview for the web interface: declaration order, `name` null when none.
std::string invitation_response(const Invitation& invitation);
// "app" or "website", as the attempt report carries it.
std::string_view attempt_kind_name(AttemptKind kind);

// To-value writers for the saved state (keys sorted when dumped).
nlohmann::json room_member_to_value(const RoomMember& member);
nlohmann::json room_members_to_value(const std::vector<RoomMember>& members);
nlohmann::json room_me_to_value(const RoomMe& me);
nlohmann::json room_to_value(const Room& room);
nlohmann::json room_alerts_to_value(const RoomAlerts& alerts);
nlohmann::json room_state_to_value(const RoomState& state);

// The view of a state: the six shown members moved across, the rest dropped.
RoomStateView move_room_record(RoomState&& state);
// The command result: compact text in the view's key order.
std::string room_state_view_response(const RoomStateView& view);

}  // namespace tallowen::records

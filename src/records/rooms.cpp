#include "records/rooms.hpp"

#include <utility>

namespace tallowen::records {

Result<RoomMember> room_member_from_value(const nlohmann::json& value) { return records::read_value<RoomMember>(value); }

Result<std::vector<RoomMember>> room_members_from_value(const nlohmann::json& value) {
  return records::read_value<std::vector<RoomMember>>(value);
}

Result<AttemptKind> attempt_kind_from_value(const nlohmann::json& value) {
  return records::read_value<AttemptKind>(value);
}

Result<RoomEvent> room_event_from_value(const nlohmann::json& value) { return records::read_value<RoomEvent>(value); }

Result<std::vector<RoomEvent>> room_events_from_value(const nlohmann::json& value) {
  return records::read_value<std::vector<RoomEvent>>(value);
}

Result<RoomEventsPage> room_events_page_from_value(const nlohmann::json& value) {
  return records::read_value<RoomEventsPage>(value);
}

Result<Invitation> invitation_from_value(const nlohmann::json& value) { return records::read_value<Invitation>(value); }

Result<JoinInput> join_input_from_value(const nlohmann::json& value) { return records::read_value<JoinInput>(value); }

Result<CreateInput> create_input_from_value(const nlohmann::json& value) {
  return records::read_value<CreateInput>(value);
}

Result<Room> room_from_value(const nlohmann::json& value) { return records::read_value<Room>(value); }

Result<RoomMe> room_me_from_value(const nlohmann::json& value) { return records::read_value<RoomMe>(value); }

Result<RoomAlerts> room_alerts_from_value(const nlohmann::json& value) { return records::read_value<RoomAlerts>(value); }

Result<RoomState> room_state_from_value(const nlohmann::json& value) { return records::read_value<RoomState>(value); }

std::string invitation_response(const Invitation& invitation) { return records::write_text(invitation); }

std::string_view attempt_kind_name(AttemptKind kind) { return records::Codec<AttemptKind>::name(kind); }

nlohmann::json room_member_to_value(const RoomMember& member) { return records::to_value(member); }

nlohmann::json room_members_to_value(const std::vector<RoomMember>& members) { return records::to_value(members); }

nlohmann::json room_me_to_value(const RoomMe& me) { return records::to_value(me); }

nlohmann::json room_to_value(const Room& room) { return records::to_value(room); }

nlohmann::json room_alerts_to_value(const RoomAlerts& alerts) { return records::to_value(alerts); }

nlohmann::json room_state_to_value(const RoomState& state) { return records::to_value(state); }

RoomStateView move_room_record(RoomState&& state) {
  return RoomStateView{std::move(state.room),     std::move(state.blocklistId),    std::move(state.error),
                       state.pendingLeave,        state.localSessionId,            std::move(state.accountId)};
}

std::string room_state_view_response(const RoomStateView& view) { return records::write_text(view); }

}  // namespace tallowen::records

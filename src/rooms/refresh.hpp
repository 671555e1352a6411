// One refresh pass of the saved study-room state: a pending departure sent until the service acknowledges
// exactly it, or else the room fetched and reconciled, then its event feed read (at most 4 pages within 2 s)
// and a desktop alert shown for each fresh event while this computer runs the room's shared session.
// Callers hold the room lock. Log target: tallowen::rooms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "rooms/reconcile.hpp"

namespace tallowen::rooms {

using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kRoomTarget = "tallowen::rooms";
inline constexpr std::chrono::milliseconds kEventReadBudget{2'000};
inline constexpr std::size_t kMaxEventPages = 4;
inline constexpr std::size_t kMaxEventsPerPage = 100;
inline constexpr std::size_t kMaxSeenEvents = 200;
inline constexpr std::size_t kMaxBufferedAlerts = 3;
inline constexpr int64_t kAlertAheadMs = 30'000;
inline constexpr int64_t kAlertBehindMs = 300'000;
inline constexpr std::string_view kInvalidEventsText = "Invalid study-room events response.";
inline constexpr std::string_view kDepartureNotAcknowledgedText =
    "The server did not acknowledge this exact departure.";

// The user's study-room alert choice: its revision stamp (0 unless a non-negative integer) and whether alerts
// are wanted (true unless a JSON boolean says otherwise).
struct AlertPreference {
  uint64_t revision = 0;
  bool enabled = true;
  bool operator==(const AlertPreference&) const = default;
};

AlertPreference read_study_room_alert_pref(const store::Db& db);

// 1 to 256 characters, each an ASCII letter, a digit, "_" or "-".
bool is_valid_event_cursor(std::string_view cursor);

// Checks the whole page, then marks its new events seen and picks those to alert on (none on a baseline page,
// none while alerts are off, only within -300 s..+30 s of now). Unchanged alerts on a refusal.
Result<std::vector<records::RoomEvent>> apply_events_page(records::RoomAlerts& alerts, records::RoomEventsPage page,
                                                          int64_t now_ms);

// Appends the events; only the newest three stay.
void push_pending_alerts(std::vector<records::RoomEvent>& buffer, std::vector<records::RoomEvent> events);

// Accepted only for a version 2 acknowledgement of exactly this membership that says it left.
Status check_departure_ack(const cloud::RoomReply& outcome, std::string_view expected_member_id);

// One pass for the account; answers the state it ends with.
Result<records::RoomState> refresh_room(const RoomContext& context, std::string_view account_id);

}  // namespace tallowen::rooms

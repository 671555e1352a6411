// The pure parts of the room refresh, the watcher's pace and the attempt reports: one page of events checked
// and picked within the alert window, the alert buffer, the departure acknowledgement, the watcher's back-off,
// and the requeue rules of a failed report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rooms/attempts.hpp"
#include "platform/rfc3339.hpp"
#include "rooms/refresh.hpp"
#include "rooms/watcher.hpp"
#include "session/commands.hpp"

namespace tallowen::rooms {
namespace {

using records::RoomAlerts;
using records::RoomEvent;
using records::RoomEventsPage;

constexpr int64_t kNow = 1'900'000'000'000;

std::string id_of(int n) {
  std::string id = "65f0c0ffee00000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

RoomEvent event_at(int n, int64_t created_ms, records::AttemptKind kind = records::AttemptKind::app) {
  return {id_of(n), kind, "Bo\u0007 ", *tallowen::platform::format_rfc3339(static_cast<uint64_t>(created_ms))};
}

RoomAlerts read_alerts(std::optional<std::string> cursor) {
  RoomAlerts alerts;
  alerts.roomId = id_of(999);
  alerts.cursor = std::move(cursor);
  alerts.enabled = true;
  return alerts;
}

std::vector<std::string> ids(const std::vector<RoomEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.id);
  return out;
}

TEST(EventsPage, AlertWindowEndsAreIncluded) {
  struct Row {
    int64_t offset_ms;  // createdAt - now
    bool picked;
  };
  const Row rows[] = {{-300'000, true}, {-300'001, false}, {30'000, true}, {30'001, false}, {0, true}};
  for (const Row& row : rows) {
    RoomAlerts alerts = read_alerts("c1");
    const auto picked = apply_events_page(alerts, {{event_at(1, kNow + row.offset_ms)}, "c2", false}, kNow);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(picked->size(), row.picked ? 1u : 0u) << row.offset_ms;
    EXPECT_EQ(alerts.seen, std::vector<std::string>{id_of(1)}) << "seen even when outside the window";
    EXPECT_EQ(alerts.cursor, "c2");
  }
}

TEST(EventsPage, BaselineAndDisabledPickNothingButMoveTheCursor) {
  RoomAlerts baseline = read_alerts(std::nullopt);
  auto picked = apply_events_page(baseline, {{event_at(1, kNow - 1'000)}, "c1", true}, kNow);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->empty());
  EXPECT_EQ(baseline.cursor, "c1");
  EXPECT_TRUE(baseline.hasMore);

  RoomAlerts off = read_alerts("c1");
  off.enabled = false;
  picked = apply_events_page(off, {{event_at(2, kNow)}, "c2", false}, kNow);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->empty());
  EXPECT_EQ(off.seen, std::vector<std::string>{id_of(2)});
}

TEST(EventsPage, SeenEventsAreSkippedAndNamesClipped) {
  RoomAlerts alerts = read_alerts("c1");
  alerts.seen = {id_of(1)};
  const auto picked = apply_events_page(alerts, {{event_at(1, kNow), event_at(2, kNow), event_at(2, kNow)}, "c2", false}, kNow);
  ASSERT_TRUE(picked);
  EXPECT_EQ(ids(*picked), std::vector<std::string>{id_of(2)});
  EXPECT_EQ(picked->front().actorDisplayName, "Bo");
  EXPECT_EQ(alerts.seen, (std::vector<std::string>{id_of(1), id_of(2)}));
}

TEST(EventsPage, SeenKeepsTheLatest200) {
  RoomAlerts alerts = read_alerts("c1");
  for (int i = 0; i < 199; ++i) alerts.seen.push_back(id_of(1000 + i));
  const auto picked = apply_events_page(alerts, {{event_at(1, kNow), event_at(2, kNow)}, "c2", false}, kNow);
  ASSERT_TRUE(picked);
  ASSERT_EQ(alerts.seen.size(), 200u);
  EXPECT_EQ(alerts.seen.front(), id_of(1001));
  EXPECT_EQ(alerts.seen.back(), id_of(2));
}

TEST(EventsPage, RefusedPagesLeaveTheAlertsUnchanged) {
  std::vector<RoomEvent> many;
  for (int i = 0; i < 101; ++i) many.push_back(event_at(i, kNow));
  RoomEvent bad_id = event_at(1, kNow);
  bad_id.id = "not-an-id";
  RoomEvent bad_clock = event_at(1, kNow);
  bad_clock.createdAt = "yesterday";
  const RoomEventsPage pages[] = {
      {many, "c2", false},
      {{}, std::string(257, 'a'), false},
      {{}, "c.2", false},
      {{}, "", false},
      {{}, "c1", true},  // says more but does not move the cursor
      {{event_at(1, kNow), bad_id}, "c2", false},
      {{bad_clock}, "c2", false},
  };
  for (const RoomEventsPage& page : pages) {
    RoomAlerts alerts = read_alerts("c1");
    alerts.seen = {id_of(7)};
    const RoomAlerts before = alerts;
    const auto picked = apply_events_page(alerts, page, kNow);
    ASSERT_FALSE(picked) << page.nextCursor;
    EXPECT_EQ(picked.error(), "Invalid study-room events response.");
    EXPECT_EQ(alerts, before);
  }
  RoomAlerts alerts = read_alerts("c1");
  EXPECT_TRUE(apply_events_page(alerts, {{}, std::string(256, 'a'), false}, kNow));
}

TEST(EventsPage, CursorCharacters) {
  EXPECT_TRUE(is_valid_event_cursor("aZ09_-"));
  EXPECT_FALSE(is_valid_event_cursor(""));
  EXPECT_FALSE(is_valid_event_cursor("a b"));
  EXPECT_FALSE(is_valid_event_cursor("é"));
}

TEST(AlertBuffer, KeepsTheNewestThree) {
  std::vector<RoomEvent> buffer;
  push_pending_alerts(buffer, {event_at(1, kNow), event_at(2, kNow)});
  push_pending_alerts(buffer, {event_at(3, kNow), event_at(4, kNow), event_at(5, kNow)});
  EXPECT_EQ(ids(buffer), (std::vector<std::string>{id_of(3), id_of(4), id_of(5)}));
}

TEST(DepartureAck, OnlyTheExactAcknowledgement) {
  const std::string member = id_of(42);
  const auto ack = [](nlohmann::json reply) { return cloud::RoomReply(std::move(reply)); };
  for (const char* status : {"left", "already_left", "superseded"})
    EXPECT_TRUE(check_departure_ack(ack({{"version", 2}, {"membershipId", member}, {"status", status}}), member));
  const nlohmann::json refused[] = {
      {{"version", 1}, {"membershipId", member}, {"status", "left"}},
      {{"version", 2.0}, {"membershipId", member}, {"status", "left"}},
      {{"version", "2"}, {"membershipId", member}, {"status", "left"}},
      {{"version", 2}, {"membershipId", id_of(43)}, {"status", "left"}},
      {{"version", 2}, {"membershipId", member}, {"status", "gone"}},
      {{"version", 2}, {"status", "left"}},
      nlohmann::json::array(),
  };
  for (const auto& reply : refused) {
    const auto checked = check_departure_ack(ack(reply), member);
    ASSERT_FALSE(checked) << reply.dump();
    EXPECT_EQ(checked.error(), "The server did not acknowledge this exact departure.");
  }
  const auto failed = check_departure_ack(std::unexpected(cloud::RoomRequestError{0, "offline"}), member);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "offline");
}

TEST(RoomWatcherPace, BackOffAndNormalPace) {
  using std::chrono::milliseconds;
  const milliseconds expected[] = {milliseconds(2'000), milliseconds(4'000), milliseconds(8'000),
                                   milliseconds(16'000), milliseconds(30'000), milliseconds(30'000)};
  for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(room_watcher_pause(n, true, true), expected[n - 1]) << n;
  EXPECT_EQ(room_watcher_pause(UINT32_MAX, false, false), milliseconds(30'000));
  EXPECT_EQ(room_watcher_pause(0, true, true), milliseconds(100));
  EXPECT_EQ(room_watcher_pause(0, true, false), milliseconds(5'000));
  EXPECT_EQ(room_watcher_pause(0, false, false), milliseconds(2'000));
}

PendingAttempt report(uint8_t tries, int64_t first_seen_ns) {
  return {"user-1", {id_of(5), 77, kNow, records::AttemptKind::website}, "win.77.1.1", first_seen_ns, first_seen_ns,
          3, tries};
}

TEST(AttemptRequeue, RetriesOnlyWhileTheRulesAllow) {
  const AttemptReportKey key{"user-1", id_of(5), 3, 0};
  struct Row {
    const char* what;
    uint8_t tries;
    int64_t now_ns;
    bool pending_taken;
    std::optional<AttemptReportKey> last;
    bool requeued;
  };
  const Row rows[] = {
      {"second send failed", 2, 5'000'000'000, false, key, true},
      {"third send failed", 3, 10'000'000'000, false, key, false},
      {"30 s old", 1, 30'000'000'000, false, key, false},
      {"a newer report waits", 1, 1'000'000'000, true, key, false},
      {"another room was queued since", 1, 1'000'000'000, false, AttemptReportKey{"user-1", id_of(6), 3, 0}, false},
      {"another epoch", 1, 1'000'000'000, false, AttemptReportKey{"user-1", id_of(5), 4, 0}, false},
  };
  for (const Row& row : rows) {
    RoomAttempts slots;
    slots.last_reported = row.last;
    if (row.pending_taken) {
      slots.pending = report(0, 900'000'000);
      slots.pending->event_id = "win.77.2.2";
    }
    requeue_room_attempt(slots, report(row.tries, 0), row.now_ns);
    const bool requeued = slots.pending && slots.pending->event_id == "win.77.1.1";
    EXPECT_EQ(requeued, row.requeued) << row.what;
    if (requeued) {
      EXPECT_EQ(slots.pending->next_try_ns, row.now_ns + 5'000'000'000) << row.what;
    }
  }
  EXPECT_EQ(room_attempt_body(report(0, 0)), (nlohmann::json{{"kind", "website"}, {"eventId", "win.77.1.1"}}));
}

}  // namespace
}  // namespace tallowen::rooms

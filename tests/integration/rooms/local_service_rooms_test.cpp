// The local account service's study rooms over loopback HTTP, as the desktop application reads them: one
// account creates, others preview by code and join, a fifth member, a wrong code and an expired invitation are
// refused; members get ready, the host starts, attempts come back as events page by page, members leave with
// an acknowledgement of exactly that departure. Every room reply passes the desktop's room checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "records/rooms.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/service_calls.hpp"
#include "rooms/state_store.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scoped_env.hpp"

namespace {

using tallowen::cloud::cloud_get;
using tallowen::cloud::cloud_post_json;
using nlohmann::json;
using tallowen::account_service::AccountService;

// Runs the account service inside the test process and sends it real HTTP requests, so replies
// cross the same serialization and parsing as in use. Accounts are registered directly on the
// service object; their tokens then go with cloud_get and cloud_post_json. Room replies pass
// through parse_room_response before their fields are compared. A room must be created, joined,
// made ready by its members and started, in that order, and the tests probe the refusals between
// those steps. Tests that depend on time replace the process-wide clock, which the service reads
// too.
class LocalServiceRooms : public ::testing::Test {
 protected:
  // Failures are thrown because googletest's ASSERT macros cannot be used in a constructor. The
  // service starts first, since its address is needed to direct the cloud calls to it.
  LocalServiceRooms() {
    auto port = service.start();
    if (!port) throw std::runtime_error(port.error());
    auto client = tallowen::platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    if (!client) throw std::runtime_error(client.error());
    tallowen::cloud::use_account_service(service.base_url(), std::shared_ptr(std::move(*client)));
  }
  std::string token_of(const std::string& name) {
    const auto reply = service.accounts().register_account(
        {{"email", name + "@example.test"}, {"password", "correct horse battery"}});
    return reply.body->at("token").get<std::string>();
  }

  // Declared before the service, so it is set up first and torn down last; the service never
  // outlives the environment.
  tallowen::test::CloudTestEnv env;
  // Port 0 lets the system pick a free port, so runs side by side do not compete for one.
  AccountService service{tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 3, {}}};
};

TEST_F(LocalServiceRooms, CreatePreviewJoinAndTheRefusals) {
  // With a capacity of four, a hosts, b, c and d take the other three places, and e is left as the
  // fifth.
  const std::string a = token_of("a"), b = token_of("b"), c = token_of("c"), d = token_of("d"), e = token_of("e");

  const auto created = cloud_post_json("/friend-focus/rooms", a,
                                       {{"durationMinutes", 60}, {"hardLock", true}, {"name", "Maths"}});
  ASSERT_TRUE(created) << created.error().message;
  const auto room = tallowen::rooms::parse_room_response(*created);
  ASSERT_TRUE(room) << room.error();
  // The unknown code tried further down also has eight characters, so a check of length alone
  // could not refuse it.
  EXPECT_EQ(room->inviteCode.size(), 8u);
  EXPECT_TRUE(room->me.isHost);
  ASSERT_EQ(room->members.size(), 1u);
  EXPECT_TRUE(room->members[0].isMe);

  const auto preview = cloud_get("/friend-focus/invitations/" + room->inviteCode, b);
  ASSERT_TRUE(preview) << preview.error().message;
  // Only the host counts here: looking at an invitation takes no place in the room.
  EXPECT_EQ(preview->at("invitation").at("memberCount"), 1);
  EXPECT_EQ(preview->at("invitation").at("capacity"), 4);
  EXPECT_EQ(preview->at("invitation").at("name"), "Maths");

  // The room was created with hardLock true, so accepting false contradicts it. The joiner has to
  // send the mode they agreed to, and a mismatch is a conflict, not a silent join.
  const auto refused_lock = cloud_post_json("/friend-focus/join", b, {{"code", room->inviteCode}, {"acceptedHardLock", false}});
  ASSERT_FALSE(refused_lock);
  EXPECT_EQ(refused_lock.error().status, 409);
  EXPECT_EQ(refused_lock.error().message, "The room mode changed. Preview the invitation again.");

  for (const std::string* token : {&b, &c, &d}) {
    // All three send the same display name, so names need not be unique within a room.
    const auto joined = cloud_post_json("/friend-focus/join", *token,
                                        {{"code", room->inviteCode}, {"acceptedHardLock", true}, {"displayName", "Bo"}});
    ASSERT_TRUE(joined) << joined.error().message;
    const auto seen = tallowen::rooms::parse_room_response(*joined);
    ASSERT_TRUE(seen) << seen.error();
    // `me` describes the account whose token made the request, so it differs between replies about
    // the same room.
    EXPECT_FALSE(seen->me.isHost);
    EXPECT_EQ(seen->id, room->id);
  }
  // The lock mode is accepted correctly here, which leaves the missing place as the reason for the
  // refusal.
  const auto fifth = cloud_post_json("/friend-focus/join", e, {{"code", room->inviteCode}, {"acceptedHardLock", true}});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().status, 409);
  EXPECT_EQ(fifth.error().message, "This room is full.");

  const auto host_view = cloud_get("/friend-focus/rooms/" + room->id, a);
  ASSERT_TRUE(host_view) << host_view.error().message;
  // Four, not five: the refused join of e left no member behind.
  EXPECT_EQ(host_view->at("room").at("members").size(), 4u);
  EXPECT_FALSE(cloud_get("/friend-focus/rooms/" + room->id, e));  // not a member

  const auto wrong = cloud_get("/friend-focus/invitations/ZZZZ2222", e);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 404);
  EXPECT_EQ(wrong.error().message, "Invitation not found or expired.");

  // An hour later the invitation has expired.
  const auto fresh = cloud_post_json("/friend-focus/rooms", e, {{"durationMinutes", 15}, {"hardLock", false}});
  ASSERT_TRUE(fresh) << fresh.error().message;
  const std::string code = fresh->at("room").at("inviteCode");
  // 3,600,000 ms is one hour. The room was created just before this reading, so its invitation is
  // now at least that old.
  auto clock = std::make_shared<tallowen::platform::TestClock>(tallowen::platform::clock().wall_ms() + 3'600'000);
  const tallowen::test::ScopedClock clock_guard(clock);
  // The accepted mode is also wrong, as this room has hardLock false. Expecting the expiry message
  // pins the order: the invitation's age is decided before the mode.
  const auto expired = cloud_post_json("/friend-focus/join", a, {{"code", code}, {"acceptedHardLock", true}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "Invitation not found or expired.");
  EXPECT_EQ(cloud_get("/friend-focus/invitations/" + code, a).error().message, "Invitation not found or expired.");

  // The code is expired as well, yet 401 is expected: the token is checked before the invitation.
  const auto unsigned_in = cloud_get("/friend-focus/invitations/" + code, "nobody");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().status, 401);
}

// The room as its member `token` sees it, checked by the desktop's reply check.
tallowen::records::Room checked(const tallowen::cloud::ApiResult<nlohmann::json>& reply) {
  // EXPECT is used because ASSERT needs a function returning void. The streamed error is evaluated
  // only on failure, so a good reply's error is not touched.
  EXPECT_TRUE(reply) << reply.error().message;
  if (!reply) return {};
  auto room = tallowen::rooms::parse_room_response(*reply);
  EXPECT_TRUE(room) << room.error();
  // A failed check has already been recorded, so the empty room merely gives the caller something
  // to compare.
  return room ? *room : tallowen::records::Room{};
}

TEST_F(LocalServiceRooms, ReadyStartEventsAndLeave) {
  // The test needs a clock that stands still between requests, as startsAt is later compared with
  // it to the millisecond.
  auto clock = std::make_shared<tallowen::platform::TestClock>(tallowen::platform::clock().wall_ms());
  const tallowen::test::ScopedClock clock_guard(clock);
  const std::string a = token_of("a"), b = token_of("b"), c = token_of("c");
  const auto room = checked(cloud_post_json("/friend-focus/rooms", a, {{"durationMinutes", 15}, {"hardLock", false}}));
  const std::string base = "/friend-focus/rooms/" + room.id;

  // The host is not ready either, so this message shows that the number of members is checked
  // before readiness.
  EXPECT_EQ(cloud_post_json(base + "/start", a, json::object()).error().message,
            "Invite at least one friend before starting.");
  const auto joined = checked(cloud_post_json("/friend-focus/join", b, {{"code", room.inviteCode}, {"acceptedHardLock", false}}));
  // Kept now, because the leave requests below must name the membership this join created.
  const std::string b_member = *tallowen::rooms::room_membership_id(joined);
  // Account c is registered, so the refusal comes from membership and not from sign-in, which
  // would give 401.
  EXPECT_EQ(cloud_post_json(base + "/ready", c, {{"ready", true}}).error().status, 404);  // not a member
  EXPECT_EQ(cloud_post_json(base + "/ready", a, {{"ready", "yes"}}).error().status, 400);

  EXPECT_TRUE(checked(cloud_post_json(base + "/ready", a, {{"ready", true}})).me.ready);
  EXPECT_EQ(cloud_post_json(base + "/start", a, json::object()).error().message,
            "Everyone must be ready before the room starts.");
  EXPECT_TRUE(checked(cloud_post_json(base + "/ready", b, {{"ready", true}})).me.ready);
  // Both members are ready at this point, so being the host is the one condition b fails.
  EXPECT_EQ(cloud_post_json(base + "/start", b, json::object()).error().message, "Only the host can start the room.");
  // The id e-1 is used again once the room runs. If this refused attempt had been stored, it would
  // come first in the events instead of the website attempt.
  EXPECT_EQ(cloud_post_json(base + "/attempts", b, {{"kind", "app"}, {"eventId", "e-1"}}).error().message,
            "This room is not running.");

  const auto started = checked(cloud_post_json(base + "/start", a, json::object()));
  EXPECT_EQ(started.status, "active");
  const int64_t starts = *tallowen::rooms::parse_room_clock(*started.startsAt);
  // The end is derived from the duration: 15 minutes is 900,000 ms after the start.
  EXPECT_EQ(*tallowen::rooms::parse_room_clock(*started.endsAt) - starts, 15 * 60'000);
  EXPECT_EQ(starts, clock->wall_ms());
  EXPECT_EQ(cloud_post_json(base + "/ready", b, {{"ready", false}}).error().message, "This room has already started.");
  EXPECT_EQ(cloud_post_json(base + "/start", a, json::object()).error().message, "This room has already started.");

  // 101 attempts of B (one sent twice) come back to A in pages of 100 after the cursor.
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(cloud_post_json(base + "/attempts", b, {{"kind", i == 0 ? "website" : "app"}, {"eventId", fmt::format("e-{}", i)}}));
  // Repeating an eventId succeeds, so a client may send again, but adds nothing: the pages below
  // hold 100 + 1 events, not 102.
  ASSERT_TRUE(cloud_post_json(base + "/attempts", b, {{"kind", "app"}, {"eventId", "e-3"}}));
  const auto first = cloud_get(base + "/events", a);
  ASSERT_TRUE(first) << first.error().message;
  const auto page = tallowen::records::room_events_page_from_value(*first);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->events.size(), 100u);
  EXPECT_TRUE(page->hasMore);
  // Events come oldest first: only i == 0 was sent as a website.
  EXPECT_EQ(page->events[0].kind, tallowen::records::AttemptKind::website);
  // B joined without a displayName, so the account's address stands in for it.
  EXPECT_EQ(page->events[0].actorDisplayName, "b@example.test");
  EXPECT_TRUE(tallowen::rooms::is_hex_object_id(page->events[0].id));
  EXPECT_TRUE(tallowen::rooms::parse_room_clock(page->events[0].createdAt));
  // The cursor points behind the 100th event, which leaves just e-100 for this page.
  const auto rest = cloud_get(base + "/events?after=" + page->nextCursor, a);
  ASSERT_TRUE(rest) << rest.error().message;
  const auto last = tallowen::records::room_events_page_from_value(*rest);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->events.size(), 1u);
  EXPECT_FALSE(last->hasMore);
  const auto none = tallowen::records::room_events_page_from_value(*cloud_get(base + "/events?after=" + last->nextCursor, a));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  // An empty page hands back the cursor it was given, so a reader that keeps polling does not lose
  // its place.
  EXPECT_EQ(none->nextCursor, last->nextCursor);
  EXPECT_EQ(cloud_get(base + "/events?after=x!", a).error().status, 400);

  // B leaves: acknowledged once as left, then as already left; a stale membership id is superseded.
  const auto left = cloud_post_json(base + "/leave/v2", b, {{"expectedMemberId", b_member}});
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(*left, json({{"version", 2}, {"membershipId", b_member}, {"status", "left"}}));
  // The identical request succeeds a second time, so a client that missed the first answer can
  // safely ask again.
  EXPECT_EQ(cloud_post_json(base + "/leave/v2", b, {{"expectedMemberId", b_member}})->at("status"), "already_left");
  const auto host_view = checked(cloud_get(base, a));
  EXPECT_EQ(host_view.members.size(), 1u);
  // A names B's membership, which is not its own, so nothing is left: A can still read the room
  // below.
  EXPECT_EQ(cloud_post_json(base + "/leave/v2", a, {{"expectedMemberId", b_member}})->at("status"), "superseded");

  // At its end the room reads as ended.
  clock->advance_ms(15 * 60'000);
  // The clock had not moved since the start, so it now equals endsAt exactly; the end instant
  // itself already counts as ended.
  EXPECT_EQ(checked(cloud_get(base, a)).status, "ended");
}

TEST_F(LocalServiceRooms, AHardLockRoomIsNotLeftWhileItRuns) {
  const std::string a = token_of("a"), b = token_of("b");
  const auto room = checked(cloud_post_json("/friend-focus/rooms", a, {{"durationMinutes", 15}, {"hardLock", true}}));
  const std::string base = "/friend-focus/rooms/" + room.id;
  const auto joined = checked(cloud_post_json("/friend-focus/join", b, {{"code", room.inviteCode}, {"acceptedHardLock", true}}));
  ASSERT_TRUE(cloud_post_json(base + "/ready", a, {{"ready", true}}));
  ASSERT_TRUE(cloud_post_json(base + "/ready", b, {{"ready", true}}));
  ASSERT_TRUE(cloud_post_json(base + "/start", a, json::object()));
  // The membership id is the right one, so only the lock stands in the way. The previous test left
  // a running room that had hardLock false.
  const auto refused = cloud_post_json(base + "/leave/v2", b, {{"expectedMemberId", *tallowen::rooms::room_membership_id(joined)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().message, "Hard Lock room cannot be left before the shared timer ends.");
}

}  // namespace

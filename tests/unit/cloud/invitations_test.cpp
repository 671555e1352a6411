// The invitation request body, the delivery counts of a send reply and the summary written for the user.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/invitations.hpp"
#include "platform/clock.hpp"
#include "records/json.hpp"
#include "support/scoped_env.hpp"

namespace {

using tallowen::cloud::count_invite_deliveries;
using tallowen::cloud::invite_send_body;
using tallowen::records::FocusInviteSendInput;
using tallowen::records::InviteDelivery;

FocusInviteSendInput input(std::vector<std::string> targets, uint32_t seconds = 1500) {
  return FocusInviteSendInput{.session_id = "1700000000000",
                              .session_name = std::nullopt,
                              .duration_seconds = seconds,
                              .ends_at = "2026-01-02T03:04:05.678Z",
                              .hard_lock = true,
                              .target_device_ids = std::move(targets)};
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(InviteSendBody, KeysInByteOrderWithSortedDistinctTargets) {
  auto body = invite_send_body(input({"win-b", "win-a", "win-b"}), "win-self");
  ASSERT_TRUE(body);
  EXPECT_EQ(tallowen::records::dump(*body),
            R"({"durationSeconds":1500,"endsAt":"2026-01-02T03:04:05.678Z","fromDeviceId":"win-self",)"
            R"("hardLock":true,"sessionId":"1700000000000","targetDeviceIds":["win-a","win-b"]})");
}

TEST(InviteSendBody, AtMostFiftyDistinctTargets) {
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(fmt::format("dev-{:02}", 49 - i));
  std::vector<std::string> sixty = fifty;
  sixty.insert(sixty.end(), fifty.begin(), fifty.begin() + 10);
  auto sent = invite_send_body(input(sixty), "me");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->at("targetDeviceIds").size(), 50u);
  EXPECT_EQ(sent->at("targetDeviceIds").front(), "dev-00");
  EXPECT_EQ(sent->at("targetDeviceIds").back(), "dev-49");
  fifty.push_back("dev-50");
  EXPECT_EQ(invite_send_body(input(fifty), "me").error(), "too_many_invite_targets");
}

TEST(InviteSendBody, DurationIsClampedToOneMinuteToOneDay) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 60}, {59, 60}, {60, 60}, {61, 61}, {86'400, 86'400}, {86'401, 86'400}, {4'000'000'000u, 86'400}};
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(invite_send_body(input({"a"}, given), "me")->at("durationSeconds"), sent) << given;
  }
}

TEST(InviteSendBody, NameCutToOneHundredTwentyCodePointsAndLeftOutWhenAbsent) {
  FocusInviteSendInput named = input({"a"});
  named.session_name = repeated("\xF0\x9F\x94\xA5", 121);  // 121 emoji, 4 bytes each
  EXPECT_EQ(invite_send_body(named, "me")->at("sessionName"), repeated("\xF0\x9F\x94\xA5", 120));
  named.session_name = repeated("\xC3\xA9", 120);
  EXPECT_EQ(invite_send_body(named, "me")->at("sessionName"), repeated("\xC3\xA9", 120));
  named.session_name = "";
  EXPECT_EQ(invite_send_body(named, "me")->at("sessionName"), "");
  EXPECT_FALSE(invite_send_body(input({"a"}), "me")->contains("sessionName"));
}

TEST(InviteSendBody, WithoutAnEndItIsNowPlusTheClampedDurationAtZeroOffset) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1'767'323'045'000);  // 2026-01-02T03:04:05Z
  const tallowen::test::ScopedClock clock_guard(clock);
  FocusInviteSendInput open = input({"a"}, 30);
  open.ends_at.reset();
  EXPECT_EQ(invite_send_body(open, "me")->at("endsAt"), "2026-01-02T03:05:05+00:00");
  clock->set_wall_ms(1'767'323'045'250);
  open.duration_seconds = 90;
  EXPECT_EQ(invite_send_body(open, "me")->at("endsAt"), "2026-01-02T03:05:35.250+00:00");
}

TEST(InviteDeliveries, CountsOnlyTheKnownStatusesExactly) {
  const nlohmann::json reply = nlohmann::json::parse(R"({"invited": 4, "delivery": [
      {"status": "push_accepted"}, {"status": "Push_Accepted"}, {"status": "polling"}, {"status": "polling"},
      {"status": "unavailable"}, {"status": "push_failed"}, {"status": "push_unavailable"}, {"status": 3},
      {"deviceId": "x"}, "polling"]})");
  EXPECT_EQ(tallowen::records::invite_delivery_to_json(count_invite_deliveries(reply)),
            R"({"invited":4,"pushAccepted":1,"pushUnavailable":1,"pushFailed":1,"unavailable":1,"polling":2})");
}

TEST(InviteDeliveries, InvitedMustBeANonNegativeInteger) {
  for (const char* text : {R"({"invited": -1})", R"({"invited": 2.5})", R"({"invited": "3"})", R"({})", "[]"}) {
    EXPECT_EQ(count_invite_deliveries(nlohmann::json::parse(text)).invited, 0u) << text;
  }
  const InviteDelivery three = count_invite_deliveries(nlohmann::json::parse(R"({"invited": 3})"));
  EXPECT_EQ(tallowen::records::invite_delivery_to_json(three),
            R"({"invited":3,"pushAccepted":0,"pushUnavailable":0,"pushFailed":0,"unavailable":0,"polling":0})");
}

}  // namespace

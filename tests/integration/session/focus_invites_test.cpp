// Focus invitations between two devices of one account, against the local account service: the sending task's
// outcome in the notification inbox (all delivered, some gone, none; retries; a session that ends meanwhile),
// the receiver's announcements (once per invitation, the 31-second floor, desktop notifications tried three
// times), accept, decline and expiry, and the end of the inviting session stopping the session that joined it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/auth.hpp"
#include "cloud/invitations.hpp"
#include "cloud/request.hpp"
#include "integration/session/engine_env.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/notification_inbox.hpp"
#include "session/focus_invites.hpp"
#include "session/heartbeats.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::records::Notice;
using tallowen::platform::LogLevel;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
using tallowen::account_service::RouteOverride;

constexpr const char* kLaptop = "win-laptop";
constexpr const char* kOffice = "win-office";

RouteOverride answer(uint16_t status, std::string body) {
  RouteOverride replaced;
  replaced.status = status;
  replaced.body = std::move(body);
  return replaced;
}

class FocusInvites : public tallowen::test::EngineTest {
 protected:
  FocusInvites() {
    cloud_.machine->guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    cloud_.machine->name = "DESK-1";
    if (auto started = account_service_.start(); !started) throw std::runtime_error(started.error());
    tallowen::cloud::use_account_service(account_service_.base_url(), tallowen::test::loopback_http_client());
    auto user = tallowen::cloud::auth_register(db(), {{"email", "ada@example.test"},
                                                     {"password", tallowen::test::kPassword}});
    if (!user) throw std::runtime_error(user.error());
    user_id_ = nlohmann::json::parse(*user).at("id");
    this_device_ = tallowen::cloud::device_identity(db());
    pair(kLaptop, "Laptop");
    pair(kOffice, "Office PC");
    app_.manage(tallowen::cloud::kInviteInboxName, tallowen::cloud::InviteInbox{});
    account_service_.clear_requests();
  }

  std::string token() const { return *cloud_.stored_token(); }
  void pair(const std::string& id, const std::string& name) {
    const nlohmann::json body = {{"deviceId", id}, {"name", name}, {"kind", "desktop"}, {"platform", "windows"}};
    ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", token(), body));
  }

  // The hooks of a send: the session counts as active while `active` says so; pauses are only recorded.
  tallowen::cloud::InviteSendHooks hooks() {
    return {.session_active = [this](std::string_view) { return active_; },
            .pause = [this](std::chrono::seconds wait) {
              pauses_.push_back(wait.count());
              if (end_during_pause_) active_ = false;
            }};
  }
  tallowen::records::FocusInviteSendInput send_input(std::vector<std::string> targets) const {
    return {.session_id = std::to_string(kSessionStart),
            .session_name = "Deep work",
            .duration_seconds = 1800,
            .ends_at = tallowen::platform::format_rfc3339(kSessionStart + 1'800'000),
            .hard_lock = false,
            .target_device_ids = std::move(targets)};
  }
  std::vector<Notice> inbox() {
    const auto lock = tallowen::store::lock_db(db());
    return tallowen::runtime::inbox_load(lock.connection(), user_id_).items;
  }
  std::size_t requests_to(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : account_service_.requests()) n += request.method == method && request.target == path;
    return n;
  }
  // An invitation from the laptop to this device, ending `seconds` from now.
  std::string invite_from_laptop(int64_t seconds, const std::string& session_id = "42") {
    nlohmann::json body = {{"sessionId", session_id},
                           {"durationSeconds", 1800},
                           {"endsAt", *tallowen::platform::format_rfc3339(clock_->now_ms() + seconds * 1000)},
                           {"hardLock", false},
                           {"sessionName", "Deep work"},
                           {"targetDeviceIds", {this_device_}},
                           {"fromDeviceId", kLaptop}};
    auto sent = tallowen::cloud::cloud_post_with_device("/focus-invites", token(), kLaptop, body);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    return account_service_.focus_invitations().invitations(user_id_).back().at("id");
  }
  std::vector<tallowen::runtime::EmittedEvent> events_named(const std::string& name) const {
    std::vector<tallowen::runtime::EmittedEvent> out;
    for (auto& event : shell_.events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  std::string state_of(const std::string& id) {
    for (const auto& invitation : account_service_.focus_invitations().invitations(user_id_)) {
      if (invitation.at("id") == id) return invitation.at("state");
    }
    return "missing";
  }

  tallowen::test::CloudTestEnv cloud_;
  tallowen::account_service::AccountService account_service_;
  std::string user_id_;
  std::string this_device_;
  bool active_ = true;
  bool end_during_pause_ = false;
  std::vector<int64_t> pauses_;
};

// The sender's report: the delivery counts the page receives and the inbox notice, for each outcome.
TEST_F(FocusInvites, SenderReportsAllDeliveredSomeGoneOrNone) {
  struct Case {
    const char* outcome;
    std::vector<std::string> targets;
    const char* delivery;
    const char* body;
    const char* severity;
  };
  const std::vector<Case> cases = {
      {"all delivered", {kLaptop, kOffice},
       R"({"invited":2,"pushAccepted":0,"pushUnavailable":0,"pushFailed":0,"unavailable":0,"polling":2})",
       "2 invitations saved. 2 desktop devices will retrieve the invitation while Tallowen is running.", "info"},
      {"some no longer on the account", {kLaptop, "win-sold"},
       R"({"invited":1,"pushAccepted":0,"pushUnavailable":0,"pushFailed":0,"unavailable":1,"polling":1})",
       "1 invitation saved. 1 desktop device will retrieve the invitation while Tallowen is running. 1 "
       "selected device is no longer available on this account.",
       "warning"},
      {"none reachable", {"win-sold", "win-lost"},
       R"({"invited":0,"pushAccepted":0,"pushUnavailable":0,"pushFailed":0,"unavailable":2,"polling":0})",
       "0 invitations saved. 2 selected devices are no longer available on this account.", "warning"},
  };
  int round = 0;
  for (const Case& each : cases) {
    const auto delivery = tallowen::cloud::send_focus_invites(db(), shell_, send_input(each.targets), hooks());
    ASSERT_TRUE(delivery) << each.outcome << ": " << delivery.error();
    EXPECT_EQ(tallowen::records::invite_delivery_to_json(*delivery), each.delivery) << each.outcome;

    const std::string notice_id = fmt::format("focus-send:{}", ++round);
    tallowen::session::send_focus_invites_checked(app_, send_input(each.targets), notice_id, user_id_, hooks());
    const std::vector<Notice> items = inbox();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().id, notice_id);
    EXPECT_EQ(items.front().title, "Focus invitations") << each.outcome;
    EXPECT_EQ(items.front().body, each.body) << each.outcome;
    EXPECT_EQ(items.front().severity, each.severity) << each.outcome;
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(FocusInvites, NoTargetsSendsNothingEvenSignedOut) {
  tallowen::cloud::delete_cloud_token();
  const auto delivery = tallowen::cloud::send_focus_invites(db(), shell_, send_input({}), hooks());
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->invited + delivery->polling + delivery->unavailable, 0u);
  EXPECT_EQ(tallowen::cloud::send_focus_invites(db(), shell_, send_input({kLaptop}), hooks()).error(),
            "not_authenticated");
  EXPECT_TRUE(account_service_.requests().empty());
}

TEST_F(FocusInvites, UnansweredSendsAreTriedThreeTimesThenReportedUnconfirmed) {
  account_service_.set_override("POST", "/focus-invites", answer(503, R"({"error":"busy"})"));
  tallowen::session::send_focus_invites_checked(app_, send_input({kLaptop}), "focus-send:7", user_id_, hooks());
  EXPECT_EQ(pauses_, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(requests_to("POST", "/focus-invites"), 3u);
  EXPECT_EQ(log_.messages(LogLevel::warn, "tallowen::cloud"),
            (std::vector<std::string>{"focus invite attempt 1 failed (503), retrying",
                                      "focus invite attempt 2 failed (503), retrying"}));
  ASSERT_EQ(inbox().size(), 1u);
  EXPECT_EQ(inbox().front().title, "Invitation result not confirmed");
  EXPECT_EQ(inbox().front().severity, "warning");

  // Without an owner at the start nothing is reported.
  tallowen::session::send_focus_invites_checked(app_, send_input({kLaptop}), "focus-send:8", std::nullopt, hooks());
  EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(FocusInvites, ARefusalIsNotRetried) {
  account_service_.set_override("POST", "/focus-invites",
                                answer(400, R"({"error":"Bad targets.","code":"X"})"));
  EXPECT_EQ(tallowen::cloud::send_focus_invites(db(), shell_, send_input({kLaptop}), hooks()).error(), "Bad targets.");
  EXPECT_EQ(requests_to("POST", "/focus-invites"), 1u);
}

TEST_F(FocusInvites, SessionEndingDuringTheSendStopsItSilently) {
  // Stopped during the pause: no further post, no end report.
  account_service_.set_override("POST", "/focus-invites", answer(503, ""));
  end_during_pause_ = true;
  tallowen::session::send_focus_invites_checked(app_, send_input({kLaptop}), "focus-send:1", user_id_, hooks());
  EXPECT_EQ(requests_to("POST", "/focus-invites"), 1u);
  EXPECT_EQ(requests_to("POST", "/sessions/end"), 0u);

  // Stopped while the post was in flight: the invitations went out, so the session's end is reported.
  account_service_.clear_overrides();
  account_service_.clear_requests();
  active_ = false;
  end_during_pause_ = false;
  EXPECT_EQ(tallowen::cloud::send_focus_invites(db(), shell_, send_input({kLaptop}), hooks()).error(),
            "session_ended");
  tallowen::session::send_focus_invites_checked(app_, send_input({kLaptop}), "focus-send:2", user_id_, hooks());
  EXPECT_EQ(requests_to("POST", "/sessions/end"), 2u);
  const auto ended = account_service_.activity().ended_sessions(user_id_);
  EXPECT_EQ(ended, (std::vector<std::string>{std::to_string(kSessionStart), std::to_string(kSessionStart)}));
  EXPECT_TRUE(inbox().empty());
  // The invitations of the ended session are no longer pending for the laptop.
  EXPECT_EQ(account_service_.focus_invitations().invitations(user_id_).front().at("state"), "ended");
}

TEST_F(FocusInvites, ReceiverAnnouncesEachPendingInvitationOnce) {
  const std::string id = invite_from_laptop(1800);
  tallowen::session::FocusInviteReceiver receiver(app_);
  receiver.pass();
  receiver.pass();

  const auto announced = events_named("focus-invite");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload.at("id"), id);
  EXPECT_EQ(announced[0].payload.at("fromDeviceName"), "Laptop");
  const std::vector<Notice> items = inbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "focus-invite:" + id);
  EXPECT_EQ(items[0].title, "Laptop started a focus");
  EXPECT_EQ(items[0].body, "Choose what to block on this computer before joining. The remaining time is checked when you join.");
  ASSERT_TRUE(items[0].invite);
  EXPECT_EQ(items[0].invite->at("sessionName"), "Deep work");
  EXPECT_EQ(shell_.notifications(), (std::vector<tallowen::runtime::ShownNotification>{
                                        {"Laptop started a focus", "30 min \u00b7 open Tallowen to join."}}));
  EXPECT_EQ(tallowen::cloud::pending_invites(*app_.state<tallowen::cloud::InviteInbox>()).size(), 1u);
}

// A poll still unanswered at its limit (5 s; a short one here) fails as timed out and announces nothing.
TEST_F(FocusInvites, APollUnansweredAtItsLimitTimesOut) {
  invite_from_laptop(1800);
  RouteOverride held;
  held.hang = true;
  account_service_.set_override("GET", "/focus-invites/pending", held);
  tallowen::session::FocusInviteReceiver receiver(app_, std::chrono::milliseconds(300));
  receiver.pass();
  EXPECT_EQ(log_.messages(LogLevel::warn, "tallowen::cloud"),
            std::vector<std::string>{"focus-invites poll failed (0): request timed out"});
  EXPECT_TRUE(events_named("focus-invite").empty());
  EXPECT_TRUE(inbox().empty());
  account_service_.release_held();
}

TEST_F(FocusInvites, ReceiverWaitsForThirtyOneSeconds) {
  const std::string short_one = invite_from_laptop(30, "1");
  const std::string enough = invite_from_laptop(31, "2");
  tallowen::session::FocusInviteReceiver receiver(app_);
  receiver.pass();
  const auto announced = events_named("focus-invite");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload.at("id"), enough);
  ASSERT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(shell_.notifications()[0].body, "1 min \u00b7 open Tallowen to join.");
  EXPECT_EQ(tallowen::session::invite_minutes(61), 2);
  EXPECT_EQ(tallowen::session::invite_minutes(3600), 60);
  EXPECT_EQ(tallowen::session::invite_minutes(0), 1);
}

TEST_F(FocusInvites, DesktopNotificationIsTriedThreeTimes) {
  shell_.fail("show_notification", "no notification server");
  const std::string id = invite_from_laptop(1800);
  tallowen::session::FocusInviteReceiver receiver(app_);
  for (int pass = 0; pass < 5; ++pass) receiver.pass();
  std::vector<std::string> failures;
  for (const auto& line : log_.messages(LogLevel::warn, "tallowen::session")) {
    if (line.starts_with("focus-invite toast failed")) failures.push_back(line);
  }
  EXPECT_EQ(failures, (std::vector<std::string>{
                          fmt::format("focus-invite toast failed id={} attempt=1: no notification server", id),
                          fmt::format("focus-invite toast failed id={} attempt=2: no notification server", id),
                          fmt::format("focus-invite toast failed id={} attempt=3: no notification server", id)}));
  EXPECT_EQ(events_named("focus-invite").size(), 1u);
}

TEST_F(FocusInvites, SignedOutEmptiesTheInbox) {
  invite_from_laptop(1800);
  tallowen::session::FocusInviteReceiver receiver(app_);
  receiver.pass();
  auto& inbox_state = *app_.state<tallowen::cloud::InviteInbox>();
  EXPECT_EQ(inbox_state.visible_to(token()).size(), 1u);
  const std::string old_token = token();
  tallowen::cloud::delete_cloud_token();
  receiver.pass();
  EXPECT_TRUE(inbox_state.visible_to(old_token).empty());
}

TEST_F(FocusInvites, AcceptDeclineAndExpiry) {
  const std::string joined = invite_from_laptop(1800, "10");
  const std::string refused = invite_from_laptop(1800, "11");
  const std::string late = invite_from_laptop(60, "12");
  const nlohmann::json expected = {{"userId", user_id_}, {"generation", tallowen::cloud::AUTH_GENERATION.load()}};

  auto accepted = tallowen::cloud::focus_invite_accept(db(), shell_, {{"id", joined}, {"expected", expected}});
  ASSERT_TRUE(accepted) << accepted.error();
  const nlohmann::json invite = nlohmann::json::parse(*accepted);
  EXPECT_EQ(invite.at("id"), joined);
  EXPECT_EQ(invite.at("endsAt"), *tallowen::platform::format_rfc3339(clock_->now_ms() + 1'800'000));
  EXPECT_EQ(state_of(joined), "accepted");

  EXPECT_EQ(*tallowen::cloud::focus_invite_decline(db(), shell_, {{"id", refused}}), "null");
  EXPECT_EQ(state_of(refused), "declined");
  EXPECT_EQ(tallowen::cloud::focus_invite_accept(db(), shell_, {{"id", refused}, {"expected", expected}}).error(),
            "This invitation is no longer pending: it was declined.");

  clock_->advance_ms(61'000);
  EXPECT_EQ(tallowen::cloud::focus_invite_accept(db(), shell_, {{"id", late}, {"expected", expected}}).error(),
            "This invitation has expired.");
  EXPECT_EQ(state_of(late), "pending");

  const nlohmann::json stale = {{"userId", user_id_}, {"generation", tallowen::cloud::AUTH_GENERATION.load() + 1}};
  EXPECT_EQ(tallowen::cloud::focus_invite_accept(db(), shell_, {{"id", joined}, {"expected", stale}}).error(),
            "account_changed");
}

TEST_F(FocusInvites, EndOfTheInvitingSessionStopsTheJoinedOne) {
  const std::string id = invite_from_laptop(1800, "777");
  const nlohmann::json expected = {{"userId", user_id_}, {"generation", tallowen::cloud::AUTH_GENERATION.load()}};
  ASSERT_TRUE(tallowen::cloud::focus_invite_accept(db(), shell_, {{"id", id}, {"expected", expected}}));
  clock_->advance_ms(1000);
  seed({make_session("Deep work", 1799, {"game.exe"}, {}, clock_->now_ms())});
  tallowen::session::SessionHeartbeat heartbeat(app_, state_);
  heartbeat.run_pass();
  ASSERT_EQ(sessions().size(), 1u);

  // The laptop's session ends there; this device's next heartbeat is told to stop.
  ASSERT_TRUE(tallowen::cloud::cloud_post("/sessions/end", token(), {{"deviceId", kLaptop}, {"sessionId", "777"}}));
  clock_->advance_ms(300'000);
  heartbeat.run_pass();
  EXPECT_TRUE(sessions().empty() || sessions().front().phase == tallowen::records::SessionPhase::completed);
}

}  // namespace

// Focus invitations between two desktop applications of one account: B is the real window (its own HOME,
// the blocker service in a temporary system root), A is the account client run in this process with a
// store, a secret store and a device id of its own, both against the one local account service. A session
// started on A with B invited reaches B as an inbox notice and the modal; B joins with the same end and its
// blocklist; a second invitation is declined and the service tells A; an expired one cannot be joined; the end
// of A's session stops B's. Screenshots, light and dark, English and French, go to <build>/artifacts/invitations/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "blocking/hosts.hpp"
#include "cloud/auth.hpp"
#include "cloud/heartbeats.hpp"
#include "cloud/invitations.hpp"
#include "cloud/request.hpp"
#include "e2e/window/blocker_window.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/notice_texts.hpp"
#include "platform/http.hpp"
#include "runtime/events.hpp"
#include "session/commands.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "pair@example.test";
constexpr const char* kInviteSite = "invite-blocked.example.com";

std::string rfc3339_in(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return tallowen::platform::format_rfc3339(static_cast<uint64_t>(ms)).value_or("");
}

class Invitations : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "invitations";
    BlockerWindow::SetUp();
  }

  // B's blocklist, stored through the bridge as the wizard would; then the page is reloaded.
  void seed_blocklist(WebDriverSession& window) {
    const json blocklist = {{"id", "bl_invite01"}, {"name", "Invite list"}, {"count", "1 site blocked"},
                            {"color", "blue"},     {"appIds", json::array()},  {"sites", json::array({kInviteSite})},
                            {"apps", json::array()}};
    ASSERT_TRUE(ok(save_through_page(window, "db_save_blocklists", {{"value", json::array({blocklist})}})));
    ASSERT_TRUE(ok(window.execute("location.reload(); return true;")));
    ASSERT_TRUE(ok(window.wait_for("button[aria-controls='notification-panel']", 60s)));
  }

  // A: the account client in this process, signed in to B's account, with a device id of its own.
  void sign_in_a() {
    a_cloud_ = std::make_unique<CloudTestEnv>();
    a_cloud_->machine->guid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
    a_cloud_->machine->name = "LAPTOP-A";
    auto client = platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    ASSERT_TRUE(client) << client.error();
    tallowen::cloud::use_account_service(service_->base_url(),
                                        std::shared_ptr<platform::HttpClient>(std::move(*client)));
    auto db = tallowen::store::open_db_at(":memory:");
    ASSERT_TRUE(db) << db.error();
    a_db_ = std::make_unique<tallowen::store::Db>(std::move(*db));
    auto user = tallowen::cloud::auth_login(*a_db_, {{"email", kEmail}, {"password", kPassword}});
    ASSERT_TRUE(user) << user.error();
    user_id_ = json::parse(*user).at("id");
    a_device_ = tallowen::cloud::device_identity(*a_db_);
    const auto devices = tallowen::cloud::cloud_get("/devices", *a_cloud_->stored_token());
    ASSERT_TRUE(devices) << devices.error().message;
    for (const json& device : devices->at("devices")) {
      if (device.at("deviceId") != a_device_) b_device_ = device.at("deviceId");
    }
    ASSERT_FALSE(b_device_.empty()) << devices->dump();
  }

  // A starts a focus and invites B: what the page of A would be told.
  tallowen::records::InviteDelivery invite_b(const std::string& session_id, std::chrono::seconds length) {
    const tallowen::records::FocusInviteSendInput input{.session_id = session_id,
                                                       .session_name = "Deep work",
                                                       .duration_seconds = static_cast<uint32_t>(length.count()),
                                                       .ends_at = rfc3339_in(length),
                                                       .hard_lock = false,
                                                       .target_device_ids = {b_device_}};
    const tallowen::cloud::InviteSendHooks hooks{.session_active = [](std::string_view) { return true; },
                                                .pause = [](std::chrono::seconds) {}};
    auto delivery = tallowen::cloud::send_focus_invites(*a_db_, a_events_, input, hooks);
    EXPECT_TRUE(delivery) << delivery.error();
    return delivery.value_or(tallowen::records::InviteDelivery{});
  }

  std::string invitation_state(const std::string& session_id) {
    for (const json& invitation : service_->focus_invitations().invitations(user_id_)) {
      if (invitation.at("sessionId") == session_id) return invitation.at("state");
    }
    return "missing";
  }

  // Waits (at most `limit`) for B's inbox notice of the invitation and opens it from the notification centre.
  void review_from_notifications(WebDriverSession& window, const std::string& button, std::chrono::seconds limit) {
    ASSERT_TRUE(ok(window.wait_for(".notification-badge", limit)));
    ASSERT_TRUE(ok(window.click_css("button[aria-controls='notification-panel']")));
    ASSERT_TRUE(ok(window.wait_for(xpath_button(button), 10s)));
    ASSERT_TRUE(ok(window.click_css(xpath_button(button))));
    ASSERT_TRUE(ok(window.wait_for("[role='dialog'][aria-modal='true'] h2", 10s)));
  }

  void dark_shot(WebDriverSession& window, const std::string& step) {
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }

  // The bodies of the session heartbeats the service received so far.
  std::vector<json> heartbeat_bodies() const {
    std::vector<json> bodies;
    for (const auto& request : service_->requests()) {
      if (request.target != "/sessions/heartbeat") continue;
      bodies.push_back(json::parse(request.raw.substr(request.raw.find("\r\n\r\n") + 4)));
    }
    return bodies;
  }

  json sessions_of(WebDriverSession& window) { return invoke_through_page(window, "get_sessions").value_or(json::array()); }
  bool site_blocked() const {
    const std::string text = read_file(sysroot_.hosts_path());
    return text.find(std::string(" ") + kInviteSite + "\n") != std::string::npos;
  }

  std::unique_ptr<CloudTestEnv> a_cloud_;
  std::unique_ptr<tallowen::store::Db> a_db_;
  tallowen::runtime::RecordingEventSink a_events_;
  std::string user_id_;
  std::string a_device_;
  std::string b_device_;
};

TEST_F(Invitations, InviteJoinDeclineExpireAndEndRemotely) {
  auto b = launch();
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*b, kEmail));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*b));
  ASSERT_NO_FATAL_FAILURE(sign_in_a());

  // 1. A's session with B invited: B has it within 6 s as an inbox notice, then in the modal.
  const auto started = std::chrono::steady_clock::now();
  const auto delivery = invite_b("5001", 30min);
  EXPECT_EQ(tallowen::records::invite_delivery_to_json(delivery),
            R"({"invited":1,"pushAccepted":0,"pushUnavailable":0,"pushFailed":0,"unavailable":0,"polling":1})");
  EXPECT_EQ(tallowen::runtime::invite_delivery_notice(tallowen::platform::Language::en, delivery).body,
            "1 invitation saved. 1 desktop device will retrieve the invitation while Tallowen is running.");
  ASSERT_TRUE(ok(b->wait_until(
      "return !!document.querySelector(\".notification-badge\");",
      6s)));
  EXPECT_LE(std::chrono::steady_clock::now() - started, 6s);
  ASSERT_NO_FATAL_FAILURE(review_from_notifications(*b, "Review invitation", 5s));
  ASSERT_TRUE(ok(b->wait_for("[role='dialog'] h2", 5s, "LAPTOP-A started Deep work")));
  ASSERT_TRUE(ok(b->wait_for("input[name='invite-blocklist']", 10s)));
  shot(*b, "invitation");
  ASSERT_NO_FATAL_FAILURE(dark_shot(*b, "invitation"));

  // 2. B joins: its session ends when A's does and blocks B's list. B's first heartbeat of the joined session
  // is held by the service until A's session has ended, so that the reply to it carries the end: once a
  // heartbeat is answered, the next one goes out only 300 s later.
  tallowen::account_service::RouteOverride held;
  held.hang = true;
  service_->set_override("POST", "/sessions/heartbeat", held);
  ASSERT_TRUE(ok(b->click_css(xpath_button("Join focus"))));
  ASSERT_TRUE(ok(b->wait_until("return !document.querySelector(\"[role='dialog'][aria-modal='true']\");", 30s)));
  EXPECT_EQ(invitation_state("5001"), "accepted");
  const json running = sessions_of(*b);
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0].at("sites"), json::array({kInviteSite}));
  EXPECT_NEAR(running[0].at("total_seconds").get<double>(), 1800.0, 60.0) << running.dump();
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 10s, [&] { return site_blocked(); }));
  shot(*b, "joined");

  // 3. The end of A's session is reported; B's heartbeat is told to stop, and B reports its session ended.
  // The first heartbeat goes out within 30 s of the join; one that waited past the client's time-out is sent
  // again 30 s later, after the end.
  ASSERT_TRUE(service_->wait_until_held(1, 45s));
  const uint64_t b_session = running[0].at("id");
  const std::vector<json> heartbeats = heartbeat_bodies();
  ASSERT_FALSE(heartbeats.empty());
  for (const json& heartbeat : heartbeats) {
    EXPECT_EQ(heartbeat.at("deviceId"), b_device_) << heartbeat.dump();
    EXPECT_EQ(heartbeat.at("sessionId"), std::to_string(b_session)) << heartbeat.dump();
  }
  tallowen::cloud::end_remote_session(*a_db_, 5001);
  EXPECT_EQ(invitation_state("5001"), "joined_ended");
  service_->clear_overrides();
  service_->release_held();
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 45s, [&] {
    const json now = sessions_of(*b);
    return now.empty() || now[0].value("active", true) == false;
  })) << sessions_of(*b).dump();
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 10s, [&] {
    return std::ranges::count(service_->activity().ended_sessions(user_id_), std::to_string(b_session)) == 1;
  }));

  // 4. A second invitation, shown in French, is declined; the service tells A so.
  invite_b("5002", 20min);
  ASSERT_TRUE(ok(b->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
  ASSERT_TRUE(ok(b->wait_for("button[aria-controls='notification-panel']", 60s)));
  ASSERT_NO_FATAL_FAILURE(review_from_notifications(*b, "Voir l\u2019invitation", 10s));
  ASSERT_TRUE(ok(b->wait_for("[role='dialog'] h2", 5s, "LAPTOP-A a lancé Deep work")));
  shot(*b, "invitation-fr");
  ASSERT_NO_FATAL_FAILURE(dark_shot(*b, "invitation-fr"));
  ASSERT_TRUE(ok(b->click_css(xpath_button("Refuser"))));
  ASSERT_TRUE(ok(b->wait_until("return !document.querySelector(\"[role='dialog'][aria-modal='true']\");", 15s)));
  EXPECT_EQ(invitation_state("5002"), "declined");
  ASSERT_TRUE(ok(b->execute("localStorage.setItem('orvane.lang.v1', 'en'); location.reload(); return true;")));
  ASSERT_TRUE(ok(b->wait_for("button[aria-controls='notification-panel']", 60s)));

  // 5. An invitation that ran out cannot be joined: the modal says so, and the service refuses the accept.
  const auto expiring_sent = std::chrono::steady_clock::now();
  invite_b("5003", 50s);
  ASSERT_NO_FATAL_FAILURE(review_from_notifications(*b, "Review invitation", 10s));
  ASSERT_TRUE(ok(b->wait_for("[role='dialog'] p", 30s, "This focus has already finished on the other device.")));
  EXPECT_TRUE(ok(b->wait_until(
      "return document.evaluate(\"//button[normalize-space()='Join focus']\", document, null, 9, null)"
      ".singleNodeValue.disabled;", 5s)));
  shot(*b, "expired");
  std::string expired_id;
  for (const json& invitation : service_->focus_invitations().invitations(user_id_)) {
    if (invitation.at("sessionId") == "5003") expired_id = invitation.at("id");
  }
  std::this_thread::sleep_until(expiring_sent + 52s);  // past the invitation's end on the service's clock
  const Result<json> refused =
      invoke_through_page(*b, "focus_invite_accept", {{"id", expired_id}, {"expected", page_account_scope(*b)}});
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error(), "This invitation has expired.");
  for (const json& session : sessions_of(*b)) EXPECT_FALSE(session.value("active", false)) << session.dump();
}

}  // namespace
}  // namespace tallowen::test

// Two real windows on one account and one local account service: what each device changes in the blocklists
// reaches the other without signing in again, edits of the same list on both devices merge (a push based on a
// copy the account has moved past is refused, pulled, merged and sent again), and a removal on one device goes
// everywhere; in the end the account and both devices hold every change. An account deleted on one device is
// said on the other, which removes that account's data and keeps its own settings. Screenshots go to
// <build>/artifacts/account-sync/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "blocklist_steps.hpp"
#include "support/eventually.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSyncEmail = "two.devices@example.test";
constexpr const char* kSyncAppLabel = "Sync Focus Breaker";

class AccountSyncWindows : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "account-sync";
    RealWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_dummy_app(home_.path() / "data", home_.path() / "bin", fmt::format("tallowen-sync-a-{}", ::getpid()),
                      kSyncAppLabel);
    make_user_folders(b_home_.path());
    auto driver = start_driver(b_home_.path());
    ASSERT_TRUE(driver) << driver.error();
    b_driver_ = std::move(*driver);
  }

  // A signs up through the window and stores its first list, which the gate's sync sends after a reload; B then
  // signs in to the same account and starts from the account's copy.
  void two_devices_on_one_account() {
    a_ = launch();
    ASSERT_TRUE(a_);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*a_, kSyncEmail, "Ada"));
    const json deep = {{"id", "bl_deep"}, {"name", "Deep work"}, {"count", "1 site blocked"}, {"color", "blue"},
                       {"apps", json::array()}, {"appIds", json::array()}, {"sites", json::array({"deep.example.com"})}};
    ASSERT_TRUE(ok(save_through_page(*a_, "db_save_blocklists", {{"value", json::array({deep})}})));
    ASSERT_TRUE(ok(a_->execute("location.reload(); return true;")));
    ASSERT_TRUE(account_holds([](const json& lists) { return lists.size() == 1; }));

    b_ = launch_on(b_driver_.port, b_home_.path());
    ASSERT_TRUE(b_);
    ASSERT_NO_FATAL_FAILURE(open_sign_in(*b_, "Login"));
    ASSERT_NO_FATAL_FAILURE(sign_in(*b_, kSyncEmail, kPassword));
    ASSERT_TRUE(ok(b_->wait_for("[data-home-blocklist='0']", 60s, "Deep work")));
    if (b_->wait_for(".ov-tuto-close", 10s)) {
      ASSERT_NO_FATAL_FAILURE(close_tutorial(*b_));
    }
    ASSERT_TRUE(ok(a_->wait_for("[data-home-blocklist='0']", 60s, "Deep work")));
  }

  // The account's blocklists as the service holds them.
  json account_lists() const {
    const auto snapshot = service_->accounts().snapshot(kSyncEmail);
    return snapshot ? snapshot->value("blocklists", json::array()) : json::array();
  }
  bool account_holds(const std::function<bool(const json&)>& check) const {
    return eventually([&] { return check(account_lists()); });
  }

  // The window is shown again (brought to the front), as its user would do to look at it.
  static void show_window(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute("window.dispatchEvent(new FocusEvent('focus')); return true;")));
  }
  // Shows the window until the page's Home lists `name` (the page pulls at most every few seconds when shown).
  void show_until_listed(WebDriverSession& window, const std::string& name) {
    const std::string listed = fmt::format(
        "return [...document.querySelectorAll('[data-home-blocklist]')].some((row) => row.textContent.includes({}));",
        json(name).dump());
    for (int attempt = 0; attempt < 15; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(show_window(window));
      if (window.wait_until(listed, 2s)) return;
    }
    FAIL() << name << " never showed on the window";
  }

  // Opens the gear of the Home list named `name` and waits for its edit dialog.
  void edit_list(WebDriverSession& window, const std::string& name) {
    const auto index = window.execute(
        "return [...document.querySelectorAll('[data-home-blocklist]')].find((row) => row.textContent.includes(arguments[0]))"
        "?.dataset.homeBlocklist ?? null;",
        json::array({name}));
    ASSERT_TRUE(index && index->is_string()) << name << ": " << index.value_or(json()).dump();
    ASSERT_TRUE(ok(window.click_css(
        fmt::format("[data-home-blocklist='{}'] [data-action='edit-blocklist']", index->get<std::string>()))));
    ASSERT_TRUE(ok(window.wait_for("[data-dialog='edit'] [data-edit-title]", 10s, "Edit " + name)));
    ASSERT_TRUE(
        ok(window.wait_until("return !document.querySelector(\"[data-dialog='edit'] [aria-busy='true']\");", 30s)));
  }
  void add_site(WebDriverSession& window, const std::string& list, const std::string& site) {
    ASSERT_NO_FATAL_FAILURE(edit_list(window, list));
    ASSERT_TRUE(ok(window.type_css("[data-dialog='edit'] input[aria-label='Website to add']", site)));
    ASSERT_TRUE(ok(window.click_css("[data-action='edit-add-site']")));
    ASSERT_TRUE(ok(window.wait_for(fmt::format("[data-edit-site='{}']", site))));
    ASSERT_NO_FATAL_FAILURE(save_edit(window));
  }
  void remove_site(WebDriverSession& window, const std::string& list, const std::string& site) {
    ASSERT_NO_FATAL_FAILURE(edit_list(window, list));
    ASSERT_TRUE(ok(window.click_css(fmt::format("button[aria-label='Remove {}']", site))));
    ASSERT_TRUE(ok(window.wait_until(fmt::format("return !document.querySelector(\"[data-edit-site='{}']\");", site), 10s)));
    ASSERT_NO_FATAL_FAILURE(save_edit(window));
  }
  void save_edit(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("[data-dialog='edit'] [data-action='save-changes']")));
    ASSERT_TRUE(ok(window.wait_until("return !document.querySelector(\"[data-dialog='edit']\");", 10s)));
  }

  // The lists as names with their sorted sites, for comparing copies whose order and other fields may differ.
  static std::map<std::string, std::vector<std::string>> sites_by_name(const json& lists) {
    std::map<std::string, std::vector<std::string>> sites;
    for (const json& list : lists) {
      std::vector<std::string> names = list.value("sites", std::vector<std::string>{});
      std::ranges::sort(names);
      sites[list.value("name", "")] = names;
    }
    return sites;
  }

  TempDir b_home_;
  WindowDriver b_driver_;
  std::unique_ptr<WebDriverSession> a_;
  std::unique_ptr<WebDriverSession> b_;
};

TEST_F(AccountSyncWindows, EditsOnTwoDevicesMergeOnTheAccountAndOnBoth) {
  ASSERT_NO_FATAL_FAILURE(two_devices_on_one_account());

  // 1. A adds a list; B, running, shows it once its window is shown, and says where it came from.
  ASSERT_TRUE(ok(a_->click_css("[data-screen='home'] [data-action='add-blocklist']")));
  ASSERT_NO_FATAL_FAILURE(create_blocklist_through_wizard(*a_, "Reading", kSyncAppLabel, "reading.example.com"));
  ASSERT_TRUE(ok(a_->click_css("[data-dialog='start-focus'] button[aria-label='Close']")));
  ASSERT_TRUE(account_holds([](const json& lists) { return lists.size() == 2; })) << account_lists().dump();
  ASSERT_NO_FATAL_FAILURE(show_until_listed(*b_, "Reading"));
  ASSERT_TRUE(ok(b_->wait_for("[data-gate='merged']", 5s, "Updated with changes from another device.")));
  shot(*b_, "b-shows-a-list");

  // 2. B adds a site to A's first list, based on the copy it just pulled: taken as it is.
  ASSERT_NO_FATAL_FAILURE(add_site(*b_, "Deep work", "news.example.com"));
  ASSERT_TRUE(account_holds([](const json& lists) {
    return sites_by_name(lists)["Deep work"] == std::vector<std::string>{"deep.example.com", "news.example.com"};
  })) << account_lists().dump();

  // 3. A edits the same list without having seen B's site: its push is refused, A pulls, merges and sends both.
  service_->clear_requests();
  ASSERT_NO_FATAL_FAILURE(add_site(*a_, "Deep work", "video.example.com"));
  const std::vector<std::string> three = {"deep.example.com", "news.example.com", "video.example.com"};
  ASSERT_TRUE(account_holds([&](const json& lists) { return sites_by_name(lists)["Deep work"] == three; }))
      << account_lists().dump();
  const auto pushes = service_->requests();
  EXPECT_GE(std::ranges::count_if(pushes, [](const auto& request) { return request.target == "/sync/push"; }), 2)
      << "the refused push and the merged one";
  ASSERT_TRUE(ok(a_->wait_for("[data-gate='merged']", 10s, "Updated with changes from another device.")));
  shot(*a_, "a-merged-b-site");

  // 4. B removes the list's first site, again on a copy the account has moved past.
  ASSERT_NO_FATAL_FAILURE(remove_site(*b_, "Deep work", "deep.example.com"));
  const std::vector<std::string> two = {"news.example.com", "video.example.com"};
  ASSERT_TRUE(account_holds([&](const json& lists) { return sites_by_name(lists)["Deep work"] == two; }))
      << account_lists().dump();

  // Every change is on the account, and on both devices once A's window is shown.
  const std::map<std::string, std::vector<std::string>> expected = {{"Deep work", two},
                                                                    {"Reading", {"reading.example.com"}}};
  EXPECT_EQ(sites_by_name(account_lists()), expected);
  EXPECT_TRUE(eventually([&] {
    show_window(*a_);
    std::this_thread::sleep_for(1s);
    return sites_by_name(stored_blocklists(*a_)) == expected;
  })) << stored_blocklists(*a_).dump();
  EXPECT_EQ(sites_by_name(stored_blocklists(*b_)), expected);
  ASSERT_TRUE(ok(a_->wait_for("[data-home-blocklist='0']", 10s, "Deep work")));
  shot(*a_, "a-final");
  shot(*b_, "b-final");
}

TEST_F(AccountSyncWindows, AnAccountDeletedOnOneDeviceIsSaidAndRemovedOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(two_devices_on_one_account());
  // B's own setting, which stays: the interface in French.
  ASSERT_TRUE(ok(b_->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
  ASSERT_TRUE(ok(b_->wait_for("button[aria-controls='notification-panel']", 60s)));
  const json settings_before = invoke_through_page(*b_, "db_get_settings").value_or(json());

  // A deletes the account from its profile.
  ASSERT_TRUE(ok(a_->click_css("button[aria-label='Profile']")));
  ASSERT_TRUE(ok(a_->wait_until("return !document.querySelector(\"[data-testid='delete-account']\")?.disabled;", 20s)));
  ASSERT_TRUE(ok(a_->click_css("[data-testid='delete-account']")));
  ASSERT_TRUE(ok(a_->wait_for("[role='alertdialog']", 10s)));
  ASSERT_TRUE(ok(a_->type_css("#ov-delacct-word", "DELETE")));
  ASSERT_TRUE(ok(a_->wait_until("return !document.querySelector(\"[data-testid='delacct-confirm']\").disabled;", 5s)));
  ASSERT_TRUE(ok(a_->click_css("[data-testid='delacct-confirm']")));
  ASSERT_TRUE(ok(a_->wait_for("[data-testid='delacct-done']", 30s)));
  ASSERT_FALSE(service_->accounts().snapshot(kSyncEmail));

  // B, running, hears it from the service, says so in its language and shows the sign-in screen.
  auto said = b_->wait_for("[data-gate='account-deleted']", 60s, "Ce compte a été supprimé depuis un autre appareil.");
  ASSERT_TRUE(said) << said.error();
  ASSERT_TRUE(ok(b_->wait_for("[data-screen='sign-in']", 10s)));
  shot(*b_, "b-deleted-elsewhere");
  // Its copy of the account's data is gone; its own settings stay.
  EXPECT_EQ(invoke_through_page(*b_, "auth_status").value_or(json()).value("user_id", json("?")), json());
  EXPECT_EQ(invoke_through_page(*b_, "db_get_data_owner").value_or(json("?")), json(""));
  EXPECT_EQ(stored_blocklists(*b_), json::array());
  EXPECT_EQ(invoke_through_page(*b_, "db_recent_focus", {{"limit", 5}}).value_or(json("?")), json::array());
  EXPECT_EQ(invoke_through_page(*b_, "db_get_settings").value_or(json()), settings_before);
  EXPECT_EQ(b_->execute("return localStorage.getItem('orvane.lang.v1');").value_or(json()), json("fr"));
}

}  // namespace
}  // namespace tallowen::test

// The signed-in user's remaining screens through the real window: devices and unpairing, insights over a
// seeded store, the feature-request board, account deletion, and Home's tutorial shown once (none on Devices and Insights). Screenshots
// of each screen, light and dark, go to <build>/artifacts/web4/.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "records/focus_event.hpp"
#include "store/focus_events.hpp"
#include "store/statistics.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kDayMs = 86'400'000;

// The screen's duration text: hours, minutes and seconds that are not zero ("0s" for nothing).
std::string duration_text(int64_t seconds) {
  seconds = std::max<int64_t>(0, seconds);
  std::vector<std::string> parts;
  if (seconds / 3600) parts.push_back(fmt::format("{}h", seconds / 3600));
  if (seconds % 3600 / 60) parts.push_back(fmt::format("{}m", seconds % 3600 / 60));
  if (seconds % 60 || seconds == 0) parts.push_back(fmt::format("{}s", seconds % 60));
  return fmt::format("{}", fmt::join(parts, " "));
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Local midnight of the first day of the month `months` away from this one.
int64_t month_start_ms(int months) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday = 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_mon += months;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

class AccountScreens : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web4";
    RealWindow::SetUp();
  }

  tallowen::store::Db open_store() {
    std::filesystem::create_directories(database().parent_path());
    auto db = tallowen::store::open_db_at(database().string());
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // `count` finished sessions spread over the last `days` days, newest first: some older ones without a
  // measured focus time, some without a browser count.
  void seed_focus_events(int count, int days) {
    auto db = open_store();
    const int64_t now = now_ms();
    const int64_t step = days * kDayMs / count;
    for (int i = 0; i < count; ++i) {
      tallowen::records::FocusEventInput event;
      event.name = fmt::format("Deep work {}", i);
      event.started_at_ms = static_cast<uint64_t>(now - (i + 1) * step);
      event.planned_seconds = 1500;
      event.actual_seconds = i % 10 == 9 ? std::nullopt : std::optional<uint32_t>(900 + 60 * (i % 9));
      event.ended_at_ms = event.started_at_ms + 1000 * uint64_t{event.actual_seconds.value_or(1400)};
      event.completed = i % 3 != 0;
      event.hard_lock = i % 2 == 0;
      event.killed_total = static_cast<uint64_t>(i % 4);
      event.site_hits = i % 5 == 0 ? std::nullopt : std::optional<uint64_t>(i % 3);
      ASSERT_TRUE(ok(tallowen::store::record_focus_unscoped(db, event)));
    }
  }

  json store_command(tallowen::Result<std::string> (*command)(const tallowen::store::Db&, const json&), const json& args) {
    auto db = open_store();
    auto reply = command(db, args);
    if (!reply) throw std::runtime_error(reply.error());
    return json::parse(*reply);
  }

  std::string service_token(const std::string& email) {
    const auto reply = service_->accounts().login({{"email", email}, {"password", kPassword}});
    if (reply.status != 200 || !reply.body) throw std::runtime_error("the service refused the sign-in");
    return reply.body->at("token");
  }

  std::string text_of(WebDriverSession& window, const std::string& css) {
    auto element = window.wait_for(css, 30s);
    if (!element) return "missing " + css + ": " + element.error();
    auto text = window.text(*element);
    return text ? *text : text.error();
  }

  // Waits for the element to read exactly this text.
  void expect_text(WebDriverSession& window, const std::string& css, const std::string& expected) {
    const auto script = fmt::format("const e = document.querySelector({}); return !!e && e.textContent.trim() === {};",
                                    json(css).dump(), json(expected).dump());
    EXPECT_TRUE(ok(window.wait_until(script, 20s))) << css << " reads \"" << text_of(window, css) << "\", not \"" << expected << "\"";
  }

  void go_to(WebDriverSession& window, const std::string& route) {
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
  }

  // Devices and Insights carry no page tutorial (only Home and Schedules do): no button, nothing opens.
  void expect_no_tutorial(WebDriverSession& window, const std::string& screen) {
    ASSERT_TRUE(ok(window.wait_for(fmt::format("[data-screen='{}']", screen), 20s)));
    std::this_thread::sleep_for(1500ms);  // three times the tutorial's own delay
    EXPECT_FALSE(window.find(".ov-tuto").value_or(std::nullopt)) << screen;
    EXPECT_FALSE(window.find(".ov-tuto-close").value_or(std::nullopt)) << screen;
  }

  // Screenshots in the light and the dark theme; the page stays light afterwards.
  void shots(WebDriverSession& window, const std::string& step) {
    shot(window, step + "-light");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }

  void no_tutorial_for(WebDriverSession& window, const std::string& route) {
    go_to(window, route);
    ASSERT_TRUE(ok(window.wait_for(".ov-tuto", 20s)));
    std::this_thread::sleep_for(1500ms);  // three times the tutorial's own delay
    EXPECT_FALSE(window.find("[aria-label='Quick tutorial']").value_or(std::nullopt)) << route;
  }
};

TEST_F(AccountScreens, TwoDevicesAreListedAndThisOneIsUnpaired) {
  const std::string email = "dev@example.test";
  // This computer as a Linux laptop describes itself: its pretty host name, its firmware's model, its system.
  const TempDir machine;
  write_file(machine.path() / "etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Debian laptop\"\n");
  write_file(machine.path() / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  write_file(machine.path() / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  write_file(machine.path() / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 11\n");
  auto laptop = start_driver(home_.path(), {{"TALLOWEN_SYSROOT", machine.path().string()}});
  ASSERT_TRUE(laptop) << laptop.error();
  {
    auto window = launch_on(laptop->port, home_.path());
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, email));
    const std::string token = service_token(email);
    const auto phone = service_->accounts().register_device(
        token, {{"deviceId", "ios-ada-2"}, {"name", "Ada's iPhone"}, {"platform", "iOS"}, {"model", "iPhone 15"}, {"osVersion", "iOS 18.2"}});
    ASSERT_EQ(phone.status, 201);

    go_to(*window, "/devices");
    ASSERT_NO_FATAL_FAILURE(expect_no_tutorial(*window, "devices"));
    ASSERT_TRUE(ok(window->wait_until("return document.querySelectorAll(\"[data-testid='device-row']\").length === 2;", 30s)));
    const std::string read_rows =
        "return [...document.querySelectorAll(\"[data-testid='device-row']\")].map(r => ["
        "r.querySelector(\"[data-testid='device-name']\").textContent, !!r.querySelector(\"[data-testid='this-device']\"),"
        "r.querySelector('[data-kind]').getAttribute('data-kind'), r.querySelector(\"[data-testid='device-seen']\").textContent,"
        "r.dataset.online, r.querySelector('[data-kind]').getAttribute('aria-label'),"
        "r.querySelector(\"[data-testid='device-name']\").parentElement.nextElementSibling?.textContent ?? '']);";
    const auto rows = window->execute(read_rows);
    ASSERT_TRUE(rows) << rows.error();
    for (const json& row : *rows) {
      EXPECT_EQ(row[3], "Active now") << row;
      EXPECT_EQ(row[4], "true") << row;
      if (row[0] == "Ada's iPhone") {
        EXPECT_EQ(row[1], false);
        EXPECT_EQ(row[2], "phone");
        EXPECT_EQ(row[5], "Phone");
      } else {
        EXPECT_EQ(row[0], "Ada's Debian laptop") << "this machine by its pretty host name";
        EXPECT_EQ(row[1], true) << "this machine carries the badge";
        EXPECT_EQ(row[2], "linux");
        EXPECT_EQ(row[5], "Linux computer");
        EXPECT_EQ(row[6], "LENOVO ThinkPad X1 Carbon Gen 11 · Debian GNU/Linux 12 (bookworm)");
      }
    }
    ASSERT_NO_FATAL_FAILURE(shots(*window, "devices"));

    // The same screen in French.
    ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
    ASSERT_TRUE(ok(window->wait_for("h1", 60s, "Appareils")));
    ASSERT_TRUE(ok(window->wait_until("return document.querySelectorAll(\"[data-testid='device-row']\").length === 2;", 30s)));
    const auto french = window->execute(read_rows);
    ASSERT_TRUE(french) << french.error();
    for (const json& row : *french) {
      EXPECT_EQ(row[3], "Actif maintenant") << row;
      EXPECT_EQ(row[5], row[0] == "Ada's iPhone" ? "Téléphone" : "Ordinateur Linux") << row;
    }
    ASSERT_NO_FATAL_FAILURE(shots(*window, "devices-french"));
    ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'en'); location.reload(); return true;")));
    ASSERT_TRUE(ok(window->wait_for("h1", 60s, "Devices")));

    ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));
    const auto left = service_->accounts().list_devices(token);
    ASSERT_TRUE(left.body);
    ASSERT_EQ(left.body->at("devices").size(), 1u) << *left.body;
    EXPECT_EQ(left.body->at("devices")[0].at("id"), "ios-ada-2");
  }
  // After a restart Home's tutorial, closed on the first visit, stays closed.
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_TRUE(ok(window->click_css(xpath_button("Login"))));
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, email, kPassword));
  ASSERT_TRUE(ok(window->wait_for("button[aria-controls='notification-panel']", 60s)));
  ASSERT_NO_FATAL_FAILURE(no_tutorial_for(*window, "/"));
  go_to(*window, "/devices");
  ASSERT_TRUE(ok(window->wait_until("return document.querySelectorAll(\"[data-testid='device-row']\").length === 2;", 30s)));
}

TEST_F(AccountScreens, InsightsShowTheStoresFiguresAndPageThroughEightWeeks) {
  ASSERT_NO_FATAL_FAILURE(seed_focus_events(1000, 56));
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ins@example.test"));
  go_to(*window, "/insights");
  ASSERT_NO_FATAL_FAILURE(expect_no_tutorial(*window, "insights"));
  ASSERT_TRUE(ok(window->wait_for("[data-testid='history-shown']", 30s)));

  const json stats = store_command(tallowen::store::db_stats, json::object());
  expect_text(*window, "[data-testid='week-focus']", duration_text(stats.at("focused_seconds_week")));
  expect_text(*window, "[data-testid='week-sessions']", std::to_string(stats.at("sessions_count").get<int64_t>()));
  expect_text(*window, "[data-testid='blocks-caught']", std::to_string(stats.at("blocks_caught").get<int64_t>()));
  expect_text(*window, "[data-testid='week-longest']", duration_text(stats.at("longest_focus_seconds_week")));

  const auto period = [&](int months) {
    return store_command(tallowen::store::db_focus_history_period,
                         {{"startMs", month_start_ms(months)}, {"endMs", month_start_ms(months + 1)}, {"limit", 20}, {"offset", 0}})
        .at("summary");
  };
  const json month = period(0);
  const int64_t sessions = month.at("sessions_count");
  ASSERT_GT(sessions, 40) << "eight weeks of sessions put more than forty in this month or the last";
  expect_text(*window, "[data-testid='period-sessions']", std::to_string(sessions));
  expect_text(*window, "[data-testid='period-active-days']", std::to_string(month.at("active_days").get<int64_t>()));
  expect_text(*window, "[data-testid='history-shown']", fmt::format("Showing 20 sessions out of {}", sessions));
  ASSERT_TRUE(ok(window->wait_until("return document.querySelectorAll(\"[data-testid='history-row']\").length === 20;", 10s)));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "insights"));

  ASSERT_TRUE(ok(window->click_css("[data-testid='show-more']")));
  expect_text(*window, "[data-testid='history-shown']", fmt::format("Showing 40 sessions out of {}", sessions));

  ASSERT_TRUE(ok(window->click_css("button[aria-label='Previous period']")));
  const json previous = period(-1);
  const int64_t before = previous.at("sessions_count");
  expect_text(*window, "[data-testid='period-sessions']", std::to_string(before));
  expect_text(*window, "[data-testid='history-shown']", fmt::format("Showing {} {} out of {}", std::min<int64_t>(20, before), std::min<int64_t>(20, before) == 1 ? "session" : "sessions", before));
  expect_text(*window, "[data-testid='period-focus']", duration_text(previous.at("focused_seconds")));
  ASSERT_TRUE(ok(window->execute("document.querySelector('main').scrollTop = 700; return true;")));
  shot(*window, "insights-previous-month");

  // The same screen in French.
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-testid='history-shown']", 60s)));
  ASSERT_TRUE(ok(window->wait_for("h1", 10s, "Statistiques")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "insights-french"));

  // The date to go to reads in the French order, day first (16/12/2026), and is typed field by field on the
  // keyboard: the fifth of last month shows last month.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  const auto fields = window->execute(
      "const group = document.querySelector('[data-date-field]');"
      "return [group.textContent, ...[...group.querySelectorAll('input')].map((f) => `${f.dataset.datePart}=${f.value}`)];");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ(*fields, json::array({"//", fmt::format("day={:02}", today.tm_mday), fmt::format("month={:02}", today.tm_mon + 1),
                                  fmt::format("year={}", today.tm_year + 1900)}));
  const int last_month = today.tm_mon == 0 ? 12 : today.tm_mon;
  const int its_year = today.tm_mon == 0 ? today.tm_year + 1899 : today.tm_year + 1900;
  ASSERT_TRUE(ok(window->type_css("[data-date-part='day']", "05")));
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.dataset.datePart === 'month';", 10s)));
  ASSERT_TRUE(ok(window->type_css("[data-date-part='month']", fmt::format("{:02}", last_month))));
  ASSERT_TRUE(ok(window->type_css("[data-date-part='year']", std::to_string(its_year))));
  const auto heading = window->execute("return new Date(arguments[0], arguments[1] - 1, 5).toLocaleDateString('fr-FR', { month: 'long', year: 'numeric' });",
                                       json::array({its_year, last_month}));
  ASSERT_TRUE(heading) << heading.error();
  expect_text(*window, "[data-testid='period-heading']", heading->get<std::string>());
  EXPECT_EQ(window->execute("return document.querySelector('[data-date-field]').dataset.dateField;").value_or(json()),
            fmt::format("{}-{:02}-05", its_year, last_month));
  ASSERT_TRUE(ok(window->execute("document.querySelector('[data-date-field]').scrollIntoView({ block: 'center' }); return true;")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "insights-date-french"));
}

TEST_F(AccountScreens, AFeatureRequestIsPostedVotedAndUnvoted) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ideas@example.test"));
  ASSERT_TRUE(ok(window->click_css("[data-testid='feature-request-card']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog']", 10s, "No ideas yet")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "board-empty"));
  ASSERT_TRUE(ok(window->click_css("//div[@role='dialog']//button[normalize-space()='Suggest a feature']")));
  ASSERT_TRUE(ok(window->type_css("input[placeholder='Short, descriptive title']", "Calendar sync")));
  ASSERT_TRUE(ok(window->type_css("textarea", "Start a session when a meeting ends.")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "board-compose"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("＋ Post idea"))));
  ASSERT_TRUE(ok(window->wait_for("[role='status']", 10s, "Idea posted")));
  ASSERT_TRUE(ok(window->wait_for("[data-testid='feature-request']", 10s, "Calendar sync")));
  ASSERT_TRUE(ok(window->wait_until("return document.querySelector(\"[role='tab'][aria-selected='true']\")?.textContent === 'New';", 5s)));

  const std::string token = service_token("ideas@example.test");
  const auto board = [&] {
    const std::string user = service_->accounts().identify(token)->first;
    return service_->feedback().list(user, "top").body->at("requests");
  };
  ASSERT_EQ(board().size(), 1u);
  EXPECT_EQ(board()[0].at("body"), "Start a session when a meeting ends.");

  ASSERT_TRUE(ok(window->click_css("button[aria-label='Upvote']")));
  expect_text(*window, "[data-testid='vote-count']", "1");
  for (int i = 0; i < 50 && board()[0].at("voteCount") != 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(board()[0].at("hasVoted"), true);
  ASSERT_NO_FATAL_FAILURE(shots(*window, "board-voted"));

  ASSERT_TRUE(ok(window->click_css("button[aria-label='Remove upvote']")));
  expect_text(*window, "[data-testid='vote-count']", "0");
  for (int i = 0; i < 50 && board()[0].at("voteCount") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(board()[0].at("voteCount"), 0);
  EXPECT_EQ(board()[0].at("hasVoted"), false);
}

TEST_F(AccountScreens, TheAccountIsDeletedAfterTypingTheWord) {
  ASSERT_NO_FATAL_FAILURE(seed_focus_events(30, 10));
  const std::string email = "gone@example.test";
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, email));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Profile']")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "profile"));
  ASSERT_TRUE(ok(window->click_css("[data-testid='delete-account']")));
  ASSERT_TRUE(ok(window->wait_for("[role='alertdialog']", 10s)));
  ASSERT_TRUE(ok(window->type_css("#ov-delacct-word", "delete")));
  EXPECT_TRUE(ok(window->wait_until("return document.querySelector(\"[data-testid='delacct-confirm']\").disabled;", 5s)));
  ASSERT_TRUE(ok(window->execute("const i = document.querySelector('#ov-delacct-word'); i.select(); return true;")));
  ASSERT_TRUE(ok(window->type_css("#ov-delacct-word", "DELETE")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-testid='delacct-confirm']\").disabled;", 5s)));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "delete-dialog"));

  // In French the list of what goes counts in the singular for 0 and 1, as French does.
  ASSERT_TRUE(ok(window->click_css("[data-testid='delacct-close']")));
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.hash = '#/profile'; location.reload(); return true;")));
  std::this_thread::sleep_for(200ms);  // the old document may still answer for a moment
  ASSERT_TRUE(ok(window->wait_for("[data-testid='delete-account']", 60s, "Supprimer mon compte")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-testid='delete-account']\").disabled;", 20s)));
  ASSERT_TRUE(ok(window->click_css("[data-testid='delete-account']")));
  ASSERT_TRUE(ok(window->wait_for("[data-testid='delacct-preview']", 20s)));
  const auto preview = window->execute("return [...document.querySelectorAll(\"[data-testid='delacct-preview'] li\")].map((li) => li.textContent);");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_NE(std::ranges::find(*preview, json("0 planning")), preview->end()) << *preview;
  EXPECT_NE(std::ranges::find(*preview, json("1 appareil")), preview->end()) << *preview;
  ASSERT_NO_FATAL_FAILURE(shots(*window, "delete-dialog-fr"));

  // Deleted, the dialog says so before anything else happens; closing it leads to the sign-in screen.
  ASSERT_TRUE(ok(window->type_css("#ov-delacct-word", "SUPPRIMER")));
  ASSERT_TRUE(ok(window->click_css("[data-testid='delacct-confirm']")));
  auto told = window->wait_for("[data-testid='delacct-done']", 30s, "Ton compte a été supprimé.");
  ASSERT_TRUE(told) << "the deletion says nothing: " << told.error();
  EXPECT_FALSE(window->find("[data-screen='sign-in']").value_or(std::nullopt)) << "the sign-in screen came before the word";
  ASSERT_NO_FATAL_FAILURE(shots(*window, "deleted-fr"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Continuer vers la connexion"))));
  auto sign_in_screen = window->wait_for("[data-screen='sign-in']", 30s);
  ASSERT_TRUE(sign_in_screen) << sign_in_screen.error();
  shot(*window, "after-deletion");

  EXPECT_EQ(service_->accounts().login({{"email", email}, {"password", kPassword}}).status, 401);
  auto db = open_store();
  auto lock = tallowen::store::lock_db(db);
  auto count = tallowen::store::Statement::prepare(lock.connection(), "SELECT count(*) FROM focus_events");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(*count->column_i64(0), 0) << "the deleted account's focus history left this computer";
  auto kept = tallowen::store::Statement::prepare(lock.connection(), "SELECT count(*) FROM kv WHERE key IN ('blocklists', 'sessions', 'schedules')");
  ASSERT_TRUE(kept && kept->step());
  EXPECT_EQ(*kept->column_i64(0), 0);
}

}  // namespace
}  // namespace tallowen::test

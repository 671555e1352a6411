// The schedules screen through the real window: a block drawn with the mouse is stored, moved, resized,
// edited, deleted and brought back by the toast; the switch pauses and resumes the week; the week survives a
// restart and a sign-out and sign-in; a block running now is extended through its dialog and the session's end
// moves; a block is opened, edited and deleted with the keyboard alone; a week a damaged store cannot give is
// said so and read again on request. Screenshots go to <build>/artifacts/schedules/.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ctime>
#include <functional>

#include "e2e/window/blocker_window.hpp"
#include "e2e/window/blocklist_steps.hpp"
#include "e2e/window/damaged_page.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBlocklistId = "bl_sched";

class SchedulesWindow : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "schedules";
    use_midday_zone();
    BlockerWindow::SetUp();
  }
  // Opens the window and checks that the page keeps the zone the program was started in.
  std::unique_ptr<WebDriverSession> launch_in_zone() {
    auto window = launch();
    if (!window) return window;
    auto offset = window->execute("return new Date().getTimezoneOffset();");
    EXPECT_TRUE(offset && offset->is_number() && offset->get<int>() == -60 * hours_east_)
        << "the page's zone offset: " << (offset ? offset->dump() : offset.error());
    return window;
  }

  // A command of the page's own bridge (writes scoped to the signed-in account): its value, or null after
  // recording the failure.
  json invoke(WebDriverSession& window, const std::string& command, const json& args = json::object()) {
    auto answer = command.starts_with("db_save") ? save_through_page(window, command, args)
                                                 : invoke_through_page(window, command, args);
    if (!answer) {
      ADD_FAILURE() << command << ": " << answer.error();
      return nullptr;
    }
    return *answer;
  }

  // Stores a blocklist holding one program, then opens the schedules screen.
  void seed_and_open(WebDriverSession& window) {
    const json blocklist = {{"id", kBlocklistId},     {"name", "Deep work"}, {"count", "1 app blocked"},
                            {"bg", "#ddefdc"},        {"fg", "#54a078"},     {"label", "D"},
                            {"apps", json::array()},  {"color", "green"},    {"appIds", json::array({"tallowen-sched-dummy.exe"})},
                            {"sites", json::array()}};
    invoke(window, "db_save_blocklists", {{"value", json::array({blocklist})}});
    ASSERT_FALSE(HasFailure());
    open_schedules(window);
  }

  // Opens the screen with its page tutorial marked as seen, so that it does not open over the grid.
  void open_schedules(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.tuto.schedules.v1', '1');"
                                  "location.hash = '#/schedules'; location.reload(); return true;")));
    ASSERT_TRUE(ok(window.wait_for("[data-screen='schedules'][data-loaded]", 60s)));
  }

  json events(WebDriverSession& window) {
    const json stored = invoke(window, "db_load_schedules");
    return stored.is_object() ? stored.value("schedules", json::array()) : json::array();
  }

  // Waits until the stored week satisfies `wanted`; the screen saves right after each change.
  json stored_when(WebDriverSession& window, const std::function<bool(const json&)>& wanted) {
    json last;
    for (int attempt = 0; attempt < 100; ++attempt) {
      last = invoke(window, "db_load_schedules");
      if (last.is_object() && wanted(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the stored week never matched: " << last.dump();
    return last;
  }

  // The viewport point at `minute` of the day column `day`, horizontally at its middle.
  std::pair<int, int> point(WebDriverSession& window, int day, double minute) {
    auto answer = window.execute(
        "const rect = document.querySelector(`[data-day-column='${arguments[0]}']`).getBoundingClientRect();"
        "return [Math.round(rect.left + rect.width / 2), Math.round(rect.top + arguments[1] * 1.2)];",
        json::array({day, minute}));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? std::pair<int, int>{answer->at(0).get<int>(), answer->at(1).get<int>()} : std::pair<int, int>{0, 0};
  }

  int column_width(WebDriverSession& window) {
    auto answer = window.execute("return Math.round(document.querySelector(\"[data-day-column='0']\").getBoundingClientRect().width);");
    return answer ? answer->get<int>() : 0;
  }

  // Chooses `value` in the select labelled `label`, as a pick from its list does.
  void choose(WebDriverSession& window, const std::string& label, int value) {
    ASSERT_TRUE(ok(window.execute(
        "const select = document.querySelector(`select[aria-label='${arguments[0]}']`);"
        "select.value = String(arguments[1]); select.dispatchEvent(new Event('change', { bubbles: true })); return true;",
        json::array({label, value}))));
  }

  void both_themes(WebDriverSession& window, const std::string& step) {
    shot(window, step);
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }

  json running_scheduled(WebDriverSession& window) {
    const json sessions = invoke(window, "get_sessions");
    if (!sessions.is_array()) return nullptr;
    for (const auto& session : sessions) {
      if (session.value("kind", "") == "scheduled" && session.value("active", false) && session.value("phase", "") != "completed") {
        return session;
      }
    }
    return nullptr;
  }

  static int today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_wday;
  }

  static std::string day_name(int day, bool french) {
    static const std::array<const char*, 7> en{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const std::array<const char*, 7> fr{"Dimanche", "Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi"};
    return french ? fr[day] : en[day];
  }

  // What has the keyboard's focus: a block's id and name, a button's action and text, or the week itself.
  json focused(WebDriverSession& window) {
    auto answer = window.execute(
        "const el = document.activeElement;"
        "return { block: el?.dataset?.eventId ?? null, action: el?.dataset?.action ?? null,"
        "         week: !!el?.hasAttribute?.('data-week-grid'), label: el?.getAttribute?.('aria-label') ?? null,"
        "         text: (el?.textContent ?? '').trim() };");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json::object();
  }

  // Presses Tab until the focus satisfies `reached`; answers what had the focus one press before.
  json tab_until(WebDriverSession& window, const std::function<bool(const json&)>& reached) {
    json before = focused(window);
    for (int press = 0; press < 80; ++press) {
      if (!ok(window.press_keys({"\uE004"}))) break;
      json now = focused(window);
      if (reached(now)) return before;
      before = std::move(now);
    }
    ADD_FAILURE() << "Tab never reached the element; last focused: " << before.dump();
    return nullptr;
  }

  // Types `text` as single key presses.
  void type_keys(WebDriverSession& window, const std::string& text) {
    std::vector<std::string> keys;
    for (char c : text) keys.emplace_back(1, c);
    ASSERT_TRUE(ok(window.press_keys(keys)));
  }

  // The open popover `css` sits beside the column of `day`: 12 px right of it, or left of it.
  void expect_beside_column(WebDriverSession& window, const std::string& css, int day) {
    auto answer = window.execute(
        "const pop = document.querySelector(arguments[0]).querySelector('[role=dialog]').getBoundingClientRect();"
        "const col = document.querySelector(`[data-day-column='${arguments[1]}']`).getBoundingClientRect();"
        "return [pop.left, pop.right, col.left, col.right];",
        json::array({css, day}));
    ASSERT_TRUE(answer) << answer.error();
    const double pop_left = answer->at(0).get<double>(), pop_right = answer->at(1).get<double>();
    const double col_left = answer->at(2).get<double>(), col_right = answer->at(3).get<double>();
    const bool right_of = std::abs(pop_left - (col_right + 12)) <= 2;
    const bool left_of = std::abs(pop_right - (col_left - 16)) <= 2;
    EXPECT_TRUE(right_of || left_of) << "popover " << pop_left << "-" << pop_right << ", column " << col_left << "-" << col_right;
  }

  // Scrolls the grid so the block sits below the sticky day headers, where a click reaches it.
  void reveal(WebDriverSession& window, const std::string& id) {
    ASSERT_TRUE(ok(window.execute(
        "const block = document.querySelector(`[data-event-id='${arguments[0]}']`);"
        "document.querySelector('[data-week-grid]').scrollTop = Math.max(0, block.offsetTop - 120); return true;",
        json::array({id}))));
  }

};

TEST_F(SchedulesWindow, ABlockIsDrawnMovedResizedEditedDeletedRestoredAndTheWeekPaused) {
  auto window = launch_in_zone();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "sched-grid@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_and_open(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-empty-week]", 10s)));
  both_themes(*window, "empty-week");

  // Two neighbouring weekdays, neither of them today, so the runner leaves the block alone.
  int day = 1;
  while (day == today() || day + 1 == today()) ++day;

  // Draw 09:00 to 10:30: the editor opens with that span; a title and Save store it.
  std::vector<std::pair<int, int>> path;
  for (int minute = 540; minute <= 630; minute += 15) path.push_back(point(*window, day, minute));
  ASSERT_TRUE(ok(window->drag(path)));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='create']", 10s)));
  EXPECT_TRUE(ok(window->wait_until("return document.querySelector(\"select[aria-label='Start time']\").value === '540'"
                                    " && document.querySelector(\"select[aria-label='End time']\").value === '630';",
                                    5s)));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Session title']", "Morning block")));
  both_themes(*window, "editor-create");
  ASSERT_TRUE(ok(window->click_css("[data-action='save-schedule']")));
  json stored = stored_when(*window, [](const json& week) { return week["schedules"].size() == 1; });
  const json created = stored["schedules"][0];
  EXPECT_EQ(created.value("title", ""), "Morning block");
  EXPECT_EQ(created.value("bl", ""), kBlocklistId);
  EXPECT_EQ(created.value("day", -1), day);
  EXPECT_EQ(created.value("start", -1), 540);
  EXPECT_EQ(created.value("end", -1), 630);
  EXPECT_EQ(created.value("hard", true), false);
  const std::string id = created.value("id", "");
  ASSERT_TRUE(id.starts_with("e")) << id;

  // Move it one day right and an hour later by its body.
  const auto [x, y] = point(*window, day, 585);
  const int width = column_width(*window);
  ASSERT_TRUE(ok(window->drag({{x, y}, {x + width / 3, y + 24}, {x + 2 * width / 3, y + 48}, {x + width, y + 72}})));
  stored = stored_when(*window, [&](const json& week) { return week["schedules"][0].value("day", -1) == day + 1; });
  EXPECT_EQ(stored["schedules"][0].value("start", -1), 600);
  EXPECT_EQ(stored["schedules"][0].value("end", -1), 690);

  // Stretch its bottom edge by half an hour.
  const auto [bx, by] = point(*window, day + 1, 690);
  ASSERT_TRUE(ok(window->drag({{bx, by - 3}, {bx, by + 10}, {bx, by + 25}, {bx, by + 33}})));
  stored = stored_when(*window, [](const json& week) { return week["schedules"][0].value("end", -1) == 720; });
  EXPECT_EQ(stored["schedules"][0].value("start", -1), 600);
  both_themes(*window, "grid-with-block");

  // A click opens the editor: a new title and the hard lock are stored; the id stays.
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='edit']", 10s)));
  ASSERT_TRUE(ok(window->execute("document.querySelector(\"input[aria-label='Session title']\").select(); return true;")));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Session title']", "Reading")));
  ASSERT_TRUE(ok(window->click_css("//div[@data-schedule-editor]//button[normalize-space()='Hard']")));
  both_themes(*window, "editor-edit");
  ASSERT_TRUE(ok(window->click_css("[data-action='save-schedule']")));
  stored = stored_when(*window, [](const json& week) { return week["schedules"][0].value("title", "") == "Reading"; });
  EXPECT_EQ(stored["schedules"][0].value("hard", false), true);
  EXPECT_EQ(stored["schedules"][0].value("id", ""), id);

  // Delete through the editor, then the toast's Undo puts it back. (The toast lasts 6 s: its pictures are taken
  // at the end, where nothing waits on it.)
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->click_css("//div[@data-schedule-editor]//button[normalize-space()='Delete']")));
  stored_when(*window, [](const json& week) { return week["schedules"].empty(); });
  ASSERT_TRUE(ok(window->wait_for("[data-undo-toast]", 5s, "Reading removed")));
  ASSERT_TRUE(ok(window->click_css("//div[@data-undo-toast]//button[normalize-space()='Undo']")));
  stored = stored_when(*window, [](const json& week) { return week["schedules"].size() == 1; });
  EXPECT_EQ(stored["schedules"][0].value("id", ""), id);
  EXPECT_EQ(stored["schedules"][0].value("end", -1), 720);

  // The switch pauses the week and resumes it.
  ASSERT_TRUE(ok(window->click_css(".sched-switch")));
  stored_when(*window, [](const json& week) { return week.value("active", true) == false; });
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-status]", 5s, "Paused")));
  both_themes(*window, "paused");
  ASSERT_TRUE(ok(window->click_css(".sched-switch")));
  stored_when(*window, [](const json& week) { return week.value("active", false) == true; });

  // The week in French: every day name fits its header.
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); return true;")));
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-day-header='1']", 10s, "Lun")));
  auto fits = window->execute(
      "return [...document.querySelectorAll('[data-day-header]')].every((cell) => cell.scrollWidth <= cell.clientWidth);");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(*fits, true);
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='edit']", 10s)));
  both_themes(*window, "editor-fr");
  ASSERT_TRUE(ok(window->click_css("//div[@data-schedule-editor]//button[normalize-space()='Annuler']")));
  both_themes(*window, "grid-fr");
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->click_css("//div[@data-schedule-editor]//button[normalize-space()='Supprimer']")));
  ASSERT_TRUE(ok(window->wait_for("[data-undo-toast]", 5s)));
  both_themes(*window, "undo-toast-fr");
}

// Everything a click does to a block, done with key presses only: Tab reaches each block after the week, its name
// says what it is, Enter or Space opens it beside its day, and the focus comes back to it.
TEST_F(SchedulesWindow, ABlockIsOpenedEditedAndDeletedWithTheKeyboardAlone) {
  auto window = launch_in_zone();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "sched-keys@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_and_open(*window));
  const int day = (today() + 2) % 7;
  const json essay = {{"id", "e_keys"}, {"title", "Essay"}, {"bl", kBlocklistId}, {"hard", false}, {"day", day}, {"start", 600}, {"end", 690}};
  invoke(*window, "db_save_schedules", {{"schedules", json::array({essay})}, {"active", true}});
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-event-id='e_keys']", 10s)));

  // New opens the editor beside today's column; Escape gives the focus back to New.
  const json before_week = tab_until(*window, [](const json& now) { return now.value("week", false); });
  EXPECT_EQ(before_week.value("action", json()), "new-schedule") << before_week.dump();
  ASSERT_TRUE(ok(window->press_keys({"\uE008", "\uE004"})));
  ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='create']", 10s)));
  expect_beside_column(*window, "[data-schedule-editor]", today());
  ASSERT_TRUE(ok(window->press_keys({"\uE00C"})));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('[data-schedule-editor]');", 10s)));
  EXPECT_EQ(focused(*window).value("action", json()), "new-schedule");

  // The block comes right after the week, named by what it shows (title, blocklist, times), then its day.
  const json before_block = tab_until(*window, [](const json& now) { return now.value("block", json()) == "e_keys"; });
  EXPECT_TRUE(before_block.value("week", false)) << before_block.dump();
  EXPECT_EQ(focused(*window).value("label", json()), fmt::format("Essay, Deep work, 10:00 - 11:30, {}", day_name(day, false)));
  both_themes(*window, "keys-block-focused");

  // Enter opens the editor beside the block's day, on its title: a new title, Hard, then Save.
  ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='edit']", 10s)));
  expect_beside_column(*window, "[data-schedule-editor]", day);
  EXPECT_EQ(focused(*window).value("label", json()), "Session title");
  ASSERT_TRUE(ok(window->press_keys({"\uE010", "\uE003", "\uE003", "\uE003", "\uE003", "\uE003"})));
  ASSERT_NO_FATAL_FAILURE(type_keys(*window, "Thesis"));
  tab_until(*window, [](const json& now) { return now.value("text", "") == "Hard"; });
  ASSERT_TRUE(ok(window->press_keys({" "})));
  both_themes(*window, "keys-editor");
  tab_until(*window, [](const json& now) { return now.value("action", json()) == "save-schedule"; });
  ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
  json stored = stored_when(*window, [](const json& week) { return week["schedules"][0].value("title", "") == "Thesis"; });
  EXPECT_EQ(stored["schedules"][0].value("hard", false), true);
  EXPECT_EQ(stored["schedules"][0].value("id", ""), "e_keys");
  EXPECT_TRUE(ok(window->wait_until("return document.activeElement?.dataset.eventId === 'e_keys';", 10s)))
      << "the focus did not come back to the block: " << focused(*window).dump();

  // In French: the block's name, then Space, Delete, and the week keeps the focus.
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); return true;")));
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-event-id='e_keys']", 10s)));
  tab_until(*window, [](const json& now) { return now.value("block", json()) == "e_keys"; });
  EXPECT_EQ(focused(*window).value("label", json()),
            fmt::format("Thesis, Deep work, 10:00 - 11:30, {}, Verrou strict", day_name(day, true)));
  ASSERT_TRUE(ok(window->press_keys({" "})));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='edit']", 10s, "Modifier la concentration planifiée")));
  shot(*window, "keys-editor-fr");
  tab_until(*window, [](const json& now) { return now.value("text", "") == "Supprimer"; });
  ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
  stored_when(*window, [](const json& week) { return week["schedules"].empty(); });
  ASSERT_TRUE(ok(window->wait_for("[data-undo-toast]", 5s, "Thesis")));
  EXPECT_TRUE(focused(*window).value("week", false)) << focused(*window).dump();
  both_themes(*window, "keys-deleted-fr");
}

// A store whose page holding the blocklists is damaged (the rest of it readable): the screen says it could not
// read the blocklists, shows no week and offers nothing to change; once the page is whole again, Try again (from the
// keyboard) reads it, and nothing was saved over the stored lists meanwhile.
TEST_F(SchedulesWindow, AWeekTheDamagedStoreCannotGiveIsSaidSoAndReadAgainOnceRepaired) {
  auto window = launch_in_zone();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "sched-damaged@example.test"));
  // A blocklist long enough that its stored value runs over several pages, one of them marked.
  const std::string notes = text_over_marked_page();
  const json blocklist = {{"id", kBlocklistId}, {"name", "Deep work"}, {"count", "1 app blocked"}, {"bg", "#ddefdc"},
                          {"appIds", json::array({"tallowen-sched-dummy.exe"})}, {"sites", json::array()}, {"notes", notes}};
  invoke(*window, "db_save_blocklists", {{"value", json::array({blocklist})}});
  invoke(*window, "db_save_schedules",
         {{"schedules", json::array({{{"id", "e_kept"}, {"title", "Kept"}, {"bl", kBlocklistId}, {"hard", false}, {"day", 1}, {"start", 600}, {"end", 660}}})},
          {"active", true}});
  ASSERT_FALSE(HasFailure());

  for (const bool french : {false, true}) {
    if (french) {
      ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); return true;")));
    }
    ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
    ASSERT_TRUE(ok(window->execute("location.hash = '#/'; return true;")));
    ASSERT_TRUE(ok(window->wait_for("[data-screen='home']", 30s)));
    // The marked page's link to the next one points past the end of the file.
    const std::string link = relink_marked_page(database(), kBrokenLink);
    ASSERT_EQ(link.size(), 4u);
    ASSERT_TRUE(ok(window->execute("location.hash = '#/schedules'; return true;")));
    const std::string said = french ? "Impossible de lire tes listes de blocage sur cet ordinateur\u00a0: ta semaine ne peut être ni affichée ni modifiée."
                                    : "Your blocklists couldn’t be read from this computer, so your week can’t be shown or changed.";
    ASSERT_TRUE(ok(window->wait_for("[data-load-failed]", 30s, said)));
    EXPECT_FALSE(window->find("[data-week-grid]").value_or(std::nullopt));
    EXPECT_EQ(window->execute("return document.querySelector(\"[data-action='new-schedule']\").offsetParent === null;").value_or(json()), true)
        << "New is offered over a week that was not read";
    both_themes(*window, french ? "damaged-fr" : "damaged");

    ASSERT_EQ(relink_marked_page(database(), link), kBrokenLink);
    tab_until(*window, [](const json& now) { return now.value("action", json()) == "retry-load"; });
    ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
    ASSERT_TRUE(ok(window->wait_for("[data-screen='schedules'][data-loaded] [data-event-id='e_kept']", 30s)));
    // The week takes the keyboard in the frame after it is drawn.
    EXPECT_TRUE(ok(window->wait_for("[data-week-grid]:focus", 5s))) << focused(*window).dump();
  }
  EXPECT_EQ(events(*window).size(), 1u);
  EXPECT_EQ(invoke(*window, "db_load").value("blocklists", json::array()), json::array({blocklist}));
}

// The week reaches the account service, comes back after a restart, and again after signing out and in.
TEST_F(SchedulesWindow, TheWeekSurvivesARestartAndASignOutAndSignInThroughTheAccountService) {
  const std::string email = "sched-sync@example.test";
  std::string id;
  {
    auto window = launch_in_zone();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, email));
    ASSERT_NO_FATAL_FAILURE(seed_and_open(*window));
    const int day = today() == 3 ? 4 : 3;
    std::vector<std::pair<int, int>> path;
    for (int minute = 840; minute <= 900; minute += 15) path.push_back(point(*window, day, minute));
    ASSERT_TRUE(ok(window->drag(path)));
    ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='create']", 10s)));
    ASSERT_TRUE(ok(window->type_css("input[aria-label='Session title']", "Revision")));
    ASSERT_TRUE(ok(window->click_css("[data-action='save-schedule']")));
    const json stored = stored_when(*window, [](const json& week) { return week["schedules"].size() == 1; });
    id = stored["schedules"][0].value("id", "");
    ASSERT_FALSE(id.empty());
    // The account's copy holds the block once the push that follows a change has run.
    json synced;
    for (int attempt = 0; attempt < 300; ++attempt) {
      synced = service_->accounts().snapshot(email).value_or(json::object());
      if (synced.value("schedules", json::array()).dump().find(id) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(synced.value("schedules", json::array()).dump().find(id), std::string::npos) << synced.dump();
  }

  auto window = launch_in_zone();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(open_sign_in(*window, "Login"));
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, email, kPassword));
  ASSERT_TRUE(ok(window->wait_for("button[aria-controls='notification-panel']", 60s)));
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-event-id='{}']", id), 20s)));

  ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, email, kPassword));
  ASSERT_TRUE(ok(window->wait_for("button[aria-controls='notification-panel']", 60s)));
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-event-id='{}']", id), 20s)));
  EXPECT_EQ(events(*window).size(), 1u);
}

TEST_F(SchedulesWindow, ABlockRunningNowIsExtendedThroughItsDialogAndTheSessionEndsLater) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int start = (local.tm_hour * 60 + local.tm_min) / 15 * 15;
  const int end = start + 30;

  auto window = launch_in_zone();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "sched-run@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_and_open(*window));

  // "New" opens the editor on today; the block covers now, so the runner starts it within its 5 s tick.
  ASSERT_TRUE(ok(window->click_css("[data-action='new-schedule']")));
  ASSERT_TRUE(ok(window->wait_for("[data-schedule-editor='create']", 10s)));
  ASSERT_NO_FATAL_FAILURE(choose(*window, "Start time", start));
  ASSERT_NO_FATAL_FAILURE(choose(*window, "End time", end));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Session title']", "Live block")));
  ASSERT_TRUE(ok(window->click_css("[data-action='save-schedule']")));
  json stored = stored_when(*window, [](const json& week) { return week["schedules"].size() == 1; });
  const std::string id = stored["schedules"][0].value("id", "");

  json session;
  for (int attempt = 0; attempt < 300 && session.is_null(); ++attempt) {
    session = running_scheduled(*window);
    if (session.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(session.is_null()) << "the runner never started the block";
  EXPECT_EQ(session.value("origin_event_id", ""), id);

  // The home screen shows the started session's focus page.
  ASSERT_TRUE(ok(window->execute("location.hash = '#/'; return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page][data-phase='running']", 30s)));
  shot(*window, "scheduled-focus-page");
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  const int remain_before = running_scheduled(*window).value("remain_seconds", 0);

  // The block shows as running; a press opens its dialog instead of the editor.
  ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-event-id='{}'][data-running]", id), 30s)));
  ASSERT_NO_FATAL_FAILURE(reveal(*window, id));
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->wait_for("[data-running-popover]", 10s)));
  EXPECT_FALSE(window->find("[data-schedule-editor]").value_or(std::nullopt));
  both_themes(*window, "running-dialog");
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); return true;")));

  ASSERT_TRUE(ok(window->click_css("[data-action='extend-block']")));
  stored = stored_when(*window, [&](const json& week) { return week["schedules"][0].value("end", -1) == end + 15; });
  json extended;
  for (int attempt = 0; attempt < 50; ++attempt) {
    extended = running_scheduled(*window);
    if (!extended.is_null() && extended.value("remain_seconds", 0) > remain_before + 13 * 60) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(extended.is_null());
  EXPECT_GT(extended.value("remain_seconds", 0), remain_before + 13 * 60) << extended.dump();
  shot(*window, "running-extended");

  // The dialog in French.
  ASSERT_NO_FATAL_FAILURE(open_schedules(*window));
  ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-event-id='{}'][data-running]", id), 30s)));
  ASSERT_NO_FATAL_FAILURE(reveal(*window, id));
  ASSERT_TRUE(ok(window->click_css(fmt::format("[data-event-id='{}']", id))));
  ASSERT_TRUE(ok(window->wait_for("[data-running-popover]", 10s, "Fermer")));
  both_themes(*window, "running-dialog-fr");
}

}  // namespace
}  // namespace tallowen::test

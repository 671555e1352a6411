// Desktop notifications under the user's switches, the study-room alert, and the weekly report under a test
// clock (local time = UTC here).
#include "runtime/notify.hpp"
#include "store/focus_events.hpp"

#include <gtest/gtest.h>

#include "app_env.hpp"
#include "support/log_capture.hpp"

namespace tallowen::app::test {
namespace {

using tallowen::platform::LogLevel;

class NotifyTest : public AppTest {
 protected:
  NotifyTest() { open_store(); }

  void add_focus_event(uint64_t started_at_ms, uint32_t actual_seconds, bool completed) {
    records::FocusEventInput event;
    event.name = "Deep";
    event.started_at_ms = started_at_ms;
    event.ended_at_ms = started_at_ms + uint64_t{actual_seconds} * 1000;
    event.planned_seconds = actual_seconds;
    event.completed = completed;
    event.actual_seconds = actual_seconds;
    ASSERT_TRUE(store::record_focus_unscoped(*app.state<store::Db>(), event));
  }
  std::optional<std::string> week_marker() {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    return store::kv_get_string(lock.connection(), runtime::kWeeklyReportWeekKey);
  }
};

TEST_F(NotifyTest, EachKindFollowsItsSwitch) {
  struct Case {
    const char* kind;
    std::optional<nlohmann::json> setting;  // none: the member is absent
    bool shown;
  };
  const Case cases[] = {
      {"nHalf", std::nullopt, false},
      {"nHalf", true, true},
      {"nHalf", false, false},
      {"nHalf", "true", false},
      {"nHalf", 1, false},
      {"nStart", std::nullopt, true},
      {"nStart", true, true},
      {"nStart", false, false},
      {"nStart", "false", true},
      {"nStart", 0, true},
      {"nLast5", false, false},
      {"nDone", nullptr, true},
      {"nStudyRoom", false, false},
      {"nWeekly", 1.5, true},
      {"nSomethingNew", std::nullopt, true},
  };
  for (const Case& c : cases) {
    nlohmann::json settings = {{"launch", true}};
    if (c.setting) settings[c.kind] = *c.setting;
    set_kv("settings", settings);
    runtime::RecordingShell quiet;
    runtime::App fresh(quiet, {});
    fresh.manage("tallowen::store::Db", *app.state<store::Db>());
    runtime::notify(fresh, c.kind, "Title", "Body");
    EXPECT_EQ(quiet.notifications().size(), c.shown ? 1u : 0u) << c.kind << " " << settings.dump();
  }
}

TEST_F(NotifyTest, SettingsThatAreNotAnObjectMeanTheDefaults) {
  set_kv("settings", nlohmann::json::array({1, 2}));
  runtime::notify(app, "nHalf", "Halfway there", "You're at the midpoint — keep going.");
  runtime::notify(app, "nLast5", "5 minutes left", "Almost there — the shackle opens soon.");
  EXPECT_EQ(shell.notifications(),
            (std::vector<runtime::ShownNotification>{{"5 minutes left", "Almost there — the shackle opens soon."}}));
}

TEST_F(NotifyTest, FailuresAreLoggedOrHandedBack) {
  tallowen::test::LogCapture log;
  shell.fail("show_notification", "no notification daemon");
  runtime::notify(app, "nStart", "Focus started", "“Deep” is locked in.");
  runtime::notify(app, "nHalf", "Halfway there", "off by default: not shown, not logged");
  runtime::notify_update(app, "Tallowen updated", "You're now on version 0.3.53.");
  EXPECT_EQ(error_of(runtime::show_notification(app, "Invite", "Join")), "no notification daemon");
  EXPECT_EQ(log.messages(LogLevel::warn, "tallowen::runtime"),
            (std::vector<std::string>{"notification 'nStart' failed: no notification daemon",
                                      "update notification failed: no notification daemon"}));
}

TEST_F(NotifyTest, OutsideTextIsShownWithControlCharactersEscaped) {
  ASSERT_TRUE(runtime::show_notification(app, "Invite\nfrom", "line one\rline two"));
  EXPECT_EQ(shell.notifications(), (std::vector<runtime::ShownNotification>{{"Invite\\nfrom", "line one\\rline two"}}));
}

TEST_F(NotifyTest, StudyRoomAlert) {
  runtime::notify_room_block(app, "  Ana\xE2\x80\xAE  ", true);
  runtime::notify_room_block(app, "\t \x01", false);
  runtime::notify_room_block(app, std::string(45, 'z'), false);
  EXPECT_EQ(shell.notifications(), (std::vector<runtime::ShownNotification>{
                                       {"Study room", "Ana was blocked from opening a website."},
                                       {"Study room", "Someone in your room was blocked from opening an app."},
                                       {"Study room", std::string(40, 'z') + " was blocked from opening an app."}}));
  set_kv("settings", {{"nStudyRoom", false}});
  runtime::notify_room_block(app, "Ana", true);
  EXPECT_EQ(shell.notifications().size(), 3u);
}

TEST_F(NotifyTest, NoticesFollowTheStoredInterfaceLanguage) {
  set_kv("interface_language", "fr");
  runtime::notify_room_block(app, "Ana", true);
  runtime::notify_room_block(app, "", false);
  EXPECT_EQ(shell.notifications(),
            (std::vector<runtime::ShownNotification>{{"Salle d’étude", "Tallowen a empêché Ana d’ouvrir un site web."},
                                                     {"Salle d’étude", "Tallowen a empêché quelqu’un de ta salle d’ouvrir une app."}}));
  // An unknown language, or none, is English; the stored choice is read at each notice.
  set_kv("interface_language", "de");
  runtime::notify_room_block(app, "Ana", false);
  EXPECT_EQ(shell.notifications().back().body, "Ana was blocked from opening an app.");
  ASSERT_TRUE(runtime::store_interface_language(app, "fr"));
  EXPECT_EQ(runtime::interface_language(app), platform::Language::fr);
  EXPECT_FALSE(runtime::store_interface_language(app, "de"));
  EXPECT_EQ(runtime::interface_language(app), platform::Language::fr);
}

// ---- weekly report ----

constexpr int64_t kMonday0800 = 1768809600000;  // 2026-01-19 08:00:00, ISO week 2026-W04
constexpr int64_t kHour = 3'600'000;

TEST_F(NotifyTest, WeeklyReportOnMondayFromEightOnceAWeek) {
  sign_in("u1");
  add_focus_event(kMonday0800 - 48 * kHour, 3600, true);  // Saturday
  add_focus_event(kMonday0800 - 24 * kHour, 1800, true);  // Sunday
  add_focus_event(kMonday0800 - 30 * kHour, 0, false);

  clock->set_wall_ms(kMonday0800 - 9 * kHour);  // Sunday 23:00
  runtime::send_weekly_report(app);
  clock->set_wall_ms(kMonday0800 - 1000);  // Monday 07:59:59
  runtime::send_weekly_report(app);
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(week_marker());

  clock->set_wall_ms(kMonday0800);
  runtime::send_weekly_report(app);
  EXPECT_EQ(shell.notifications(),
            (std::vector<runtime::ShownNotification>{
                {"Your week in focus", "Last week: 1h 30m focused \u00b7 3 sessions \u00b7 2-day streak."}}));
  EXPECT_EQ(week_marker(), "2026-W04");

  clock->set_wall_ms(kMonday0800 + 10 * kHour);
  runtime::send_weekly_report(app);
  EXPECT_EQ(shell.notifications().size(), 1u);

  // The next Monday is another week.
  clock->set_wall_ms(kMonday0800 + 7 * 24 * kHour);
  add_focus_event(kMonday0800 + 6 * 24 * kHour, 59, true);
  runtime::send_weekly_report(app);
  ASSERT_EQ(shell.notifications().size(), 2u);
  EXPECT_EQ(shell.notifications()[1].body, "Last week: 0h 0m focused \u00b7 1 session \u00b7 1-day streak.");
  EXPECT_EQ(week_marker(), "2026-W05");
}

TEST_F(NotifyTest, WeeklyReportKeysTheWeekByItsIsoYear) {
  sign_in("u1");
  clock->set_wall_ms(1735545600000);  // Monday 2024-12-30 08:00, ISO week 1 of 2025
  add_focus_event(1735545600000 - 24 * kHour, 600, true);
  runtime::send_weekly_report(app);
  EXPECT_EQ(week_marker(), "2025-W01");
  EXPECT_EQ(shell.notifications().size(), 1u);
}

TEST_F(NotifyTest, AnEmptyWeekWritesTheMarkerAndShowsNothing) {
  sign_in("u1");
  clock->set_wall_ms(kMonday0800 + kHour);
  runtime::send_weekly_report(app);
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(week_marker(), "2026-W04");
  // A session finished later that Monday brings no report.
  add_focus_event(kMonday0800 + kHour, 1200, true);
  clock->set_wall_ms(kMonday0800 + 2 * kHour);
  runtime::send_weekly_report(app);
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(NotifyTest, NoReportSignedOutOrSwitchedOff) {
  add_focus_event(kMonday0800 - 24 * kHour, 1200, true);
  runtime::send_weekly_report(app);  // no account row
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_FALSE(week_marker());

  sign_in("u1");
  set_kv("settings", {{"nWeekly", false}});
  runtime::send_weekly_report(app);
  EXPECT_FALSE(week_marker());

  set_kv("settings", {{"nWeekly", "off"}});  // not a boolean: on
  runtime::send_weekly_report(app);
  EXPECT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(week_marker(), "2026-W04");
}

TEST_F(NotifyTest, AFailedToastIsNotRetriedThatWeek) {
  tallowen::test::LogCapture log;
  sign_in("u1");
  add_focus_event(kMonday0800 - 24 * kHour, 1200, true);
  shell.fail("show_notification", "no daemon");
  runtime::send_weekly_report(app);
  runtime::send_weekly_report(app);
  EXPECT_EQ(log.messages(LogLevel::warn, "tallowen::runtime"),
            std::vector<std::string>{"weekly report notification failed: no daemon"});
}

}  // namespace
}  // namespace tallowen::app::test

// Desktop notifications: the one place the backend shows them. `notify` honours the kind's switch in the
// user's Settings ("nStart", "nHalf", "nLast5", "nDone", "nStudyRoom", "nWeekly"; a JSON boolean decides,
// anything else means the default: off for "nHalf", on for every other kind). The weekly report goes out at
// most once per ISO week, on Mondays from 08:00 local time. Log target: tallowen::runtime.
//
// No call holds the database lock while a notification is shown. Text is shown with its control characters
// escaped. Every call but show_notification hands the notification to the shell's main thread and returns
// without waiting for it to be shown (a failure is logged there); show_notification waits for the outcome.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "runtime/notice_texts.hpp"
#include "platform/result.hpp"

namespace tallowen::runtime {

inline constexpr std::string_view kWeeklyReportWeekKey = "weekly_report_week";

// The switch of a kind in a Settings value (which may be any JSON value).
bool notification_enabled(const nlohmann::json& settings, std::string_view kind);

// Shows the notification unless the user switched its kind off; a failure to show is logged.
void notify(runtime::App& app, std::string_view kind, std::string_view title, std::string_view body);
// Shows the notification without a switch; a failure comes back to the caller.
tallowen::Status show_notification(runtime::App& app, std::string_view title, std::string_view body);
// Shows the updater's notification without a switch; a failure is logged.
void notify_update(runtime::App& app, std::string_view title, std::string_view body);
// Shows a warning the user must see whatever the switches say; a failure is logged.
void notify_warning(runtime::App& app, std::string_view title, std::string_view body);
// The study-room alert: "{name} was blocked from opening a website|an app." under the "nStudyRoom" switch.
void notify_room_block(runtime::App& app, std::string_view member_name, bool is_site);

// The display name without control characters and directional formatting marks, cut to its first 40
// characters and trimmed of Unicode white space. Bytes that are not UTF-8 count as U+FFFD.
std::string clip_display_name(std::string_view text);

// "{ISO week-numbering year}-W{week:02}" of a calendar date, such as "2026-W03".
std::string iso_week_key(int year, int month, int day);

// The weekly focus report; cheap to call as often as wanted (the schedule runner calls it every pass).
void send_weekly_report(runtime::App& app);

}  // namespace tallowen::runtime

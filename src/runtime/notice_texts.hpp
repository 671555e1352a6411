// The texts the backend shows the user itself: desktop notifications, notification-inbox entries, the tray menu
// and the program picker, in the interface language the user chose.
// The web front end stores that choice under "interface_language" ("en" or "fr"); anything else is English.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop_language.hpp"
#include "records/account.hpp"
#include "runtime/app.hpp"

namespace tallowen::runtime {

inline constexpr std::string_view kInterfaceLanguageKey = "interface_language";

// "fr" is French; any other text is English.
platform::Language parse_language(std::string_view code);
// The stored interface language; English when none is stored or the store is not open yet.
platform::Language interface_language(App& app);
// Stores the front end's choice; anything but "en" or "fr" is refused with "unknown interface language".
Status store_interface_language(App& app, std::string_view code);
// The command `set_interface_language` {`language`}: stores it; answers null.
Result<std::string> set_interface_language(App& app, const nlohmann::json& args);

struct NoticeText {
  std::string title;
  std::string body;
};

NoticeText session_started_notice(platform::Language language, std::string_view session_name);
NoticeText session_complete_notice(platform::Language language, std::string_view session_name);
NoticeText halfway_notice(platform::Language language);
NoticeText last_five_minutes_notice(platform::Language language);
NoticeText room_started_notice(platform::Language language, std::string_view session_name);
// An empty member name reads as someone in the room.
NoticeText room_block_notice(platform::Language language, std::string_view member_name, bool is_site);
NoticeText weekly_report_notice(platform::Language language, uint64_t focused_seconds, uint64_t sessions, uint64_t streak_days);
NoticeText update_installing_notice(platform::Language language, std::string_view version);
NoticeText updated_notice(platform::Language language, std::string_view version);

// A focus invitation from another device of the account (an empty device name reads as another device): the
// toast's title and body, with the remaining time in whole minutes.
NoticeText focus_invite_notice(platform::Language language, std::string_view from_device, int64_t minutes);
// The inbox entry's body of the same invitation.
std::string focus_invite_inbox_body(platform::Language language);
NoticeText invite_unconfirmed_notice(platform::Language language);
NoticeText invite_delivery_notice(platform::Language language, const records::InviteDelivery& delivery);
// The blocker service refused the sessions' orders (`reason`: the service's own text; `sites`: how many distinct
// sites the orders asked for). A refusal of the orders whole says that nothing of them is blocked, and one over
// the service's count of sites says why and how to stay within it; sites alone refused say the programs are.
NoticeText orders_refused_notice(platform::Language language, std::string_view reason, std::size_t sites);
// A browser in front that was open before the block began: restarted, its blocked sites show the block page.
NoticeText browser_restart_notice(platform::Language language);
// A browser in front whose address bar Tallowen cannot read: its blocked sites stay blocked but fail to load.
NoticeText browser_unwatched_notice(platform::Language language);

struct TrayTexts {
  std::string show;
  std::string quit;
};
TrayTexts tray_texts(platform::Language language);

struct PickerTexts {
  std::string title;
  std::string filter;
};
PickerTexts program_picker_texts(platform::Language language);

}  // namespace tallowen::runtime

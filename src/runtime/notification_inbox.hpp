// The notification inbox of the signed-in account, kept in the local store under `notification_inbox`: at
// most 100 notices (newest first) and the ids of the 200 most recent removals, so that a removed notice is
// never added again. Every operation holds the database lock from the owner check to the save and emits
// "notification-inbox-changed" only after releasing it. Log target: tallowen::runtime.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "store/database.hpp"
#include "platform/result.hpp"
#include "records/inbox.hpp"

namespace tallowen::runtime {

using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kInboxKey = "notification_inbox";
inline constexpr std::string_view kChangedEvent = "notification-inbox-changed";
inline constexpr std::size_t kMaxItems = 100;
inline constexpr std::size_t kMaxDismissed = 200;

// A notice created now (UTC wall-clock milliseconds), unread, without an invitation.
records::Notice new_notice(std::string_view id, std::string_view title, std::string_view body,
                           std::string_view severity);

// Passes when the account row exists and its user id is exactly `owner`; otherwise "account_changed".
Status inbox_check_owner(store::Connection& connection, std::string_view owner);
// The stored inbox of `owner`; an empty one when the value is missing, unreadable or another owner's.
records::Inbox inbox_load(store::Connection& connection, std::string_view owner);
Status inbox_save(store::Connection& connection, const records::Inbox& inbox);

// Puts the notice first in the owner's inbox unless its id is already there or was removed by the user.
// Failures are logged, except the silent "account_changed".
void inbox_add(runtime::App& app, std::string_view owner, records::Notice notice);

// Commands (arguments: `owner`, and for remove the optional `id`).
Result<std::string> notification_inbox_list(runtime::App& app, const nlohmann::json& args);
Result<std::string> notification_inbox_read(runtime::App& app, const nlohmann::json& args);
Result<std::string> notification_inbox_remove(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::runtime

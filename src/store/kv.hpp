// The key-value table of the local store (settings, device id, data owner, schedules' switch, the web
// interface's lists), the account row and the wipe of the user's data. Callers hold the Db lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.hpp"

namespace tallowen::store {

// ---- key-value table -------------------------------------------------------------------------------------

// The stored value; an empty array for a missing row, a query error, a non-text value or invalid JSON.
nlohmann::json kv_get_json(Connection& connection, std::string_view key);
// The stored value when it is a JSON string; none otherwise (errors included).
std::optional<std::string> kv_get_string(Connection& connection, std::string_view key);
// Stores the value as compact JSON text (object keys in byte order) with the current time. A value the reader
// would refuse is not stored: "store {key}: {the reader's text}" (see check_storable_json).
Status kv_set_json(Connection& connection, std::string_view key, const nlohmann::json& value);
// Fails with the JSON reader's text for a value that would not read back as stored: arrays and objects nested
// past the reader's depth, a NUL or bytes that are not UTF-8 in a string or key. Stored, such a value would read
// back as nothing stored, and the web interface would then save its default over it.
Status check_storable_json(const nlohmann::json& value);

// The `settings` value whatever its JSON type; an empty object when missing, unreadable or on error.
nlohmann::json load_settings(Connection& connection);
// The settings member of that name when it is a string, else the fallback.
std::string settings_string(Connection& connection, std::string_view key, std::string_view fallback);

std::optional<std::string> load_device_id(Connection& connection);
Status store_device_id(Connection& connection, std::string_view device_id);
std::optional<std::string> load_data_owner(Connection& connection);
Status store_data_owner(Connection& connection, std::string_view user_id);
// True unless `schedule_active` holds the boolean false.
bool load_schedule_active(Connection& connection);
Status store_schedule_active(Connection& connection, bool active);
// Removes today's schedule override; no stored override is not an error.
Status clear_schedule_override(Connection& connection);
// The keys of the schedule blocks the runner dealt with for this account on this local date ("%Y-%m-%d"), kept
// under `schedule_started` as {account id: {"day", "blocks"}}; none for another date, nothing stored, an
// unreadable value or a query error.
std::vector<std::string> load_started_blocks(Connection& connection, std::string_view user_id, std::string_view day);
// Adds the block key to the account's blocks of that date; other accounts' entries of other dates are dropped.
Status remember_started_block(Connection& connection, std::string_view user_id, std::string_view day,
                              std::string_view block_key);

// ---- account row -----------------------------------------------------------------------------------------

struct AccountRow {
  std::string user_id;
  std::string email;
  bool operator==(const AccountRow&) const = default;
};

// The signed-in account; none when there is no row and on any error.
std::optional<AccountRow> load_account_row(Connection& connection);
Status save_account_row(Connection& connection, std::string_view user_id, std::string_view email);
Status delete_account_row(Connection& connection);

// ---- wipe of the user's data -----------------------------------------------------------------------------

// Raised (never lowered) whenever the local account data is replaced or wiped; long-running work compares it
// before and after and drops its result when it moved.
inline std::atomic<uint64_t> LOCAL_DATA_EPOCH{0};

// Raises LOCAL_DATA_EPOCH, then deletes the study-room states, the account's lists and schedules, the weekly
// report marker, the account profile, the inbox, the last synced copy of the account's data and every focus
// event. Settings, device id, data owner, focus sound, invite targets, update marker and the account row stay.
// Opens no transaction: callers run it in theirs.
Status wipe_user_data(Connection& connection);


// Store commands, called by the command router with the call's argument object; each returns its result as
// compact JSON text ("null" for none) or the error text for the web interface.
Result<std::string> db_get_settings(const Db& db, const nlohmann::json& args);
Result<std::string> db_set_settings(const Db& db, const nlohmann::json& args);          // `value`
Result<std::string> db_get_focus_sound(const Db& db, const nlohmann::json& args);
Result<std::string> db_set_focus_sound(const Db& db, const nlohmann::json& args);       // `value`
Result<std::string> db_load(const Db& db, const nlohmann::json& args);
Result<std::string> db_load_schedules(const Db& db, const nlohmann::json& args);
// The stored blocklists without their apps and sites: id, name, colours, count text, appCount, siteCount.
Result<std::string> db_blocklist_summaries(const Db& db, const nlohmann::json& args);
Result<std::string> db_get_data_owner(const Db& db, const nlohmann::json& args);      // the user id, or null

}  // namespace tallowen::store

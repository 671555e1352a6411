// The account's data in the local store: the scope guards under which the web interface's saves of
// account-owned keys (blocklists, session presets, schedules, the day's override) are written, and the store
// commands that use them. A guard writes only for the signed-in account of the caller's scope that also owns
// the local data: "account_changed" when the scope is stale, "account_not_reconciled" when the local data
// belongs to someone else (or no one yet); nothing is written in either case.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"

namespace app_lib::account_data {

using tallowen::Result;
using tallowen::Status;

// Each guard holds AUTH_LOCK throughout and the database lock from the owner check to the end of its write.
Status save_blocklists_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& value);
Status save_sessions_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& value);
// Writes `schedules`, then `schedule_active` only when the first write succeeded (no transaction around both).
Status save_schedules_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& schedules,
                                bool active);
Status save_schedule_override_for_scope(const db::Db& db, const records::AuthScope& scope,
                                        const nlohmann::json& value);
Status clear_schedule_override_for_scope(const db::Db& db, const records::AuthScope& scope);

// Store commands, called by the command router with the call's argument object; "null" on success, else the
// guard's or the argument reader's text.
Result<std::string> db_save_blocklists(const db::Db& db, const nlohmann::json& args);         // value, expected
Result<std::string> db_save_sessions(const db::Db& db, const nlohmann::json& args);           // value, expected
Result<std::string> db_save_schedules(const db::Db& db, const nlohmann::json& args);  // schedules, active, expected
Result<std::string> db_save_schedule_override(const db::Db& db, const nlohmann::json& args);  // value, expected
Result<std::string> db_clear_schedule_override(const db::Db& db, const nlohmann::json& args);  // expected

}  // namespace app_lib::account_data

// The account's data in the local store and its copy on the account service (one snapshot of blocklists,
// session presets and schedules with a revision): the reconciliation that decides, for the signed-in account,
// whether the local data stays, is replaced from the snapshot or is wiped, and makes the account its owner
// (`data_owner`); the pull and push of the snapshot; and the scope guards under which the web interface's saves
// of account-owned keys are written. A guard or a push acts only for the signed-in account of the caller's
// scope that also owns the local data: "account_changed" when the scope is stale, "account_not_reconciled"
// when the local data belongs to someone else (or no one yet); nothing is written in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "cloud/request.hpp"
#include "cloud/session_hooks.hpp"
#include "store/kv.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"

namespace tallowen::cloud {

using tallowen::Result;
using tallowen::Status;

// ---- reconciliation ----------------------------------------------------------------------------------------

// Brings the local data in line with the user's account, in one transaction, and records the user as its
// owner. True when the local data was wiped (it belonged to another account) or replaced (no owner yet and the
// snapshot holds data, revision above 0). Fails "account_snapshot_unavailable" when the data is not the user's
// and no snapshot is given, "session_active" when a running session would lose its data, or with the
// database's text (everything rolled back). The caller holds the database lock.
Result<bool> reconcile_account_data(store::Connection& connection, std::string_view user_id,
                                    const std::optional<records::SnapshotDto>& snapshot, bool session_running);

// Under AUTH_LOCK and the database lock: the scope check, then reconcile_account_data with the running state of
// the held session list, which is emptied (and persisted empty) when the local data changed.
Result<bool> apply_snapshot_for_scope(const store::Db& db, const records::AuthScope& scope,
                                      const std::optional<records::SnapshotDto>& snapshot,
                                      cloud::HeldSessions& sessions);

// A pulled reply as a snapshot: an object with an integer "revision" from 0 to 2^63 - 1 and the arrays
// "blocklists", "sessions" and "schedules"; "invalid_snapshot" otherwise.
Result<records::SnapshotDto> parse_snapshot(const nlohmann::json& reply);

// ---- sync ----------------------------------------------------------------------------------------------------

// Under AUTH_LOCK: "account_changed" unless the context is still current; then the reply as a snapshot, or the
// failure judged by handle_auth_error.
Result<records::SnapshotDto> finish_sync_pull(const store::Db& db, runtime::EventSink& events,
                                              const cloud::AuthContext& context,
                                              const cloud::ApiResult<nlohmann::json>& outcome);
// Under AUTH_LOCK: the scope check and the data-owner check.
Status check_push_scope(const store::Db& db, const records::AuthScope& scope);
// Under AUTH_LOCK: "account_changed" unless the context is still current (also after a successful push); then
// the account's new revision (none when the reply names none), "revision_conflict" when the account changed
// since the revision the push was based on, or the failure judged by handle_auth_error. An accepted push with a
// revision becomes the last synced copy, for an owner that is still the context's user.
Result<std::optional<int64_t>> finish_sync_push(const store::Db& db, runtime::EventSink& events,
                                                const cloud::AuthContext& context,
                                                const records::SnapshotDto& pushed,
                                                const cloud::ApiResult<nlohmann::json>& outcome);

// Commands; each answers with JSON text.
// `apply_account_snapshot` (expected, snapshot or null): holds the session list, then apply_snapshot_for_scope;
// "true" or "false".
Result<std::string> apply_account_snapshot(const store::Db& db, cloud::SessionHooks& sessions,
                                           const nlohmann::json& args);
// `sync_pull` (expected): the account's snapshot; nothing is stored locally.
Result<std::string> sync_pull(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `sync_push` (blocklists, sessions, schedules, expected, revision optional): sends the three values as the
// account's copy, based on `revision` when given (the service then refuses it once the account moved on:
// "revision_conflict"); {"revision": the account's new revision}, or "null" when the service named none.
Result<std::string> sync_push(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);

// ---- the last synced copy ------------------------------------------------------------------------------------
// `sync_base` holds the account's data as this device last had it from the service (pulled and adopted, or
// pushed), with its revision: the common ancestor against which this device's and other devices' changes are
// merged. Reconciliation sets it whenever the local data takes a new owner; a wipe removes it.

// The stored copy; none when nothing was synced yet or the stored value does not read as a snapshot.
std::optional<records::SnapshotDto> load_sync_base(store::Connection& connection);
Status store_sync_base(store::Connection& connection, const records::SnapshotDto& base);

// `sync_base` (expected): the stored copy as a snapshot, or "null"; under the guard of the saves.
Result<std::string> sync_base(const store::Db& db, const nlohmann::json& args);
// `sync_adopt` (expected, seen, merged, snapshot): under the guard of the saves and in one transaction, writes
// the merged blocklists, presets and schedules (objects of three arrays) and records the pulled snapshot as the
// last synced copy, provided the stored lists are still those the merge read (`seen`): "local_changed" otherwise,
// and nothing is written. "null".
Result<std::string> sync_adopt(const store::Db& db, const nlohmann::json& args);

// ---- guarded saves -------------------------------------------------------------------------------------------

// Each guard holds AUTH_LOCK throughout and the database lock from the owner check to the end of its write.
Status save_blocklists_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& value);
Status save_sessions_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& value);
// Writes `schedules`, then `schedule_active` only when the first write succeeded (no transaction around both).
Status save_schedules_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& schedules,
                                bool active);
Status save_schedule_override_for_scope(const store::Db& db, const records::AuthScope& scope,
                                        const nlohmann::json& value);
Status clear_schedule_override_for_scope(const store::Db& db, const records::AuthScope& scope);

// Store commands, called by the command router with the call's argument object; "null" on success, else the
// guard's or the argument reader's text.
Result<std::string> db_save_blocklists(const store::Db& db, const nlohmann::json& args);         // value, expected
Result<std::string> db_save_sessions(const store::Db& db, const nlohmann::json& args);           // value, expected
Result<std::string> db_save_schedules(const store::Db& db, const nlohmann::json& args);  // schedules, active, expected
Result<std::string> db_save_schedule_override(const store::Db& db, const nlohmann::json& args);  // value, expected
Result<std::string> db_clear_schedule_override(const store::Db& db, const nlohmann::json& args);  // expected

}  // namespace tallowen::cloud

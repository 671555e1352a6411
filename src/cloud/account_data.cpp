#include "cloud/account_data.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "cloud/request.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace tallowen::cloud {

namespace {

// The guard: the scope check under AUTH_LOCK, then the owner check and the write under one database hold.
template <class Write>
Status guarded_write(const store::Db& db, const records::AuthScope& scope, Write write) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, scope.userId, scope.generation); !status) return status;
  store::DbLock lock = store::lock_db(db);
  if (auto status = cloud::check_data_owner_locked(lock.connection(), scope.userId); !status) return status;
  return write(lock.connection());
}

Result<nlohmann::json> any_value(const nlohmann::json& value) { return value; }

// The revision of a pulled snapshot: an integer as written (never a float), 0 to 2^63 - 1.
std::optional<int64_t> snapshot_revision(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto revision = value.get<uint64_t>();
    if (revision <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(revision);
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return value.get<int64_t>();
  }
  return std::nullopt;
}

constexpr std::string_view kSyncBaseKey = "sync_base";

// The three lists of a snapshot, in a stored or sent value.
constexpr std::array<std::pair<const char*, nlohmann::json records::SnapshotDto::*>, 3> kLists{
    std::pair{"blocklists", &records::SnapshotDto::blocklists}, std::pair{"sessions", &records::SnapshotDto::sessions},
    std::pair{"schedules", &records::SnapshotDto::schedules}};

// An object holding the three lists as arrays (other members ignored); revision 0.
Result<records::SnapshotDto> lists_from(const nlohmann::json& value) {
  if (!value.is_object()) return tallowen::fail("expected an object with the arrays blocklists, sessions, schedules");
  records::SnapshotDto lists;
  for (const auto& [key, member] : kLists) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_array()) return tallowen::fail(fmt::format("`{}` must be an array", key));
    lists.*member = *found;
  }
  return lists;
}

nlohmann::json snapshot_value(const records::SnapshotDto& snapshot) {
  return {{"blocklists", snapshot.blocklists},
          {"sessions", snapshot.sessions},
          {"schedules", snapshot.schedules},
          {"revision", snapshot.revision}};
}

// The steps of a reconciliation inside its transaction; `base` becomes the last synced copy when given.
Status write_reconciliation(store::Connection& c, std::string_view user_id, const records::SnapshotDto* written,
                            const records::SnapshotDto* base, bool wipe, bool schedule_active) {
  auto transaction = store::Transaction::begin(c);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  if (wipe) {
    if (auto status = store::wipe_user_data(c); !status) return status;
  }
  if (written != nullptr) {
    if (auto status = store::kv_set_json(c, "blocklists", written->blocklists); !status) return status;
    if (auto status = store::kv_set_json(c, "sessions", written->sessions); !status) return status;
    if (auto status = store::kv_set_json(c, "schedules", written->schedules); !status) return status;
    if (auto status = store::store_schedule_active(c, schedule_active); !status) return status;
  }
  if (base != nullptr) {
    if (auto status = store_sync_base(c, *base); !status) return status;
  }
  if (auto status = store::store_data_owner(c, user_id); !status) return status;
  return transaction->commit();
}

// The context of a sync command, which must be the scope the web interface claims.
Result<cloud::AuthContext> context_for(const store::Db& db, const records::AuthScope& expected) {
  auto context = cloud::auth_context(db);
  if (!context) return context;
  if (context->user_id != expected.userId || context->generation != expected.generation) {
    return tallowen::fail("account_changed");
  }
  return context;
}

Result<std::string> command_result(Status status) {
  if (!status) return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

// A command that saves its `value` argument through a guard.
template <class Guard>
Result<std::string> save_value_command(const store::Db& db, const nlohmann::json& args, std::string_view command,
                                       Guard guard) {
  auto value = records::read_required_arg(args, command, "value", any_value);
  if (!value) return tallowen::fail(std::move(value.error()));
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(guard(db, *scope, *value));
}

}  // namespace

// ---- reconciliation ----------------------------------------------------------------------------------------

Result<bool> reconcile_account_data(store::Connection& connection, std::string_view user_id,
                                    const std::optional<records::SnapshotDto>& snapshot, bool session_running) {
  const std::optional<std::string> owner = store::load_data_owner(connection);
  const bool same_owner = owner && *owner == user_id;
  if (!snapshot && !same_owner) return tallowen::fail("account_snapshot_unavailable");
  const bool wipe = owner && *owner != user_id;
  const bool write = snapshot && !same_owner && snapshot->revision > 0;
  if (session_running && (wipe || write)) return tallowen::fail("session_active");
  const bool schedule_active = wipe || store::load_schedule_active(connection);
  const records::SnapshotDto* written = write ? &*snapshot : nullptr;
  // A new owner starts from the account's copy as pulled; the same owner's copy moves only with a sync.
  const records::SnapshotDto* base = same_owner ? nullptr : &*snapshot;
  if (auto status = write_reconciliation(connection, user_id, written, base, wipe, schedule_active); !status) {
    return tallowen::fail(std::move(status.error()));
  }
  return wipe || write;
}

Result<bool> apply_snapshot_for_scope(const store::Db& db, const records::AuthScope& scope,
                                      const std::optional<records::SnapshotDto>& snapshot,
                                      cloud::HeldSessions& sessions) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, scope.userId, scope.generation); !status) {
    return tallowen::fail(std::move(status.error()));
  }
  store::DbLock lock = store::lock_db(db);
  auto changed = reconcile_account_data(lock.connection(), scope.userId, snapshot, cloud::any_session_active(sessions));
  if (changed && *changed) sessions.clear_and_persist();
  return changed;
}

Result<records::SnapshotDto> parse_snapshot(const nlohmann::json& reply) {
  const auto invalid = [] { return tallowen::fail("invalid_snapshot"); };
  if (!reply.is_object()) return invalid();
  const auto revision = reply.find("revision");
  if (revision == reply.end()) return invalid();
  const std::optional<int64_t> number = snapshot_revision(*revision);
  if (!number) return invalid();
  records::SnapshotDto snapshot;
  snapshot.revision = *number;
  for (auto [key, target] : {std::pair{"blocklists", &snapshot.blocklists}, std::pair{"sessions", &snapshot.sessions},
                             std::pair{"schedules", &snapshot.schedules}}) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_array()) return invalid();
    *target = *found;
  }
  return snapshot;
}

// ---- sync ----------------------------------------------------------------------------------------------------

Result<records::SnapshotDto> finish_sync_pull(const store::Db& db, runtime::EventSink& events,
                                              const cloud::AuthContext& context,
                                              const cloud::ApiResult<nlohmann::json>& outcome) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, context.user_id, context.generation); !status) {
    return tallowen::fail(std::move(status.error()));
  }
  if (!outcome) return tallowen::fail(cloud::handle_auth_error(db, events, outcome.error()));
  return parse_snapshot(*outcome);
}

Status check_push_scope(const store::Db& db, const records::AuthScope& scope) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, scope.userId, scope.generation); !status) return status;
  store::DbLock lock = store::lock_db(db);
  return cloud::check_data_owner_locked(lock.connection(), scope.userId);
}

Result<std::optional<int64_t>> finish_sync_push(const store::Db& db, runtime::EventSink& events,
                                                const cloud::AuthContext& context,
                                                const records::SnapshotDto& pushed,
                                                const cloud::ApiResult<nlohmann::json>& outcome) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, context.user_id, context.generation); !status) {
    return tallowen::fail(std::move(status.error()));
  }
  if (!outcome) {
    if (outcome.error().status == 409 && outcome.error().code == "REVISION_CONFLICT") {
      return tallowen::fail("revision_conflict");
    }
    return tallowen::fail(cloud::handle_auth_error(db, events, outcome.error()));
  }
  const auto found = outcome->is_object() ? outcome->find("revision") : outcome->end();
  const std::optional<int64_t> revision = found != outcome->end() ? snapshot_revision(*found) : std::nullopt;
  if (!revision) return revision;
  records::SnapshotDto base = pushed;
  base.revision = *revision;
  store::DbLock lock = store::lock_db(db);
  if (cloud::check_data_owner_locked(lock.connection(), context.user_id)) {
    if (auto status = store_sync_base(lock.connection(), base); !status) {
      return tallowen::fail(std::move(status.error()));
    }
  }
  return revision;
}

Result<std::string> apply_account_snapshot(const store::Db& db, cloud::SessionHooks& sessions,
                                           const nlohmann::json& args) {
  constexpr std::string_view command = "apply_account_snapshot";
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  auto snapshot = records::read_snapshot_arg(args, command);
  if (!snapshot) return tallowen::fail(std::move(snapshot.error()));
  const std::unique_ptr<cloud::HeldSessions> held = sessions.lock_sessions();
  auto changed = apply_snapshot_for_scope(db, *scope, *snapshot, *held);
  if (!changed) return tallowen::fail(std::move(changed.error()));
  return std::string(*changed ? "true" : "false");
}

Result<std::string> sync_pull(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto scope = records::read_auth_scope_arg(args, "sync_pull");
  if (!scope) return tallowen::fail(std::move(scope.error()));
  auto context = context_for(db, *scope);
  if (!context) return tallowen::fail(std::move(context.error()));
  const auto reply = cloud::cloud_get("/sync/pull", context->token);
  auto snapshot = finish_sync_pull(db, events, *context, reply);
  if (!snapshot) return tallowen::fail(std::move(snapshot.error()));
  return records::snapshot_to_json(*snapshot);
}

Result<std::string> sync_push(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  constexpr std::string_view command = "sync_push";
  auto blocklists = records::read_required_arg(args, command, "blocklists", any_value);
  if (!blocklists) return tallowen::fail(std::move(blocklists.error()));
  auto sessions = records::read_required_arg(args, command, "sessions", any_value);
  if (!sessions) return tallowen::fail(std::move(sessions.error()));
  auto schedules = records::read_required_arg(args, command, "schedules", any_value);
  if (!schedules) return tallowen::fail(std::move(schedules.error()));
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  auto based_on = records::read_optional_arg(args, command, "revision", [](const nlohmann::json& value) -> Result<int64_t> {
    const std::optional<int64_t> revision = snapshot_revision(value);
    if (!revision) return tallowen::fail("expected a whole number from 0 to 2^63 - 1");
    return *revision;
  });
  if (!based_on) return tallowen::fail(std::move(based_on.error()));
  auto context = context_for(db, *scope);
  if (!context) return tallowen::fail(std::move(context.error()));
  if (auto status = check_push_scope(db, *scope); !status) return tallowen::fail(std::move(status.error()));
  nlohmann::json body = {{"blocklists", *blocklists}, {"schedules", *schedules}, {"sessions", *sessions}};
  if (*based_on) body["revision"] = **based_on;
  const auto reply = cloud::cloud_post_json("/sync/push", context->token, body);
  const records::SnapshotDto pushed{*blocklists, *sessions, *schedules, 0};
  auto revision = finish_sync_push(db, events, *context, pushed, reply);
  if (!revision) return tallowen::fail(std::move(revision.error()));
  if (!*revision) return std::string("null");
  return records::dump(nlohmann::json{{"revision", **revision}});
}

// ---- the last synced copy ------------------------------------------------------------------------------------

std::optional<records::SnapshotDto> load_sync_base(store::Connection& connection) {
  const nlohmann::json stored = store::kv_get_json(connection, kSyncBaseKey);
  auto base = parse_snapshot(stored);
  if (!base) return std::nullopt;
  return std::move(*base);
}

Status store_sync_base(store::Connection& connection, const records::SnapshotDto& base) {
  return store::kv_set_json(connection, kSyncBaseKey, snapshot_value(base));
}

Result<std::string> sync_base(const store::Db& db, const nlohmann::json& args) {
  auto scope = records::read_auth_scope_arg(args, "sync_base");
  if (!scope) return tallowen::fail(std::move(scope.error()));
  std::optional<records::SnapshotDto> base;
  if (auto status = guarded_write(db, *scope, [&](store::Connection& c) -> Status {
        base = load_sync_base(c);
        return {};
      });
      !status) {
    return tallowen::fail(std::move(status.error()));
  }
  if (!base) return std::string("null");
  return records::snapshot_to_json(*base);
}

Result<std::string> sync_adopt(const store::Db& db, const nlohmann::json& args) {
  constexpr std::string_view command = "sync_adopt";
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  auto seen = records::read_required_arg(args, command, "seen", lists_from);
  if (!seen) return tallowen::fail(std::move(seen.error()));
  auto merged = records::read_required_arg(args, command, "merged", lists_from);
  if (!merged) return tallowen::fail(std::move(merged.error()));
  auto snapshot = records::read_required_arg(args, command, "snapshot", records::snapshot_from_value);
  if (!snapshot) return tallowen::fail(std::move(snapshot.error()));
  for (const auto& [key, member] : kLists) {
    if (auto status = store::check_storable_json((*merged).*member); !status) {
      return tallowen::fail(records::invalid_args_error("merged", command, status.error()));
    }
  }
  return command_result(guarded_write(db, *scope, [&](store::Connection& c) -> Status {
    auto transaction = store::Transaction::begin(c);
    if (!transaction) return tallowen::fail(std::move(transaction.error()));
    for (const auto& [key, member] : kLists) {
      if (store::kv_get_json(c, key) != (*seen).*member) return tallowen::fail("local_changed");
    }
    for (const auto& [key, member] : kLists) {
      if ((*merged).*member == (*seen).*member) continue;
      if (auto status = store::kv_set_json(c, key, (*merged).*member); !status) return status;
    }
    if (auto status = store_sync_base(c, *snapshot); !status) return status;
    return transaction->commit();
  }));
}

// ---- guarded saves -------------------------------------------------------------------------------------------

Status save_blocklists_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& value) {
  return guarded_write(db, scope, [&](store::Connection& c) { return store::kv_set_json(c, "blocklists", value); });
}

Status save_sessions_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& value) {
  return guarded_write(db, scope, [&](store::Connection& c) { return store::kv_set_json(c, "sessions", value); });
}

Status save_schedules_for_scope(const store::Db& db, const records::AuthScope& scope, const nlohmann::json& schedules,
                                bool active) {
  return guarded_write(db, scope, [&](store::Connection& c) -> Status {
    if (auto status = store::kv_set_json(c, "schedules", schedules); !status) return status;
    return store::store_schedule_active(c, active);
  });
}

Status save_schedule_override_for_scope(const store::Db& db, const records::AuthScope& scope,
                                        const nlohmann::json& value) {
  return guarded_write(db, scope, [&](store::Connection& c) { return store::kv_set_json(c, "schedule_override", value); });
}

Status clear_schedule_override_for_scope(const store::Db& db, const records::AuthScope& scope) {
  return guarded_write(db, scope, [](store::Connection& c) { return store::clear_schedule_override(c); });
}

Result<std::string> db_save_blocklists(const store::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_blocklists", save_blocklists_for_scope);
}

Result<std::string> db_save_sessions(const store::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_sessions", save_sessions_for_scope);
}

Result<std::string> db_save_schedules(const store::Db& db, const nlohmann::json& args) {
  constexpr std::string_view command = "db_save_schedules";
  auto schedules = records::read_required_arg(args, command, "schedules", any_value);
  if (!schedules) return tallowen::fail(std::move(schedules.error()));
  auto active = records::read_typed_arg<bool>(args, command, "active");
  if (!active) return tallowen::fail(std::move(active.error()));
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(save_schedules_for_scope(db, *scope, *schedules, *active));
}

Result<std::string> db_save_schedule_override(const store::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_schedule_override", save_schedule_override_for_scope);
}

Result<std::string> db_clear_schedule_override(const store::Db& db, const nlohmann::json& args) {
  auto scope = records::read_auth_scope_arg(args, "db_clear_schedule_override");
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(clear_schedule_override_for_scope(db, *scope));
}

}  // namespace tallowen::cloud

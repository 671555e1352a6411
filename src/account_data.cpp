#include "account_data.hpp"

#include <mutex>

#include "cloud.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace app_lib::account_data {

namespace {

// The guard: the scope check under AUTH_LOCK, then the owner check and the write under one database hold.
template <class Write>
Status guarded_write(const db::Db& db, const records::AuthScope& scope, Write write) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto status = cloud::check_scope_locked(db, scope.userId, scope.generation); !status) return status;
  db::DbLock lock = db::lock_db(db);
  if (auto status = cloud::check_data_owner_locked(lock.connection(), scope.userId); !status) return status;
  return write(lock.connection());
}

Result<nlohmann::json> any_value(const nlohmann::json& value) { return value; }
Result<bool> boolean_value(const nlohmann::json& value) { return records::json::read_value<bool>(value); }

Result<std::string> command_result(Status status) {
  if (!status) return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

// A command that saves its `value` argument through a guard.
template <class Guard>
Result<std::string> save_value_command(const db::Db& db, const nlohmann::json& args, std::string_view command,
                                       Guard guard) {
  auto value = records::read_required_arg(args, command, "value", any_value);
  if (!value) return tallowen::fail(std::move(value.error()));
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(guard(db, *scope, *value));
}

}  // namespace

Status save_blocklists_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& value) {
  return guarded_write(db, scope, [&](db::Connection& c) { return db::kv_set_json(c, "blocklists", value); });
}

Status save_sessions_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& value) {
  return guarded_write(db, scope, [&](db::Connection& c) { return db::kv_set_json(c, "sessions", value); });
}

Status save_schedules_for_scope(const db::Db& db, const records::AuthScope& scope, const nlohmann::json& schedules,
                                bool active) {
  return guarded_write(db, scope, [&](db::Connection& c) -> Status {
    if (auto status = db::kv_set_json(c, "schedules", schedules); !status) return status;
    return db::store_schedule_active(c, active);
  });
}

Status save_schedule_override_for_scope(const db::Db& db, const records::AuthScope& scope,
                                        const nlohmann::json& value) {
  return guarded_write(db, scope, [&](db::Connection& c) { return db::kv_set_json(c, "schedule_override", value); });
}

Status clear_schedule_override_for_scope(const db::Db& db, const records::AuthScope& scope) {
  return guarded_write(db, scope, [](db::Connection& c) { return db::clear_schedule_override(c); });
}

Result<std::string> db_save_blocklists(const db::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_blocklists", save_blocklists_for_scope);
}

Result<std::string> db_save_sessions(const db::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_sessions", save_sessions_for_scope);
}

Result<std::string> db_save_schedules(const db::Db& db, const nlohmann::json& args) {
  constexpr std::string_view command = "db_save_schedules";
  auto schedules = records::read_required_arg(args, command, "schedules", any_value);
  if (!schedules) return tallowen::fail(std::move(schedules.error()));
  auto active = records::read_required_arg(args, command, "active", boolean_value);
  if (!active) return tallowen::fail(std::move(active.error()));
  auto scope = records::read_auth_scope_arg(args, command);
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(save_schedules_for_scope(db, *scope, *schedules, *active));
}

Result<std::string> db_save_schedule_override(const db::Db& db, const nlohmann::json& args) {
  return save_value_command(db, args, "db_save_schedule_override", save_schedule_override_for_scope);
}

Result<std::string> db_clear_schedule_override(const db::Db& db, const nlohmann::json& args) {
  auto scope = records::read_auth_scope_arg(args, "db_clear_schedule_override");
  if (!scope) return tallowen::fail(std::move(scope.error()));
  return command_result(clear_schedule_override_for_scope(db, *scope));
}

}  // namespace app_lib::account_data

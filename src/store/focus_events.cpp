#include "store/focus_events.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "records/command_args.hpp"

namespace tallowen::store {

// ---- focus-event recording -------------------------------------------------------------------------------

Result<records::EventIdentity> new_event_identity(Connection& connection, std::string_view owner,
                                                  std::string_view device) {
  auto statement = Statement::prepare(connection, "SELECT lower(hex(randomblob(16)))");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row) return tallowen::fail("Query returned no rows");
  auto hex = statement->column_text(0);
  if (!hex) return tallowen::fail(std::move(hex.error()));
  return records::EventIdentity{std::string(owner), std::string(device), "win-" + *hex};
}

namespace {

// A counter that must fit the column's signed 64-bit integer.
Result<int64_t> checked_i64(std::string_view column, uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return tallowen::fail(
        fmt::format("conversion of {} failed: {} is out of range for a signed 64-bit integer", column, value));
  return static_cast<int64_t>(value);
}

// Binds ?1 to ?10: name, start, end, planned, completed, hard lock, killed total, actual seconds, local day,
// site hits. Timestamps and (when not checked) counters are stored bit for bit as signed 64-bit integers.
Status bind_event(Statement& statement, const records::FocusEventInput& event, int64_t killed_total,
                  std::optional<int64_t> site_hits) {
  const std::optional<int64_t> actual =
      event.actual_seconds ? std::optional<int64_t>(*event.actual_seconds) : std::nullopt;
  if (auto status = statement.bind(1, std::string_view(event.name)); !status) return status;
  if (auto status = statement.bind(2, static_cast<int64_t>(event.started_at_ms)); !status) return status;
  if (auto status = statement.bind(3, static_cast<int64_t>(event.ended_at_ms)); !status) return status;
  if (auto status = statement.bind(4, static_cast<int64_t>(event.planned_seconds)); !status) return status;
  if (auto status = statement.bind(5, int64_t{event.completed ? 1 : 0}); !status) return status;
  if (auto status = statement.bind(6, int64_t{event.hard_lock ? 1 : 0}); !status) return status;
  if (auto status = statement.bind(7, killed_total); !status) return status;
  if (auto status = statement.bind(8, actual); !status) return status;
  if (auto status = statement.bind(9, local_day_number(event.ended_at_ms)); !status) return status;
  return statement.bind(10, site_hits);
}

}  // namespace

Status enqueue_focus_event(Connection& connection, const records::EventIdentity& identity,
                           const records::FocusEventInput& event) {
  auto killed_total = checked_i64("killed_total", event.killed_total);
  if (!killed_total) return tallowen::fail(std::move(killed_total.error()));
  std::optional<int64_t> site_hits;
  if (event.site_hits) {
    auto checked = checked_i64("site_hits", *event.site_hits);
    if (!checked) return tallowen::fail(std::move(checked.error()));
    site_hits = *checked;
  }
  auto statement = Statement::prepare(
      connection,
      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
      "killed_total, actual_seconds, local_day, site_hits, owner_user_id, client_event_id, source_device_id, "
      "payload_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 2) "
      "ON CONFLICT(owner_user_id,client_event_id) WHERE client_event_id IS NOT NULL DO NOTHING");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = bind_event(*statement, event, *killed_total, site_hits); !status) return status;
  if (auto status = statement->bind(11, std::string_view(identity.owner)); !status) return status;
  if (auto status = statement->bind(12, std::string_view(identity.id)); !status) return status;
  if (auto status = statement->bind(13, std::string_view(identity.device)); !status) return status;
  return statement->run();
}

Status insert_focus_event(Connection& connection, const records::FocusEventInput& event,
                          std::optional<uint64_t> session_id) {
  auto statement = Statement::prepare(
      connection,
      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
      "killed_total, actual_seconds, local_day, site_hits, session_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(session_id) WHERE session_id IS NOT NULL DO NOTHING");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  const std::optional<int64_t> site_hits =
      event.site_hits ? std::optional<int64_t>(static_cast<int64_t>(*event.site_hits)) : std::nullopt;
  if (auto status = bind_event(*statement, event, static_cast<int64_t>(event.killed_total), site_hits); !status)
    return status;
  // Stored bit for bit as a signed 64-bit integer, as the session's start is.
  const std::optional<int64_t> session = session_id ? std::optional<int64_t>(static_cast<int64_t>(*session_id))
                                                    : std::nullopt;
  if (auto status = statement->bind(11, session); !status) return status;
  return statement->run();
}

Status record_focus_unscoped(const Db& db, const records::FocusEventInput& event) {
  const DbLock lock = lock_db(db);
  return insert_focus_event(lock.connection(), event);
}

Result<std::string> db_record_focus(const Db& db, const nlohmann::json& args) {
  auto event = records::read_typed_arg<records::FocusEventInput>(args, "db_record_focus", "event");
  if (!event) return tallowen::fail(std::move(event.error()));
  if (auto status = record_focus_unscoped(db, *event); !status) return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

}  // namespace tallowen::store

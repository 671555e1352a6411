#include "store/kv.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace tallowen::store {

namespace {

constexpr std::string_view kLogTarget = "tallowen::store";

int64_t saturating_i64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(value);
}

int64_t now_ms_i64() { return saturating_i64(tallowen::platform::clock().now_ms()); }

}  // namespace

// ---- key-value table -------------------------------------------------------------------------------------

namespace {

// The stored text of a key: none for a missing row or a value that is not text. A database error fails.
Result<std::optional<std::string>> kv_read_text(Connection& connection, std::string_view key) {
  auto statement = Statement::prepare(connection, "SELECT value FROM kv WHERE key = ?1");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, key); !status) return tallowen::fail(std::move(status.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row || statement->column_type(0) != SQLITE_TEXT) return std::optional<std::string>{};
  auto text = statement->column_text(0);
  if (!text) return tallowen::fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The stored JSON value: none for a missing row, a non-text value or text that is not JSON. A database
// error fails, for the readers that must not mistake it for nothing stored.
Result<std::optional<nlohmann::json>> kv_read_json(Connection& connection, std::string_view key) {
  auto text = kv_read_text(connection, key);
  if (!text) return tallowen::fail(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::json>{};
  auto document = records::parse_text(**text);
  if (!document) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(records::node_to_value(document->root));
}

// The stored text of a value as it is handed on, checked but not rebuilt, or the empty array for a missing row, a
// non-text value or text that is not JSON; database errors pass through. A large list costs one check.
Result<std::string> kv_read_json_text_or_empty(Connection& connection, std::string_view key) {
  auto text = kv_read_text(connection, key);
  if (!text) return tallowen::fail(std::move(text.error()));
  if (!*text || !records::parse_text(**text)) return std::string("[]");
  return std::move(**text);
}

// A stored value, or the array that stands for nothing stored; database errors pass through.
Result<nlohmann::json> kv_read_json_or_empty(Connection& connection, std::string_view key) {
  auto value = kv_read_json(connection, key);
  if (!value) return tallowen::fail(std::move(value.error()));
  return value->value_or(nlohmann::json::array());
}

// A stored value of the wrong type reads as its default: said once per key in a run of the database, not at
// every read.
void note_wrong_type(Connection& connection, std::string_view key, const nlohmann::json& value,
                     std::string_view expected) {
  if (!connection.first_note(fmt::format("wrong type: {}", key))) return;
  tallowen::platform::log_warn(kLogTarget, "stored {} is {}, not {}: its default is used", key, value.type_name(),
                               expected);
}

Result<nlohmann::json> read_settings(Connection& connection) {
  auto value = kv_read_json(connection, "settings");
  if (!value) return tallowen::fail(std::move(value.error()));
  if (*value && !(*value)->is_object()) note_wrong_type(connection, "settings", **value, "an object");
  return value->value_or(nlohmann::json::object());
}

Result<bool> read_schedule_active(Connection& connection) {
  auto value = kv_read_json(connection, "schedule_active");
  if (!value) return tallowen::fail(std::move(value.error()));
  if (!*value) return true;
  if (!(*value)->is_boolean()) {
    note_wrong_type(connection, "schedule_active", **value, "a boolean");
    return true;
  }
  return (*value)->get<bool>();
}

}  // namespace

nlohmann::json kv_get_json(Connection& connection, std::string_view key) {
  return kv_read_json_or_empty(connection, key).value_or(nlohmann::json::array());
}

std::optional<std::string> kv_get_string(Connection& connection, std::string_view key) {
  auto value = kv_read_json(connection, key);
  if (!value || !*value || !(*value)->is_string()) return std::nullopt;
  return (*value)->get<std::string>();
}

namespace {

// Arrays and objects the reader takes nested inside one another.
constexpr std::size_t kReaderDepth = 127;

Status check_storable_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return tallowen::fail("nul byte found in a string");
  if (!tallowen::platform::is_valid_utf8(text)) return tallowen::fail("invalid unicode code point");
  return {};
}

}  // namespace

Status check_storable_json(const nlohmann::json& value) {
  // Walked without recursion, so that a value nested deeper than any stack is refused rather than followed.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      if (auto status = check_storable_text(node->get_ref<const std::string&>()); !status) return status;
      continue;
    }
    if (!node->is_structured()) continue;
    if (depth >= kReaderDepth) return tallowen::fail("recursion limit exceeded");
    if (node->is_object()) {
      for (const auto& [key, member] : node->items()) {
        if (auto status = check_storable_text(key); !status) return status;
        pending.emplace_back(&member, depth + 1);
      }
    } else {
      for (const auto& element : *node) pending.emplace_back(&element, depth + 1);
    }
  }
  return {};
}

Status kv_set_json(Connection& connection, std::string_view key, const nlohmann::json& value) {
  if (auto status = check_storable_json(value); !status) {
    return tallowen::fail(fmt::format("store {}: {}", key, status.error()));
  }
  const std::string text = records::dump(value);
  // What is stored must read back as written; the reader's own verdict is the last word.
  if (auto read = records::parse_text(text); !read) {
    return tallowen::fail(fmt::format("store {}: {}", key, read.error()));
  }
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                      "updated_at = excluded.updated_at");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, key); !status) return status;
  if (auto status = statement->bind(2, std::string_view(text)); !status) return status;
  if (auto status = statement->bind(3, now_ms_i64()); !status) return status;
  return statement->run();
}

nlohmann::json load_settings(Connection& connection) {
  return read_settings(connection).value_or(nlohmann::json::object());
}

std::string settings_string(Connection& connection, std::string_view key, std::string_view fallback) {
  const nlohmann::json settings = load_settings(connection);
  if (settings.is_object()) {
    const auto found = settings.find(key);
    if (found != settings.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

std::optional<std::string> load_device_id(Connection& connection) { return kv_get_string(connection, "device_id"); }

Status store_device_id(Connection& connection, std::string_view device_id) {
  return kv_set_json(connection, "device_id", nlohmann::json(std::string(device_id)));
}

std::optional<std::string> load_data_owner(Connection& connection) {
  return kv_get_string(connection, "data_owner");
}

Status store_data_owner(Connection& connection, std::string_view user_id) {
  return kv_set_json(connection, "data_owner", nlohmann::json(std::string(user_id)));
}

bool load_schedule_active(Connection& connection) { return read_schedule_active(connection).value_or(true); }

Status store_schedule_active(Connection& connection, bool active) {
  return kv_set_json(connection, "schedule_active", nlohmann::json(active));
}

Status clear_schedule_override(Connection& connection) {
  return execute(connection, "DELETE FROM kv WHERE key='schedule_override'");
}

namespace {

constexpr std::string_view kStartedBlocksKey = "schedule_started";

// The account's entry of the stored value when it belongs to that date.
const nlohmann::json* started_entry(const nlohmann::json& stored, std::string_view user_id, std::string_view day) {
  if (!stored.is_object()) return nullptr;
  const auto entry = stored.find(std::string(user_id));
  if (entry == stored.end() || !entry->is_object()) return nullptr;
  const auto entry_day = entry->find("day");
  const auto blocks = entry->find("blocks");
  if (entry_day == entry->end() || !entry_day->is_string() || entry_day->get_ref<const std::string&>() != day ||
      blocks == entry->end() || !blocks->is_array())
    return nullptr;
  return &*entry;
}

}  // namespace

std::vector<std::string> load_started_blocks(Connection& connection, std::string_view user_id, std::string_view day) {
  const nlohmann::json stored = kv_get_json(connection, kStartedBlocksKey);
  const nlohmann::json* entry = started_entry(stored, user_id, day);
  std::vector<std::string> keys;
  if (entry == nullptr) return keys;
  for (const nlohmann::json& key : entry->at("blocks"))
    if (key.is_string()) keys.push_back(key.get<std::string>());
  return keys;
}

Status remember_started_block(Connection& connection, std::string_view user_id, std::string_view day,
                              std::string_view block_key) {
  const nlohmann::json stored = kv_get_json(connection, kStartedBlocksKey);
  nlohmann::json kept = nlohmann::json::object();
  if (stored.is_object()) {
    for (const auto& [account, entry] : stored.items())
      if (started_entry(stored, account, day) != nullptr) kept[account] = entry;
  }
  nlohmann::json& entry = kept[std::string(user_id)];
  if (!entry.is_object()) entry = {{"day", std::string(day)}, {"blocks", nlohmann::json::array()}};
  nlohmann::json& blocks = entry["blocks"];
  const nlohmann::json key(std::string{block_key});
  if (std::find(blocks.begin(), blocks.end(), key) == blocks.end()) blocks.push_back(key);
  return kv_set_json(connection, kStartedBlocksKey, kept);
}

// ---- account row -----------------------------------------------------------------------------------------

std::optional<AccountRow> load_account_row(Connection& connection) {
  auto statement = Statement::prepare(connection, "SELECT user_id, email FROM account WHERE id = 1");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto user_id = statement->column_text(0);
  auto email = statement->column_text(1);
  if (!user_id || !email) return std::nullopt;
  return AccountRow{std::move(*user_id), std::move(*email)};
}

Status save_account_row(Connection& connection, std::string_view user_id, std::string_view email) {
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO account (id, user_id, email, updated_at) VALUES (1, ?1, ?2, ?3) "
                                      "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, "
                                      "email = excluded.email, updated_at = excluded.updated_at");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, user_id); !status) return status;
  if (auto status = statement->bind(2, email); !status) return status;
  if (auto status = statement->bind(3, now_ms_i64()); !status) return status;
  return statement->run();
}

Status delete_account_row(Connection& connection) { return execute(connection, "DELETE FROM account WHERE id = 1"); }

Status wipe_user_data(Connection& connection) {
  LOCAL_DATA_EPOCH.fetch_add(1);
  constexpr std::array<std::string_view, 3> kDeletes{
      "DELETE FROM kv WHERE key GLOB 'friend_focus.v1.*'",
      "DELETE FROM kv WHERE key IN ('blocklists', 'sessions', 'schedules', 'schedule_active', "
      "'schedule_override', 'weekly_report_week', 'account_profile', 'notification_inbox', 'sync_base')",
      "DELETE FROM focus_events"};
  for (std::string_view statement : kDeletes)
    if (auto status = execute(connection, statement); !status) return status;
  return {};
}

// ---- store commands --------------------------------------------------------------------------------------

namespace {

Result<std::string> store_value_command(const Db& db, const nlohmann::json& args, std::string_view command,
                                        std::string_view key) {
  auto value = records::read_typed_arg<nlohmann::json>(args, command, "value");
  if (!value) return tallowen::fail(std::move(value.error()));
  if (auto status = check_storable_json(*value); !status) {
    return tallowen::fail(records::invalid_args_error("value", command, status.error()));
  }
  const DbLock lock = lock_db(db);
  if (auto status = kv_set_json(lock.connection(), key, *value); !status)
    return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

}  // namespace

Result<std::string> db_get_settings(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto settings = read_settings(lock.connection());
  if (!settings) return tallowen::fail(std::move(settings.error()));
  return records::dump(*settings);
}

Result<std::string> db_set_settings(const Db& db, const nlohmann::json& args) {
  return store_value_command(db, args, "db_set_settings", "settings");
}

Result<std::string> db_get_focus_sound(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto value = kv_read_json_or_empty(lock.connection(), "focus_sound");
  if (!value) return tallowen::fail(std::move(value.error()));
  return records::dump(*value);
}

Result<std::string> db_set_focus_sound(const Db& db, const nlohmann::json& args) {
  return store_value_command(db, args, "db_set_focus_sound", "focus_sound");
}

Result<std::string> db_load(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto blocklists = kv_read_json_text_or_empty(lock.connection(), "blocklists");
  if (!blocklists) return tallowen::fail(std::move(blocklists.error()));
  auto sessions = kv_read_json_text_or_empty(lock.connection(), "sessions");
  if (!sessions) return tallowen::fail(std::move(sessions.error()));
  return fmt::format(R"({{"blocklists":{},"sessions":{}}})", *blocklists, *sessions);
}

namespace {

// One row per stored blocklist (an object in a stored array of valid JSON text): its text fields, each NULL
// unless a text, and the lengths of its apps and sites, each NULL unless a list. SQLite reads the stored text
// itself, so the sites are never copied out.
constexpr std::string_view kBlocklistSummarySql = R"(
SELECT CASE WHEN json_type(e.value, '$.id') = 'text' THEN json_extract(e.value, '$.id') END,
       CASE WHEN json_type(e.value, '$.name') = 'text' THEN json_extract(e.value, '$.name') END,
       CASE WHEN json_type(e.value, '$.bg') = 'text' THEN json_extract(e.value, '$.bg') END,
       CASE WHEN json_type(e.value, '$.fg') = 'text' THEN json_extract(e.value, '$.fg') END,
       CASE WHEN json_type(e.value, '$.color') = 'text' THEN json_extract(e.value, '$.color') END,
       CASE WHEN json_type(e.value, '$.label') = 'text' THEN json_extract(e.value, '$.label') END,
       CASE WHEN json_type(e.value, '$.count') = 'text' THEN json_extract(e.value, '$.count') END,
       CASE WHEN json_type(e.value, '$.appIds') = 'array' THEN json_array_length(e.value, '$.appIds') END,
       CASE WHEN json_type(e.value, '$.sites') = 'array' THEN json_array_length(e.value, '$.sites') END
FROM kv, json_each(CASE WHEN typeof(kv.value) = 'text' AND json_valid(kv.value) AND json_type(kv.value) = 'array'
                        THEN kv.value ELSE '[]' END) AS e
WHERE kv.key = 'blocklists' AND e.type = 'object'
ORDER BY e.key)";

constexpr std::array<const char*, 7> kSummaryTexts = {"id", "name", "bg", "fg", "color", "label", "count"};

}  // namespace

Result<std::string> db_blocklist_summaries(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto statement = Statement::prepare(lock.connection(), kBlocklistSummarySql);
  if (!statement) return tallowen::fail(std::move(statement.error()));
  nlohmann::json summaries = nlohmann::json::array();
  for (;;) {
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) break;
    nlohmann::json summary = nlohmann::json::object();
    for (std::size_t field = 0; field < kSummaryTexts.size(); ++field) {
      const int column = static_cast<int>(field);
      if (statement->column_type(column) != SQLITE_TEXT) continue;
      auto text = statement->column_text(column);
      if (!text) return tallowen::fail(std::move(text.error()));
      summary[kSummaryTexts[field]] = std::move(*text);
    }
    for (const auto& [column, key] : {std::pair{7, "appCount"}, std::pair{8, "siteCount"}}) {
      if (statement->column_type(column) != SQLITE_INTEGER) continue;
      auto count = statement->column_u64(column);
      if (!count) return tallowen::fail(std::move(count.error()));
      summary[key] = *count;
    }
    summaries.push_back(std::move(summary));
  }
  return records::dump(summaries);
}

Result<std::string> db_load_schedules(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto schedules = kv_read_json_text_or_empty(lock.connection(), "schedules");
  if (!schedules) return tallowen::fail(std::move(schedules.error()));
  auto active = read_schedule_active(lock.connection());
  if (!active) return tallowen::fail(std::move(active.error()));
  auto today_override = kv_read_json_text_or_empty(lock.connection(), "schedule_override");
  if (!today_override) return tallowen::fail(std::move(today_override.error()));
  return fmt::format(R"({{"schedules":{},"active":{},"todayOverride":{}}})", *schedules, *active,
                     *today_override);
}

Result<std::string> db_get_data_owner(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto owner = kv_read_json(lock.connection(), "data_owner");
  if (!owner) return tallowen::fail(std::move(owner.error()));
  if (!*owner || !(*owner)->is_string()) return std::string("null");
  return records::dump(**owner);
}

}  // namespace tallowen::store

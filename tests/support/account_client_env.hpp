// The account client against the local account service, in-process on a loopback port: a real HTTP client, a
// real SQLite store in memory, an in-memory secret store, fixed machine facts, recorded events and a fake
// session engine. Helpers run the client's commands as the web interface would and read back the store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/events.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "platform/http.hpp"
#include "records/account.hpp"
#include "support/cloud_test_env.hpp"
#include "support/fake_session_hooks.hpp"

namespace tallowen::test {

inline constexpr const char* kPassword = "correct horse battery";
// The device id the client derives from the machine id AccountClientEnv sets.
inline constexpr const char* kDeviceId = "win-0F8FAD5B-D9CB-469F-A165-70867728950E";

// Everything the local store holds that a sign-out or a reconciliation may change.
struct StoreContents {
  std::map<std::string, std::string> kv;  // key → stored JSON text
  std::optional<tallowen::store::AccountRow> account;
  int64_t focus_events = 0;
  bool operator==(const StoreContents&) const = default;
};

inline tallowen::store::Db open_memory_store() {
  auto db = tallowen::store::open_db_at(":memory:");
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

inline StoreContents store_contents(const tallowen::store::Db& db) {
  StoreContents out;
  auto lock = tallowen::store::lock_db(db);
  auto& c = lock.connection();
  auto rows = tallowen::store::Statement::prepare(c, "SELECT key, value FROM kv ORDER BY key");
  if (!rows) throw std::runtime_error(rows.error());
  while (true) {
    auto row = rows->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) break;
    out.kv[*rows->column_text(0)] = *rows->column_text(1);
  }
  out.account = tallowen::store::load_account_row(c);
  auto count = tallowen::store::Statement::prepare(c, "SELECT count(*) FROM focus_events");
  if (!count || !count->step()) throw std::runtime_error("count focus_events");
  out.focus_events = *count->column_i64(0);
  return out;
}

// A command's JSON reply; a failed command throws its error, which fails the test with it.
inline nlohmann::json parsed(const tallowen::Result<std::string>& reply) {
  if (!reply) throw std::runtime_error(reply.error());
  return nlohmann::json::parse(*reply);
}

// The body of a logged request: what follows the blank line after its headers.
inline std::string body_of(const tallowen::account_service::LoggedRequest& request) {
  return request.raw.substr(request.raw.find("\r\n\r\n") + 4);
}

inline void run_sql(const tallowen::store::Db& db, std::string_view sql) {
  auto lock = tallowen::store::lock_db(db);
  if (auto status = tallowen::store::execute(lock.connection(), sql); !status) throw std::runtime_error(status.error());
}

inline std::shared_ptr<platform::HttpClient> loopback_http_client() {
  auto built = platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
  if (!built) throw std::runtime_error(built.error());
  return std::shared_ptr<platform::HttpClient>(std::move(*built));
}

struct AccountClientEnv {
  CloudTestEnv cloud;
  tallowen::account_service::AccountService service{tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 3, {}}};
  tallowen::store::Db db = open_memory_store();
  tallowen::runtime::RecordingEventSink events;
  FakeSessionHooks sessions;

  AccountClientEnv() {
    cloud.machine->guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    cloud.machine->name = "DESK-1";
    cloud.machine->product_name = "Windows 11 Pro";
    cloud.machine->display_version = "24H2";
    if (auto started = service.start(); !started) throw std::runtime_error(started.error());
    tallowen::cloud::use_account_service(service.base_url(), loopback_http_client());
  }

  // The scope the web interface would pass as `expected`, from auth_status.
  nlohmann::json scope() const {
    const tallowen::records::AuthState state = tallowen::cloud::read_auth_state(db);
    return {{"userId", state.user_id.value_or("")}, {"generation", state.generation}};
  }
  std::string user_id() const { return tallowen::cloud::read_auth_state(db).user_id.value_or(""); }

  // The latest e-mail verification code the service wrote to its log for this address.
  std::optional<std::string> logged_code(std::string_view email) const {
    const std::string prefix = "verification code for " + std::string(email) + ": ";
    const auto lines = service.log_lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  // How many requests of this method and path (query included) the service received.
  std::size_t requests_to(std::string_view method, std::string_view target) const {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.method == method && request.target == target;
    return count;
  }
};

}  // namespace tallowen::test

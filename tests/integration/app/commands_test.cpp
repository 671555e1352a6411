// The registered commands against the command table: exactly the rows whose owners have landed, each reading
// its payload keys in the table's order, running where its row says and needing the states it lists; and the
// argument errors as the web front end receives them.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app_env.hpp"
#include "records/command_args.hpp"
#include "session/session.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::app::test {
namespace {

const nlohmann::json kScope = {{"userId", "u1"}, {"generation", 0}};

// A payload each landed command accepts, with its keys in the table's order.
const std::map<std::string, nlohmann::json>& valid_payloads() {
  static const std::map<std::string, nlohmann::json> payloads = {
      {"db_load", nlohmann::json::object()},
      {"db_get_settings", nlohmann::json::object()},
      {"db_set_settings", {{"value", {{"launch", true}}}}},
      {"db_get_focus_sound", nlohmann::json::object()},
      {"db_set_focus_sound", {{"value", nlohmann::json::array()}}},
      {"db_save_blocklists", {{"value", nlohmann::json::array()}, {"expected", kScope}}},
      {"db_save_sessions", {{"value", nlohmann::json::array()}, {"expected", kScope}}},
      {"db_record_focus",
       {{"event",
         {{"name", "Deep"},
          {"started_at_ms", 1},
          {"ended_at_ms", 2},
          {"planned_seconds", 60},
          {"completed", true},
          {"hard_lock", false},
          {"killed_total", 0}}}}},
      {"db_stats", nlohmann::json::object()},
      {"db_recent_focus", {{"limit", 5}}},
      {"db_focus_history_period", {{"startMs", 0}, {"endMs", 10}, {"limit", 5}, {"offset", 0}}},
      {"db_load_schedules", nlohmann::json::object()},
      {"db_blocklist_summaries", nlohmann::json::object()},
      {"db_save_schedules", {{"schedules", nlohmann::json::array()}, {"active", true}, {"expected", kScope}}},
      {"db_save_schedule_override", {{"value", {{"date", "2026-01-19"}}}, {"expected", kScope}}},
      {"db_clear_schedule_override", {{"expected", kScope}}},
      {"db_get_data_owner", nlohmann::json::object()},
      {"notification_inbox_list", {{"owner", "u1"}}},
      {"notification_inbox_read", {{"owner", "u1"}}},
      {"notification_inbox_remove", {{"owner", "u1"}, {"id", "n1"}}},
      {"storage_notices", nlohmann::json::object()},
      {"storage_notice_dismiss", {{"kind", "database_reset"}}},
      {"refresh_shortcuts", nlohmann::json::object()},
      {"shortcuts_available", nlohmann::json::object()},
      {"open_url", {{"url", "https://orvane.example/"}}},
      {"reveal_in_folder", {{"path", "/nonexistent/card.png"}}},
      {"save_share_image", {{"fileName", "card.png"}, {"dataB64", "UE5H"}}},
      {"set_autostart", {{"enabled", true}}},
      {"set_interface_language", {{"language", "fr"}}},
      {"get_device_name", nlohmann::json::object()},
      {"desktop_language", nlohmann::json::object()},
      {"account_service_status", {{"retry", false}}},
      {"window_close_answer", {{"choice", "stay"}}},
      {"site_blocking_available", nlohmann::json::object()},
      {"start_session",
       {{"input", {{"name", "Deep"}, {"total_seconds", 600}, {"executables", {"game.exe"}}, {"hard_lock", false}}},
        {"expected", kScope}}},
      {"get_sessions", nlohmann::json::object()},
      {"stop_session", {{"id", 1}}},
      {"start_break", {{"id", 1}}},
      {"end_break", {{"id", 1}}},
      {"add_session_time", {{"id", 1}, {"minutes", 5}}},
      {"add_session_targets", {{"id", 1}, {"executables", nlohmann::json::array()}, {"sites", {"a.test"}}}},
      {"apply_account_snapshot", {{"expected", kScope}, {"snapshot", nullptr}}},
      {"auth_status", nlohmann::json::object()},
      {"auth_login", {{"email", "u1@example.org"}, {"password", "secret-pass"}}},
      {"auth_register", {{"email", "u1@example.org"}, {"password", "secret-pass"}}},
      {"auth_logout", {{"expected", kScope}, {"wipe", false}}},
      {"auth_profile", {{"refresh", false}}},
      {"auth_verify_email", {{"code", "123456"}}},
      {"auth_verify_email_request", nlohmann::json::object()},
      {"auth_password_reset_request", {{"email", "u1@example.org"}}},
      {"sync_pull", {{"expected", kScope}}},
      {"sync_push",
       {{"blocklists", nlohmann::json::array()},
        {"sessions", nlohmann::json::array()},
        {"schedules", nlohmann::json::array()},
        {"expected", kScope},
        {"revision", 0}}},
      {"sync_base", {{"expected", kScope}}},
      {"sync_adopt",
       {{"expected", kScope},
        {"seen", {{"blocklists", nlohmann::json::array()}, {"sessions", nlohmann::json::array()},
                  {"schedules", nlohmann::json::array()}}},
        {"merged", {{"blocklists", nlohmann::json::array()}, {"sessions", nlohmann::json::array()},
                    {"schedules", nlohmann::json::array()}}},
        {"snapshot", {{"blocklists", nlohmann::json::array()}, {"sessions", nlohmann::json::array()},
                      {"schedules", nlohmann::json::array()}, {"revision", 1}}}}},
      {"device_list", nlohmann::json::object()},
      {"register_device_cmd", nlohmann::json::object()},
      {"unpair_device", nlohmann::json::object()},
      {"account_delete", nlohmann::json::object()},
      {"account_deletion_preview", nlohmann::json::object()},
      {"friend_focus_create", {{"input", {{"durationMinutes", 60}, {"hardLock", false}}}}},
      {"friend_focus_join", {{"input", {{"code", "ABCD2345"}, {"acceptedHardLock", false}}}}},
      {"friend_focus_preview", {{"code", "ABCD2345"}}},
      {"friend_focus_state", nlohmann::json::object()},
      {"friend_focus_refresh", nlohmann::json::object()},
      {"friend_focus_ready", {{"ready", true}}},
      {"friend_focus_start", nlohmann::json::object()},
      {"friend_focus_leave", nlohmann::json::object()},
      {"friend_focus_select_blocklist", {{"blocklistId", "bl-1"}}},
      {"onboarding_submit", {{"body", {{"age", 21}}}, {"expected", kScope}}},
      {"funnel_track", {{"body", {{"runId", "run-1"}, {"steps", nlohmann::json::array()}}}}},
      {"universities_search", {{"query", "imperial"}}},
      {"feedback_list", {{"sort", "top"}}},
      {"feedback_submit", {{"title", "Dark mode"}, {"body", ""}}},
      {"feedback_vote", {{"id", "fr-1"}}},
      {"focus_invite_send",
       {{"input", {{"session_id", "1"}, {"session_name", nullptr}, {"duration_seconds", 60}, {"ends_at", nullptr},
                   {"hard_lock", false}, {"target_device_ids", nlohmann::json::array()}}}}},
      {"focus_invite_accept", {{"id", "fi-1"}, {"expected", kScope}}},
      {"focus_invite_decline", {{"id", "fi-1"}}},
      {"focus_invite_pending", nlohmann::json::object()},
      {"feedback_unvote", {{"id", "fr-1"}}},
      {"list_installed_apps", nlohmann::json::object()},
      {"pick_exe_file", nlohmann::json::object()},
      {"update_status", nlohmann::json::object()},
      {"check_for_updates", nlohmann::json::object()},
  };
  return payloads;
}

// Waits for the answer while running the work that task commands hand to the main thread (the picker's dialog).
runtime::CommandReply answer_of(runtime::RecordingShell& main_thread, std::future<runtime::CommandReply>& answer) {
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) main_thread.run_pending_main_work();
  return answer.get();
}

// Whether the command got past reading its arguments: it answered, or failed for a reason of its own (the
// account service of these tests answers nothing, a session id names no session).
bool arguments_accepted(const runtime::CommandReply& reply) {
  return reply.has_value() || !reply.error().starts_with("invalid args");
}

class CommandsTest : public AppTest {
 protected:
  // Signed in as u1 (token stored, generation 0), owning the local data; an empty session list.
  CommandsTest() {
    open_store();
    app.manage("tallowen::session::SessionState", session::new_session_state());
    sign_in("u1");
    cloud.store_token("token-u1");
    set_kv("data_owner", "u1");
  }
  tallowen::test::CloudTestEnv cloud;
  Router router = build_router();
};

TEST_F(CommandsTest, RegisteredCommandsAreTheLandedRows) {
  std::set<std::string> registered;
  for (const CommandSpec& row : router.registered()) {
    registered.insert(std::string(row.name));
    const CommandSpec* table_row = find_command_spec(row.name);
    ASSERT_NE(table_row, nullptr);
    EXPECT_EQ(row, *table_row);
  }
  std::set<std::string> landed;
  for (const auto& [name, payload] : valid_payloads()) landed.insert(name);
  EXPECT_EQ(registered, landed);
}

TEST_F(CommandsTest, EachCommandReadsItsKeysInTableOrder) {
  for (const CommandSpec& row : router.registered()) {
    const nlohmann::json& valid = valid_payloads().at(std::string(row.name));
    // With the keys before i present and the rest absent, the first refusal names key i: the body reads
    // exactly the table's keys, in the table's order.
    nlohmann::json partial = nlohmann::json::object();
    for (const PayloadKey& key : row.keys) {
      if (!key.optional) {
        const auto reply = invoke(router, std::string(row.name), partial);
        ASSERT_TRUE(reply) << row.name;
        EXPECT_EQ(error_of(*reply),
                  records::invalid_args_error(key.key, row.name, records::missing_key_error(row.name, key.key)))
            << row.name;
      }
      partial[std::string(key.key)] = valid.at(std::string(key.key));
    }
    EXPECT_EQ(partial, valid) << row.name << ": the valid payload holds exactly the table's keys";
    const auto reply = invoke(router, std::string(row.name), valid);
    ASSERT_TRUE(reply) << row.name;
    EXPECT_TRUE(arguments_accepted(*reply)) << row.name << ": " << reply->error();
  }
}

TEST_F(CommandsTest, EachCommandRunsWhereItsRowSays) {
  for (const CommandSpec& row : router.registered()) {
    std::promise<runtime::CommandReply> replied;
    auto answer = replied.get_future();
    // Called from another thread, a main-thread command waits for the main loop; a task does not.
    std::thread([&] {
      EXPECT_TRUE(
          router.invoke_handler(app, runtime::Invocation{std::string(row.name), valid_payloads().at(std::string(row.name)),
                                                [&](runtime::CommandReply reply) { replied.set_value(reply); }}));
    }).join();
    if (row.runs_on == RunsOn::main) {
      EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << row.name;
      EXPECT_EQ(shell.run_pending_main_work(), 1u) << row.name;
    }
    EXPECT_TRUE(arguments_accepted(answer_of(shell, answer))) << row.name;
    // What is left for the main loop is only notifications handed over (shown there, never waited for).
    const std::size_t shown_before = shell.notifications().size();
    const std::size_t left = shell.run_pending_main_work();
    EXPECT_EQ(left, shell.notifications().size() - shown_before) << row.name;
  }
}

// The page's store commands, sent without waiting for one another, answer in the order they were sent, and each
// read sees every write sent before it.
TEST_F(CommandsTest, TheStoresCommandsRunOneAtATimeInTheOrderSent) {
  constexpr int kWrites = 40;
  std::mutex answered_mutex;
  std::vector<std::string> answered;
  std::vector<nlohmann::json> read;
  std::promise<void> last;
  for (int n = 0; n < kWrites; ++n) {
    const bool reading = n % 4 == 3;
    const std::string name = reading ? "db_get_settings" : "db_set_settings";
    const nlohmann::json payload = reading ? nlohmann::json::object() : nlohmann::json{{"value", {{"n", n}}}};
    ASSERT_TRUE(router.invoke_handler(
        app, runtime::Invocation{name, payload, [&, n, reading](runtime::CommandReply reply) {
                                   ASSERT_TRUE(reply) << reply.error();
                                   std::lock_guard lock(answered_mutex);
                                   answered.push_back(std::to_string(n));
                                   if (reading) read.push_back(nlohmann::json::parse(*reply));
                                   if (n == kWrites - 1) last.set_value();
                                 }}));
  }
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<std::string> in_order;
  for (int n = 0; n < kWrites; ++n) in_order.push_back(std::to_string(n));
  std::lock_guard lock(answered_mutex);
  EXPECT_EQ(answered, in_order);
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kWrites / 4));
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], (nlohmann::json{{"n", 4 * i + 2}})) << i;
}

TEST_F(CommandsTest, CommandsThatListTheStoreNeedItRegistered) {
  runtime::RecordingShell bare_shell;
  runtime::App bare(bare_shell, {});
  for (const CommandSpec& row : router.registered()) {
    auto replied = std::make_shared<std::promise<runtime::CommandReply>>();
    auto answer = replied->get_future();
    router.invoke_handler(bare, runtime::Invocation{std::string(row.name), valid_payloads().at(std::string(row.name)),
                                           [replied](runtime::CommandReply reply) { replied->set_value(std::move(reply)); }});
    const std::optional<runtime::CommandReply> reply = answer_of(bare_shell, answer);
    const bool lists_store = std::ranges::find(row.supplied, Supplied::db) != row.supplied.end();
    const bool lists_sessions = std::ranges::find(row.supplied, Supplied::session) != row.supplied.end();
    if (lists_store) {
      EXPECT_EQ(error_of(*reply), runtime::state_not_managed("tallowen::store::Db")) << row.name;
    } else if (lists_sessions) {
      EXPECT_EQ(error_of(*reply), runtime::state_not_managed("tallowen::session::SessionState")) << row.name;
    }
  }
}

TEST_F(CommandsTest, ArgumentErrorsAsThePageReceivesThem) {
  struct Case {
    const char* command;
    nlohmann::json payload;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"db_focus_history_period",
       {{"startMs", 0}, {"endMs", 10}, {"limit", 5}},
       "invalid args `offset` for command `db_focus_history_period`: command db_focus_history_period missing "
       "required key offset"},
      {"db_focus_history_period",
       {{"StartMs", 0}, {"endMs", 10}, {"limit", 5}, {"offset", 0}},
       "invalid args `startMs` for command `db_focus_history_period`: command db_focus_history_period missing "
       "required key startMs"},
      {"db_recent_focus",
       {{"limit", "5"}},
       "invalid args `limit` for command `db_recent_focus`: invalid type: string \"5\", expected u32"},
      {"db_recent_focus",
       {{"limit", nullptr}},
       "invalid args `limit` for command `db_recent_focus`: invalid type: null, expected u32"},
      {"db_recent_focus",
       {{"limit", -1}},
       "invalid args `limit` for command `db_recent_focus`: invalid value: integer `-1`, expected u32"},
      {"db_recent_focus",
       {{"limit", 1.5}},
       "invalid args `limit` for command `db_recent_focus`: invalid type: floating point `1.5`, expected u32"},
      {"db_recent_focus", nlohmann::json::array({5}),
       "invalid args `limit` for command `db_recent_focus`: command db_recent_focus missing required key limit"},
      {"db_recent_focus", {{"limit", 2}, {"unknown", true}}, ""},  // extra members are ignored
      {"db_set_settings", {{"value", nullptr}}, ""},               // any JSON value, null included
      {"db_save_schedules",
       {{"schedules", nullptr}, {"active", "yes"}, {"expected", kScope}},
       "invalid args `active` for command `db_save_schedules`: invalid type: string \"yes\", expected a boolean"},
      {"db_save_blocklists",
       {{"value", nlohmann::json::array()}, {"expected", nullptr}},
       "invalid args `expected` for command `db_save_blocklists`: invalid type: null, expected struct AuthScope"},
      {"db_record_focus",
       {{"event", nullptr}},
       "invalid args `event` for command `db_record_focus`: invalid type: null, expected struct FocusEventInput"},
      {"notification_inbox_list",
       {{"owner", 7}},
       "invalid args `owner` for command `notification_inbox_list`: invalid type: integer `7`, expected a string"},
      {"notification_inbox_remove",
       {{"id", "n1"}},
       "invalid args `owner` for command `notification_inbox_remove`: command notification_inbox_remove missing "
       "required key owner"},
      {"notification_inbox_remove", {{"owner", "u1"}}, ""},                   // no id: every notice
      {"notification_inbox_remove", {{"owner", "u1"}, {"id", nullptr}}, ""},  // null id: every notice
      {"notification_inbox_remove",
       {{"owner", "u1"}, {"id", 5}},
       "invalid args `id` for command `notification_inbox_remove`: invalid type: integer `5`, expected a string"},
      {"db_stats", nullptr, ""},  // no payload keys: any payload
  };
  for (const Case& c : cases) {
    const auto reply = invoke(router, c.command, c.payload);
    ASSERT_TRUE(reply) << c.command;
    if (*c.error == '\0') {
      EXPECT_TRUE(reply->has_value()) << c.command << " " << c.payload << ": " << reply->error();
    } else {
      EXPECT_EQ(error_of(*reply), c.error) << c.command << " " << c.payload;
    }
  }
  EXPECT_TRUE(kv("settings").is_null());
}

TEST_F(CommandsTest, AStaleScopeSavesNothing) {
  set_kv("schedule_override", {{"date", "2026-01-18"}});
  const auto reply = invoke(router, "db_save_schedule_override",
                            {{"value", {{"date", "2026-01-19"}}}, {"expected", {{"userId", "u1"}, {"generation", 9}}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(error_of(*reply), "account_changed");
  EXPECT_EQ(kv("schedule_override"), (nlohmann::json{{"date", "2026-01-18"}}));
}

}  // namespace
}  // namespace tallowen::app::test

#include "app/command_table.hpp"

#include "app/embedded_account_service.hpp"
#include "app/global_shortcuts.hpp"
#include "app/invitation_commands.hpp"
#include "app/main_window.hpp"
#include "app/room_commands.hpp"
#include "app/system_commands.hpp"
#include "apps/commands.hpp"
#include "cloud/account_data.hpp"
#include "cloud/auth.hpp"
#include "cloud/devices.hpp"
#include "cloud/feedback.hpp"
#include "cloud/invitations.hpp"
#include "cloud/onboarding.hpp"
#include "cloud/profile.hpp"
#include "cloud/request.hpp"
#include "runtime/notification_inbox.hpp"
#include "runtime/window_problems.hpp"
#include "session/account.hpp"
#include "session/commands.hpp"
#include "session/session.hpp"
#include "session/site_block.hpp"
#include "store/focus_events.hpp"
#include "store/kv.hpp"
#include "store/statistics.hpp"
#include "updater/update_loop.hpp"
#include "updater/updater.hpp"

namespace tallowen::app {

namespace {

// The shapes of the subsystems' command functions, each turned into a handler by the template of its name:
// the handler fetches the states the function takes from the application, or answers that one is not managed.
using StoreCommand = Result<std::string> (*)(const store::Db&, const nlohmann::json&);
using AccountCommand = Result<std::string> (*)(const store::Db&, runtime::EventSink&, const nlohmann::json&);
using AccountQuery = Result<std::string> (*)(const store::Db&, runtime::EventSink&);
using SessionCommand = Result<std::string> (*)(runtime::App&, const session::SessionState&, const nlohmann::json&);
// Holds the session list while it works (sign-out, reconciliation of account data).
using SessionListCommand = Result<std::string> (*)(const store::Db&, cloud::SessionHooks&, const nlohmann::json&);
using UpdateCommand = std::string (*)(runtime::App&, const session::SessionState&, const updater::Updater&);
using ArgumentsOnly = Result<std::string> (*)(const nlohmann::json&);

template <StoreCommand command>
runtime::CommandReply with_db(runtime::App& app, const nlohmann::json& args) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return fail(runtime::state_not_managed(store::kDbStateName));
  return command(*store, args);
}

// `query` takes the store alone and answers text, or Result<std::string>.
template <auto query>
runtime::CommandReply db_query(runtime::App& app, const nlohmann::json&) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return fail(runtime::state_not_managed(store::kDbStateName));
  return query(*store);
}

template <AccountCommand command>
runtime::CommandReply with_account(runtime::App& app, const nlohmann::json& args) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return fail(runtime::state_not_managed(store::kDbStateName));
  return command(*store, app.shell(), args);
}

template <AccountQuery query>
runtime::CommandReply account_query(runtime::App& app, const nlohmann::json&) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return fail(runtime::state_not_managed(store::kDbStateName));
  return query(*store, app.shell());
}

template <SessionCommand command>
runtime::CommandReply with_sessions(runtime::App& app, const nlohmann::json& args) {
  const session::SessionState* sessions = app.state<session::SessionState>();
  if (sessions == nullptr) return fail(runtime::state_not_managed(session::kSessionStateName));
  return command(app, *sessions, args);
}

template <SessionListCommand command>
runtime::CommandReply with_session_list(runtime::App& app, const nlohmann::json& args) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return fail(runtime::state_not_managed(store::kDbStateName));
  const session::SessionState* sessions = app.state<session::SessionState>();
  if (sessions == nullptr) return fail(runtime::state_not_managed(session::kSessionStateName));
  session::SessionListHooks hooks(*sessions);
  return command(*store, hooks, args);
}

template <UpdateCommand command>
runtime::CommandReply with_updater(runtime::App& app, const nlohmann::json&) {
  const session::SessionState* sessions = app.state<session::SessionState>();
  if (sessions == nullptr) return fail(runtime::state_not_managed(session::kSessionStateName));
  const updater::Updater* updater = app.state<updater::Updater>();
  if (updater == nullptr) return fail(runtime::state_not_managed(updater::kUpdateStateName));
  return command(app, *sessions, *updater);
}

template <ArgumentsOnly command>
runtime::CommandReply arguments_only(runtime::App&, const nlohmann::json& args) {
  return command(args);
}

runtime::CommandReply site_blocking_available(runtime::App&, const nlohmann::json&) {
  return std::string(session::site_blocking_available() ? "true" : "false");
}

std::string update_status(runtime::App&, const session::SessionState& sessions, const updater::Updater& updater) {
  return updater::update_status(sessions, updater);
}

PayloadKey k(std::string_view key) { return PayloadKey{key, false}; }
PayloadKey optional_key(std::string_view key) { return PayloadKey{key, true}; }

std::vector<CommandSpec> build_table() {
  return {
      // Local store.
      {"db_load", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_load>},
      {"db_get_settings", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_get_settings>},
      {"db_set_settings", RunsOn::store, Gate::open, {Supplied::db}, {k("value")}, with_db<store::db_set_settings>},
      {"db_get_focus_sound", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_get_focus_sound>},
      {"db_set_focus_sound", RunsOn::store, Gate::open, {Supplied::db}, {k("value")},
       with_db<store::db_set_focus_sound>},
      {"db_save_blocklists", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("value"), k("expected")},
       with_db<cloud::db_save_blocklists>},
      {"db_save_sessions", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("value"), k("expected")},
       with_db<cloud::db_save_sessions>},
      {"db_record_focus", RunsOn::store, Gate::open, {Supplied::db}, {k("event")}, with_db<store::db_record_focus>},
      {"db_stats", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_stats>},
      {"db_recent_focus", RunsOn::store, Gate::open, {Supplied::db}, {k("limit")}, with_db<store::db_recent_focus>},
      {"db_focus_history_period", RunsOn::store, Gate::open, {Supplied::db}, {k("startMs"), k("endMs"), k("limit"), k("offset")},
       with_db<store::db_focus_history_period>},
      {"db_load_schedules", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_load_schedules>},
      {"db_blocklist_summaries", RunsOn::store, Gate::open, {Supplied::db}, {},
       with_db<store::db_blocklist_summaries>},
      {"db_save_schedules", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("schedules"), k("active"), k("expected")},
       with_db<cloud::db_save_schedules>},
      {"db_save_schedule_override", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("value"), k("expected")},
       with_db<cloud::db_save_schedule_override>},
      {"db_clear_schedule_override", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("expected")},
       with_db<cloud::db_clear_schedule_override>},
      {"db_get_data_owner", RunsOn::store, Gate::open, {Supplied::db}, {}, with_db<store::db_get_data_owner>},
      // Focus sessions.
      {"site_blocking_available", RunsOn::main, Gate::open, {}, {}, site_blocking_available},
      {"start_session", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("input"), k("expected")},
       with_sessions<session::start_session>},
      {"get_sessions", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {},
       with_sessions<session::get_sessions>},
      {"stop_session", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("id")},
       with_sessions<session::stop_session>},
      {"start_break", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("id")},
       with_sessions<session::start_break>},
      {"end_break", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("id")},
       with_sessions<session::end_break>},
      {"add_session_time", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("id"), k("minutes")},
       with_sessions<session::add_session_time>},
      {"add_session_targets", RunsOn::task, Gate::held, {Supplied::app, Supplied::session}, {k("id"), k("executables"), k("sites")},
       with_sessions<session::add_session_targets>},
      {"apply_account_snapshot", RunsOn::task, Gate::held, {Supplied::app}, {k("expected"), optional_key("snapshot")},
       with_session_list<cloud::apply_account_snapshot>},
      // Desktop shell.
      {"refresh_shortcuts", RunsOn::main, Gate::held, {Supplied::app}, {}, refresh_shortcuts},
      {"shortcuts_available", RunsOn::main, Gate::open, {Supplied::app}, {}, shortcuts_available},
      {"notification_inbox_list", RunsOn::store, Gate::held, {Supplied::app}, {k("owner")},
       runtime::notification_inbox_list},
      {"notification_inbox_read", RunsOn::store, Gate::held, {Supplied::app}, {k("owner")},
       runtime::notification_inbox_read},
      {"notification_inbox_remove", RunsOn::store, Gate::held, {Supplied::app}, {k("owner"), optional_key("id")},
       runtime::notification_inbox_remove},
      {"storage_notices", RunsOn::store, Gate::held, {Supplied::app}, {}, runtime::window_problems_command},
      {"storage_notice_dismiss", RunsOn::store, Gate::held, {Supplied::app}, {k("kind")},
       runtime::window_problem_dismiss},
      {"open_url", RunsOn::main, Gate::open, {}, {k("url")}, open_url},
      {"reveal_in_folder", RunsOn::main, Gate::open, {}, {k("path")}, reveal_in_folder},
      {"save_share_image", RunsOn::main, Gate::open, {}, {k("fileName"), k("dataB64")}, save_share_image},
      {"set_autostart", RunsOn::main, Gate::held, {Supplied::app}, {k("enabled")}, set_autostart},
      {"set_interface_language", RunsOn::main, Gate::held, {Supplied::app, Supplied::db}, {k("language")},
       set_interface_language},
      {"get_device_name", RunsOn::main, Gate::open, {}, {}, get_device_name},
      {"desktop_language", RunsOn::main, Gate::open, {}, {}, desktop_language},
      {"window_close_answer", RunsOn::main, Gate::held, {Supplied::app}, {k("choice")}, window_close_answer},
      // Installed applications.
      {"list_installed_apps", RunsOn::task, Gate::open, {}, {}, apps::list_installed_apps},
      {"pick_exe_file", RunsOn::task, Gate::open, {}, {}, apps::pick_exe_file},
      // Account service (sign-out and the snapshot hold the session list: they wait for it).
      {"auth_status", RunsOn::task, Gate::open, {Supplied::app}, {}, db_query<cloud::auth_status>},
      {"auth_login", RunsOn::task, Gate::open, {Supplied::app}, {k("email"), k("password")},
       with_db<cloud::auth_login>},
      {"auth_register", RunsOn::task, Gate::open, {Supplied::app}, {k("email"), k("password")},
       with_db<cloud::auth_register>},
      {"auth_logout", RunsOn::task, Gate::held, {Supplied::app}, {k("expected"), k("wipe")},
       with_session_list<cloud::auth_logout>},
      {"auth_profile", RunsOn::task, Gate::open, {Supplied::app}, {k("refresh")}, with_account<cloud::auth_profile>},
      {"auth_verify_email", RunsOn::task, Gate::open, {Supplied::app}, {k("code")},
       with_account<cloud::auth_verify_email>},
      {"auth_verify_email_request", RunsOn::task, Gate::open, {Supplied::app}, {},
       account_query<cloud::auth_verify_email_request>},
      {"auth_password_reset_request", RunsOn::task, Gate::open, {}, {k("email")},
       arguments_only<cloud::auth_password_reset_request>},
      {"sync_pull", RunsOn::task, Gate::open, {Supplied::app}, {k("expected")}, with_account<cloud::sync_pull>},
      {"sync_push", RunsOn::task, Gate::open, {Supplied::app},
       {k("blocklists"), k("sessions"), k("schedules"), k("expected"), optional_key("revision")},
       with_account<cloud::sync_push>},
      {"sync_base", RunsOn::store, Gate::open, {Supplied::app, Supplied::db}, {k("expected")},
       with_db<cloud::sync_base>},
      {"sync_adopt", RunsOn::store, Gate::open, {Supplied::app, Supplied::db},
       {k("expected"), k("seen"), k("merged"), k("snapshot")}, with_db<cloud::sync_adopt>},
      {"device_list", RunsOn::task, Gate::open, {Supplied::app}, {}, account_query<cloud::device_list>},
      {"register_device_cmd", RunsOn::task, Gate::open, {Supplied::app}, {}, db_query<cloud::register_device_cmd>},
      {"unpair_device", RunsOn::task, Gate::open, {Supplied::app}, {}, account_query<cloud::unpair_device>},
      {"account_delete", RunsOn::task, Gate::open, {Supplied::app}, {}, account_query<cloud::account_delete>},
      {"account_deletion_preview", RunsOn::task, Gate::open, {Supplied::app}, {},
       account_query<cloud::account_deletion_preview>},
      {"onboarding_submit", RunsOn::task, Gate::open, {Supplied::app}, {k("body"), k("expected")},
       with_account<cloud::onboarding_submit>},
      {"funnel_track", RunsOn::task, Gate::open, {Supplied::app}, {k("body")}, with_db<cloud::funnel_track>},
      {"feedback_list", RunsOn::task, Gate::open, {Supplied::app}, {k("sort")}, with_account<cloud::feedback_list>},
      {"feedback_submit", RunsOn::task, Gate::open, {Supplied::app}, {k("title"), k("body")},
       with_account<cloud::feedback_submit>},
      {"feedback_vote", RunsOn::task, Gate::open, {Supplied::app}, {k("id")}, with_account<cloud::feedback_vote>},
      {"feedback_unvote", RunsOn::task, Gate::open, {Supplied::app}, {k("id")}, with_account<cloud::feedback_unvote>},
      {"universities_search", RunsOn::task, Gate::open, {}, {k("query")}, arguments_only<cloud::universities_search>},
      {"account_service_status", RunsOn::task, Gate::held, {}, {optional_key("retry")},
       arguments_only<account_service_status>},
      {"focus_invite_send", RunsOn::task, Gate::held, {Supplied::app}, {k("input")}, send_focus_invite},
      {"focus_invite_accept", RunsOn::task, Gate::held, {Supplied::app}, {k("id"), k("expected")},
       with_account<cloud::focus_invite_accept>},
      {"focus_invite_decline", RunsOn::task, Gate::held, {Supplied::app}, {k("id")},
       with_account<cloud::focus_invite_decline>},
      {"focus_invite_pending", RunsOn::main, Gate::held, {Supplied::app}, {}, pending_focus_invites},
      // Study rooms.
      {"friend_focus_create", RunsOn::task, Gate::held, {Supplied::app}, {k("input")}, create_room},
      {"friend_focus_join", RunsOn::task, Gate::held, {Supplied::app}, {k("input")}, join_room},
      {"friend_focus_preview", RunsOn::task, Gate::held, {Supplied::app}, {k("code")}, preview_room},
      {"friend_focus_state", RunsOn::task, Gate::held, {Supplied::app}, {}, room_state},
      {"friend_focus_refresh", RunsOn::task, Gate::held, {Supplied::app}, {}, refresh_room},
      {"friend_focus_ready", RunsOn::task, Gate::held, {Supplied::app}, {k("ready")}, set_room_ready},
      {"friend_focus_start", RunsOn::task, Gate::held, {Supplied::app}, {}, start_room},
      {"friend_focus_leave", RunsOn::task, Gate::held, {Supplied::app}, {}, leave_room},
      {"friend_focus_select_blocklist", RunsOn::task, Gate::held, {Supplied::app}, {k("blocklistId")},
       select_room_blocklist},
      // Updates.
      {"update_status", RunsOn::task, Gate::held, {Supplied::app, Supplied::update, Supplied::session}, {},
       with_updater<update_status>},
      {"check_for_updates", RunsOn::task, Gate::held, {Supplied::app, Supplied::update, Supplied::session}, {},
       with_updater<updater::check_for_updates>},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command_spec(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace tallowen::app

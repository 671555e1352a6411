#include "app/commands.hpp"

#include <string_view>
#include <utility>

#include "app/embedded_account_service.hpp"
#include "app/global_shortcuts.hpp"
#include "app/invitation_commands.hpp"
#include "app/main_window.hpp"
#include "app/room_commands.hpp"
#include "app/system_commands.hpp"
#include "apps/commands.hpp"
#include "cloud/account_data.hpp"
#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "cloud/devices.hpp"
#include "cloud/feedback.hpp"
#include "cloud/onboarding.hpp"
#include "cloud/profile.hpp"
#include "store/kv.hpp"
#include "store/focus_events.hpp"
#include "store/statistics.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/notification_inbox.hpp"
#include "runtime/storage_notices.hpp"
#include "platform/log.hpp"
#include "session/session.hpp"
#include "session/site_block.hpp"
#include "session/account.hpp"
#include "session/commands.hpp"
#include "updater/update_loop.hpp"
#include "updater/updater.hpp"

namespace tallowen::app {

namespace {

void add(Router& router, std::string_view name, CommandBody body) {
  // A refusal here is a defect of this file (a name outside the table, or twice); the table test finds it.
  if (auto added = router.add(name, std::move(body)); !added)
    tallowen::platform::log_error("tallowen::app", "{}", added.error());
}

// A store command: the registered Db and the call's arguments.
using StoreCommand = tallowen::Result<std::string> (*)(const store::Db&, const nlohmann::json&);

CommandBody with_db(StoreCommand command) {
  return [command](runtime::App& app, const nlohmann::json& args) -> runtime::CommandReply {
    const store::Db* store = app.state<store::Db>();
    if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
    return command(*store, args);
  };
}

void add_store_commands(Router& router) {
  add(router, "db_load", with_db(store::db_load));
  add(router, "db_get_settings", with_db(store::db_get_settings));
  add(router, "db_set_settings", with_db(store::db_set_settings));
  add(router, "db_get_focus_sound", with_db(store::db_get_focus_sound));
  add(router, "db_set_focus_sound", with_db(store::db_set_focus_sound));
  add(router, "db_save_blocklists", with_db(cloud::db_save_blocklists));
  add(router, "db_save_sessions", with_db(cloud::db_save_sessions));
  add(router, "db_record_focus", with_db(store::db_record_focus));
  add(router, "db_stats", with_db(store::db_stats));
  add(router, "db_recent_focus", with_db(store::db_recent_focus));
  add(router, "db_focus_history_period", with_db(store::db_focus_history_period));
  add(router, "db_load_schedules", with_db(store::db_load_schedules));
  add(router, "db_save_schedules", with_db(cloud::db_save_schedules));
  add(router, "db_save_schedule_override", with_db(cloud::db_save_schedule_override));
  add(router, "db_clear_schedule_override", with_db(cloud::db_clear_schedule_override));
  add(router, "db_get_data_owner", with_db(store::db_get_data_owner));
}

// A session command: the application, the registered session state and the call's arguments.
using SessionCommand = tallowen::Result<std::string> (*)(runtime::App&, const session::SessionState&, const nlohmann::json&);

CommandBody with_sessions(SessionCommand command) {
  return [command](runtime::App& app, const nlohmann::json& args) -> runtime::CommandReply {
    const session::SessionState* sessions = app.state<session::SessionState>();
    if (sessions == nullptr) return tallowen::fail(runtime::state_not_managed(session::kSessionStateName));
    return command(app, *sessions, args);
  };
}

// An account command that holds the session list while it works (sign-out, reconciliation of account data).
using SessionListCommand = tallowen::Result<std::string> (*)(const store::Db&, cloud::SessionHooks&,
                                                             const nlohmann::json&);

CommandBody with_session_list(SessionListCommand command) {
  return [command](runtime::App& app, const nlohmann::json& args) -> runtime::CommandReply {
    const store::Db* store = app.state<store::Db>();
    if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
    const session::SessionState* sessions = app.state<session::SessionState>();
    if (sessions == nullptr) return tallowen::fail(runtime::state_not_managed(session::kSessionStateName));
    session::SessionListHooks hooks(*sessions);
    return command(*store, hooks, args);
  };
}

void add_session_commands(Router& router) {
  add(router, "site_blocking_available", [](runtime::App&, const nlohmann::json&) -> runtime::CommandReply {
    return std::string(session::site_blocking_available() ? "true" : "false");
  });
  add(router, "start_session", with_sessions(session::start_session));
  add(router, "get_sessions", with_sessions(session::get_sessions));
  add(router, "stop_session", with_sessions(session::stop_session));
  add(router, "start_break", with_sessions(session::start_break));
  add(router, "end_break", with_sessions(session::end_break));
  add(router, "add_session_time", with_sessions(session::add_session_time));
  add(router, "add_session_targets", with_sessions(session::add_session_targets));
  add(router, "apply_account_snapshot", with_session_list(cloud::apply_account_snapshot));
}

void add_shell_commands(Router& router) {
  add(router, "refresh_shortcuts", refresh_shortcuts);
  add(router, "open_url", open_url);
  add(router, "reveal_in_folder", reveal_in_folder);
  add(router, "save_share_image", save_share_image);
  add(router, "set_autostart", set_autostart);
  add(router, "set_interface_language", set_interface_language);
  add(router, "get_device_name", get_device_name);
  add(router, "desktop_language", desktop_language);
  add(router, "window_close_answer", window_close_answer);
  add(router, "notification_inbox_list", runtime::notification_inbox_list);
  add(router, "notification_inbox_read", runtime::notification_inbox_read);
  add(router, "notification_inbox_remove", runtime::notification_inbox_remove);
  add(router, "storage_notices", runtime::storage_notices_command);
  add(router, "storage_notice_dismiss", runtime::storage_notice_dismiss);
}

// An account command that needs the store and the shell (for the events it emits).
using AccountCommand = tallowen::Result<std::string> (*)(const store::Db&, runtime::EventSink&, const nlohmann::json&);
using AccountQuery = tallowen::Result<std::string> (*)(const store::Db&, runtime::EventSink&);

CommandBody with_account(AccountCommand command) {
  return [command](runtime::App& app, const nlohmann::json& args) -> runtime::CommandReply {
    const store::Db* store = app.state<store::Db>();
    if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
    return command(*store, app.shell(), args);
  };
}

CommandBody with_account(AccountQuery query) {
  return [query](runtime::App& app, const nlohmann::json&) -> runtime::CommandReply {
    const store::Db* store = app.state<store::Db>();
    if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
    return query(*store, app.shell());
  };
}

void add_account_commands(Router& router) {
  add(router, "auth_status", with_db([](const store::Db& store, const nlohmann::json&) -> Result<std::string> {
        return cloud::auth_status(store);
      }));
  add(router, "auth_login", with_db(cloud::auth_login));
  add(router, "auth_register", with_db(cloud::auth_register));
  add(router, "auth_logout", with_session_list(cloud::auth_logout));
  add(router, "auth_profile", with_account(cloud::auth_profile));
  add(router, "auth_verify_email", with_account(cloud::auth_verify_email));
  add(router, "auth_verify_email_request", with_account(cloud::auth_verify_email_request));
  add(router, "auth_password_reset_request", [](runtime::App&, const nlohmann::json& args) -> runtime::CommandReply {
    return cloud::auth_password_reset_request(args);
  });
  add(router, "sync_pull", with_account(cloud::sync_pull));
  add(router, "sync_push", with_account(cloud::sync_push));
  add(router, "device_list", with_account(cloud::device_list));
  add(router, "register_device_cmd", with_db([](const store::Db& store, const nlohmann::json&) -> Result<std::string> {
        return cloud::register_device_cmd(store);
      }));
  add(router, "unpair_device", with_account(cloud::unpair_device));
  add(router, "account_delete", with_account(cloud::account_delete));
  add(router, "account_deletion_preview", with_account(cloud::account_deletion_preview));
  add(router, "feedback_list", with_account(cloud::feedback_list));
  add(router, "feedback_submit", with_account(cloud::feedback_submit));
  add(router, "feedback_vote", with_account(cloud::feedback_vote));
  add(router, "feedback_unvote", with_account(cloud::feedback_unvote));
  add(router, "onboarding_submit", with_account(cloud::onboarding_submit));
  add(router, "funnel_track", with_db(cloud::funnel_track));
  add(router, "universities_search", [](runtime::App&, const nlohmann::json& args) -> runtime::CommandReply {
    return cloud::universities_search(args);
  });
  add(router, "account_service_status", [](runtime::App&, const nlohmann::json& args) -> runtime::CommandReply {
    return account_service_status(args);
  });
}

// The update commands: the registered session state and updater.
void add_update_commands(Router& router) {
  const auto with_updater = [](auto command) -> CommandBody {
    return [command](runtime::App& app, const nlohmann::json&) -> runtime::CommandReply {
      const session::SessionState* sessions = app.state<session::SessionState>();
      if (sessions == nullptr) return tallowen::fail(runtime::state_not_managed(session::kSessionStateName));
      const updater::Updater* updater = app.state<updater::Updater>();
      if (updater == nullptr) return tallowen::fail(runtime::state_not_managed(updater::kUpdateStateName));
      return command(app, *sessions, *updater);
    };
  };
  add(router, "update_status", with_updater([](runtime::App&, const session::SessionState& sessions,
                                                const updater::Updater& updater) {
        return updater::update_status(sessions, updater);
      }));
  add(router, "check_for_updates", with_updater(updater::check_for_updates));
}

}  // namespace

Router build_router() {
  Router router;
  add_store_commands(router);
  add_session_commands(router);
  add_shell_commands(router);
  add(router, "list_installed_apps", apps::list_installed_apps);
  add(router, "pick_exe_file", apps::pick_exe_file);
  add_account_commands(router);
  add_room_commands(router);
  add_invitation_commands(router);
  add_update_commands(router);
  return router;
}

}  // namespace tallowen::app

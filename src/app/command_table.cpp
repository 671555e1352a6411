#include "app/command_table.hpp"

namespace tallowen::app {

namespace {

constexpr RunsOn M = RunsOn::main;
constexpr RunsOn T = RunsOn::task;
constexpr Supplied H = Supplied::app;
constexpr Supplied Db = Supplied::db;
constexpr Supplied S = Supplied::session;
constexpr Supplied U = Supplied::update;

PayloadKey k(std::string_view key) { return PayloadKey{key, false}; }
PayloadKey optional_key(std::string_view key) { return PayloadKey{key, true}; }

std::vector<CommandSpec> build_table() {
  return {
      // Local store.
      {"db_load", M, {Db}, {}},
      {"db_get_settings", M, {Db}, {}},
      {"db_set_settings", M, {Db}, {k("value")}},
      {"db_get_focus_sound", M, {Db}, {}},
      {"db_set_focus_sound", M, {Db}, {k("value")}},
      {"db_save_blocklists", M, {H, Db}, {k("value"), k("expected")}},
      {"db_save_sessions", M, {H, Db}, {k("value"), k("expected")}},
      {"db_record_focus", M, {Db}, {k("event")}},
      {"db_stats", M, {Db}, {}},
      {"db_recent_focus", M, {Db}, {k("limit")}},
      {"db_focus_history_period", M, {Db}, {k("startMs"), k("endMs"), k("limit"), k("offset")}},
      {"db_load_schedules", M, {Db}, {}},
      {"db_save_schedules", M, {H, Db}, {k("schedules"), k("active"), k("expected")}},
      {"db_save_schedule_override", M, {H, Db}, {k("value"), k("expected")}},
      {"db_clear_schedule_override", M, {H, Db}, {k("expected")}},
      {"db_get_data_owner", M, {Db}, {}},
      // Focus sessions.
      {"site_blocking_available", M, {}, {}},
      {"start_session", T, {H, S}, {k("input"), k("expected")}},
      {"get_sessions", T, {H, S}, {}},
      {"stop_session", T, {H, S}, {k("id")}},
      {"start_break", T, {H, S}, {k("id")}},
      {"end_break", T, {H, S}, {k("id")}},
      {"add_session_time", T, {H, S}, {k("id"), k("minutes")}},
      {"add_session_targets", T, {H, S}, {k("id"), k("executables"), k("sites")}},
      {"apply_account_snapshot", T, {H}, {k("expected"), optional_key("snapshot")}},
      // Desktop shell.
      {"refresh_shortcuts", M, {H}, {}},
      {"notification_inbox_list", M, {H}, {k("owner")}},
      {"notification_inbox_read", M, {H}, {k("owner")}},
      {"notification_inbox_remove", M, {H}, {k("owner"), optional_key("id")}},
      {"storage_notices", M, {H}, {}},
      {"storage_notice_dismiss", M, {H}, {k("kind")}},
      {"open_url", M, {}, {k("url")}},
      {"reveal_in_folder", M, {}, {k("path")}},
      {"save_share_image", M, {}, {k("fileName"), k("dataB64")}},
      {"set_autostart", M, {H}, {k("enabled")}},
      {"set_interface_language", M, {H, Db}, {k("language")}},
      {"get_device_name", M, {}, {}},
      {"desktop_language", M, {}, {}},
      {"window_close_answer", M, {H}, {k("choice")}},
      // Installed applications.
      {"list_installed_apps", T, {}, {}},
      {"pick_exe_file", T, {}, {}},
      // Account service.
      {"auth_status", M, {H}, {}},
      {"auth_login", T, {H}, {k("email"), k("password")}},
      {"auth_register", T, {H}, {k("email"), k("password")}},
      {"auth_logout", T, {H}, {k("expected"), k("wipe")}},
      {"auth_profile", T, {H}, {k("refresh")}},
      {"auth_verify_email", T, {H}, {k("code")}},
      {"auth_verify_email_request", T, {H}, {}},
      {"auth_password_reset_request", T, {}, {k("email")}},
      {"sync_pull", T, {H}, {k("expected")}},
      {"sync_push", T, {H}, {k("blocklists"), k("sessions"), k("schedules"), k("expected")}},
      {"device_list", T, {H}, {}},
      {"register_device_cmd", T, {H}, {}},
      {"unpair_device", T, {H}, {}},
      {"account_delete", T, {H}, {}},
      {"account_deletion_preview", T, {H}, {}},
      {"onboarding_submit", T, {H}, {k("body"), k("expected")}},
      {"funnel_track", T, {H}, {k("body")}},
      {"feedback_list", T, {H}, {k("sort")}},
      {"feedback_submit", T, {H}, {k("title"), k("body")}},
      {"feedback_vote", T, {H}, {k("id")}},
      {"feedback_unvote", T, {H}, {k("id")}},
      {"universities_search", T, {}, {k("query")}},
      {"account_service_status", T, {}, {optional_key("retry")}},
      {"focus_invite_send", T, {H}, {k("input")}},
      {"focus_invite_accept", T, {H}, {k("id"), k("expected")}},
      {"focus_invite_decline", T, {H}, {k("id")}},
      {"focus_invite_pending", M, {H}, {}},
      // Study rooms.
      {"friend_focus_create", T, {H}, {k("input")}},
      {"friend_focus_join", T, {H}, {k("input")}},
      {"friend_focus_preview", T, {H}, {k("code")}},
      {"friend_focus_state", T, {H}, {}},
      {"friend_focus_refresh", T, {H}, {}},
      {"friend_focus_ready", T, {H}, {k("ready")}},
      {"friend_focus_start", T, {H}, {}},
      {"friend_focus_leave", T, {H}, {}},
      {"friend_focus_select_blocklist", T, {H}, {k("blocklistId")}},
      // Updates.
      {"update_status", T, {H, U, S}, {}},
      {"check_for_updates", T, {H, U, S}, {}},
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

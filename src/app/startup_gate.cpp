#include "app/startup_gate.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tallowen::app {

namespace {

constexpr std::array<std::string_view, 45> kDatabaseOnly{
    // The local store.
    "db_load", "db_get_settings", "db_set_settings", "db_get_focus_sound", "db_set_focus_sound",
    "db_save_blocklists", "db_save_sessions", "db_record_focus", "db_stats", "db_recent_focus",
    "db_focus_history_period", "db_load_schedules", "db_save_schedules", "db_save_schedule_override",
    "db_clear_schedule_override", "db_get_data_owner",
    // The account, on the store alone (sign-out and the snapshot hold the session list: they wait).
    "auth_status", "auth_login", "auth_register", "auth_profile", "auth_verify_email", "auth_verify_email_request",
    "auth_password_reset_request", "sync_pull", "sync_push", "device_list", "register_device_cmd", "unpair_device",
    "account_delete", "account_deletion_preview", "onboarding_submit", "funnel_track", "feedback_list",
    "feedback_submit", "feedback_vote", "feedback_unvote", "universities_search",
    // No state at all.
    "site_blocking_available", "open_url", "reveal_in_folder", "save_share_image", "get_device_name",
    "desktop_language", "list_installed_apps", "pick_exe_file"};

}  // namespace

bool needs_only_the_database(std::string_view command) {
  return std::ranges::find(kDatabaseOnly, command) != kDatabaseOnly.end();
}

bool StartupGate::admit(runtime::App& app, runtime::Invocation invocation) {
  if (open_ || needs_only_the_database(invocation.command)) return router_.invoke_handler(app, std::move(invocation));
  if (!router_.has(invocation.command)) return false;
  held_.push_back(std::move(invocation));
  return true;
}

void StartupGate::open(runtime::App& app) {
  open_ = true;
  while (!held_.empty()) {
    runtime::Invocation next = std::move(held_.front());
    held_.pop_front();
    (void)router_.invoke_handler(app, std::move(next));
  }
}

}  // namespace tallowen::app

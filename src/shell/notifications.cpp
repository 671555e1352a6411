#include "shell/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>

namespace tallowen::shell {

namespace {

std::mutex& notify_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Valid UTF-8 plain text without control characters (line breaks and tabs kept).
std::string printable(std::string_view raw) {
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  const std::string text(valid);
  g_free(valid);
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) continue;
    kept += c;
  }
  return kept;
}

}  // namespace

tallowen::Status init_notifications(std::string_view app_name) {
  std::lock_guard lock(notify_mutex());
  if (notify_is_initted()) return {};
  if (!notify_init(std::string(app_name).c_str())) return tallowen::fail("initialise desktop notifications failed");
  return {};
}

std::string notification_body(std::string_view body) {
  const std::string text = printable(body);
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

tallowen::Status show_desktop_notification(std::string_view title, std::string_view body) {
  const std::string summary = printable(title);
  const std::string text = notification_body(body);
  std::lock_guard lock(notify_mutex());
  if (!notify_is_initted()) return tallowen::fail("show notification: notifications are not initialised");
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    std::string cause = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return tallowen::fail(fmt::format("show notification: {}", cause));
  }
  return {};
}

}  // namespace tallowen::shell

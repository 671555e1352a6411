#include "shell/file_manager.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace tallowen::shell {

namespace {

constexpr std::string_view kTarget = "tallowen::shell";
// A file manager started for the call (D-Bus activation) answers once its window is up.
constexpr int kShowItemsTimeoutMs = 10'000;

std::string take_error(GError* error) {
  std::string cause = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return cause;
}

tallowen::Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return tallowen::fail(take_error(error));
  std::string text(uri);
  g_free(uri);
  return text;
}

tallowen::Status open_folder_of(const std::filesystem::path& file) {
  auto folder = file_uri(file.parent_path());
  if (!folder) return tallowen::fail(std::move(folder.error()));
  return launch_default_for(*folder);
}

}  // namespace

tallowen::Status launch_default_for(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return tallowen::fail(take_error(error));
}

tallowen::Status show_file_in_file_manager(const std::filesystem::path& file) {
  auto uri = file_uri(file);
  if (!uri) return tallowen::fail(std::move(uri.error()));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    tallowen::platform::log_info(kTarget, "no file manager to select the file ({}): its folder is opened",
                                 take_error(error));
    return open_folder_of(file);
  }
  const gchar* uris[] = {uri->c_str(), nullptr};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        const std::unique_ptr<std::filesystem::path> shown(static_cast<std::filesystem::path*>(user_data));
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (reply != nullptr) {
          g_variant_unref(reply);
          return;
        }
        tallowen::platform::log_info(kTarget, "no file manager selected the file ({}): its folder is opened",
                                     take_error(failure));
        if (auto opened = open_folder_of(*shown); !opened)
          tallowen::platform::log_warn(kTarget, "opening the folder failed: {}", opened.error());
      },
      new std::filesystem::path(file));
  g_object_unref(bus);
  return {};
}

}  // namespace tallowen::shell

#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>


namespace tallowen::shell {

namespace {

// The icon theme name of the application's icon, installed with the program.
constexpr const char* kApplicationIcon = "tallowen";
constexpr auto kHostAnswerDeadline = std::chrono::seconds(5);

struct MenuItemData {
  std::function<void(std::string)>* on_menu_item;
  std::string id;
};

}  // namespace

Tray::~Tray() {
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (icon_file_) {
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
  }
}

tallowen::Result<std::unique_ptr<Tray>> Tray::create(const runtime::TraySpec& spec, std::string_view indicator_id,
                                                     std::filesystem::path icon_folder,
                                                     std::function<void(std::string)> on_menu_item) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->icon_folder_ = std::move(icon_folder);
  tray->on_menu_item_ = std::move(on_menu_item);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first_entry = nullptr;
  for (const runtime::TrayMenuItem& item : spec.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (first_entry == nullptr) first_entry = entry;
    auto* data = new MenuItemData{&tray->on_menu_item_, item.id};
    g_signal_connect_data(
        entry, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer user_data) {
          auto* chosen = static_cast<MenuItemData*>(user_data);
          if (*chosen->on_menu_item) (*chosen->on_menu_item)(chosen->id);
        }),
        data, [](gpointer user_data, GClosure*) { delete static_cast<MenuItemData*>(user_data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  const std::string id(indicator_id);
  tray->indicator_ = app_indicator_new(id.c_str(), kApplicationIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) {
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return tallowen::fail("create the tray item failed");
  }
  g_signal_connect(tray->indicator_, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer user_data) {
                     static_cast<Tray*>(user_data)->host_answer_ = connected != FALSE;
                   }),
                   tray.get());
  app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
  // The host opens the menu on the primary click; the secondary activation (a middle click) chooses the first item.
  if (first_entry != nullptr) app_indicator_set_secondary_activate_target(tray->indicator_, first_entry);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);

  // The host answers through the session bus; run the main loop until it has (start-up only).
  GMainContext* context = g_main_context_default();
  bool timed_out = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(kHostAnswerDeadline).count()),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!tray->host_answer_ && !timed_out) g_main_context_iteration(context, TRUE);
  if (!timed_out) g_source_remove(timer);
  if (!tray->host_answer_) return tallowen::fail("no tray host answered within 5 s");
  if (!*tray->host_answer_) return tallowen::fail("no tray host (StatusNotifierWatcher) on the session bus");
  return tray;
}

tallowen::Status Tray::set_image(const std::optional<runtime::TrayImage>& image) {
  if (!image) {
    app_indicator_set_icon_full(indicator_, kApplicationIcon, app_indicator_get_title(indicator_));
  } else {
    // A fresh file name for every image: the host caches icons by name.
    const std::filesystem::path file = icon_folder_ / fmt::format("tray-{}.png", ++icon_serial_);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string cause = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return tallowen::fail(fmt::format("write tray image {}: {}", file.string(), cause));
    }
    app_indicator_set_icon_full(indicator_, file.c_str(), app_indicator_get_title(indicator_));
    if (icon_file_) {
      std::error_code ignored;
      std::filesystem::remove(*icon_file_, ignored);
    }
    icon_file_ = file;
    return {};
  }
  if (icon_file_) {
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
    icon_file_.reset();
  }
  return {};
}

}  // namespace tallowen::shell

#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/app_icon.hpp"


namespace tallowen::shell {

namespace {

// The render of the application's icon the tray host is given (it scales it to the panel).
constexpr int kTrayIconSize = 64;
constexpr auto kHostAnswerDeadline = std::chrono::seconds(5);

struct MenuItemData {
  std::function<void(std::string)>* on_menu_item;
  std::string id;
};

}  // namespace

Tray::~Tray() {
  if (answer_deadline_ != 0) g_source_remove(answer_deadline_);
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  std::error_code ignored;
  if (icon_file_) std::filesystem::remove(*icon_file_, ignored);
  if (!app_icon_file_.empty()) std::filesystem::remove(app_icon_file_, ignored);
}

tallowen::Result<std::unique_ptr<Tray>> Tray::create(const runtime::TraySpec& spec, std::string_view indicator_id,
                                                     std::filesystem::path icon_folder,
                                                     std::function<void(std::string)> on_menu_item,
                                                     std::function<void(tallowen::Status)> on_answer) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->icon_folder_ = std::move(icon_folder);
  tray->on_menu_item_ = std::move(on_menu_item);
  tray->on_answer_ = std::move(on_answer);
  auto app_icon = write_app_icon_file(tray->icon_folder_, kTrayIconSize);
  if (!app_icon) return tallowen::fail(fmt::format("tray icon: {}", app_icon.error()));
  tray->app_icon_file_ = std::move(*app_icon);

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
    tray->menu_items_.emplace_back(item.id, entry);
  }
  gtk_widget_show_all(menu);

  const std::string id(indicator_id);
  tray->indicator_ =
      app_indicator_new(id.c_str(), tray->app_icon_file_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) {
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return tallowen::fail("create the tray item failed");
  }
  // The host answers through the session bus, while the main loop goes on.
  tray->answer_deadline_ = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(kHostAnswerDeadline).count()),
      +[](gpointer user_data) -> gboolean {
        auto* waiting = static_cast<Tray*>(user_data);
        waiting->answer_deadline_ = 0;
        waiting->answer(false, tallowen::fail("no tray host answered within 5 s"));
        return G_SOURCE_REMOVE;
      },
      tray.get());
  // The item registers again by itself whenever a host (the watcher's bus name) appears.
  g_signal_connect(tray->indicator_, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer user_data) {
                     if (connected != FALSE) {
                       static_cast<Tray*>(user_data)->answer(true, {});
                     } else {
                       static_cast<Tray*>(user_data)->answer(
                           false, tallowen::fail("no tray host (StatusNotifierWatcher) on the session bus"));
                     }
                   }),
                   tray.get());
  app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
  // The host opens the menu on the primary click; the secondary activation (a middle click) chooses the first item.
  if (first_entry != nullptr) app_indicator_set_secondary_activate_target(tray->indicator_, first_entry);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void Tray::answer(bool host_there, tallowen::Status answer) {
  if (answer_deadline_ != 0) {
    g_source_remove(answer_deadline_);
    answer_deadline_ = 0;
  }
  if (host_there_ == host_there) return;
  host_there_ = host_there;
  if (on_answer_) on_answer_(std::move(answer));
}

void Tray::set_menu_texts(const std::vector<runtime::TrayMenuItem>& menu) {
  for (const auto& [id, entry] : menu_items_) {
    for (const runtime::TrayMenuItem& item : menu) {
      if (item.id == id) gtk_menu_item_set_label(GTK_MENU_ITEM(entry), item.text.c_str());
    }
  }
}

tallowen::Status Tray::set_image(const std::optional<runtime::TrayImage>& image) {
  if (!image) {
    app_indicator_set_icon_full(indicator_, app_icon_file_.c_str(), app_indicator_get_title(indicator_));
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

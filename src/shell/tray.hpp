// The tray icon as a StatusNotifierItem (libayatana-appindicator) with its menu. A tray host (the panel's
// StatusNotifierWatcher) must take the item for anyone to see it: the tray reports whether one is there, and
// keeps the item for the run, so that a host that comes later (a panel started after the application, an
// extension enabled later) takes it then. The host opens the menu on a left click and never reports it, so no
// click reaches the application: the item's secondary activation (a middle click) chooses the menu's first item
// instead, and only menu items reach the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/shell.hpp"
#include "platform/result.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tallowen::shell {

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the item "indicator_id" with the described tooltip and menu and shows it. The tray host's answers come
  // later, from the main loop, to `on_answer`: success when a host took the item, a failure when none is there
  // (none answered within 5 s, or the host went away); again at each change. `on_menu_item` receives the id of a
  // chosen menu item (main thread). Images are written as PNG files into `icon_folder` (the item names its icon
  // by file).
  static tallowen::Result<std::unique_ptr<Tray>> create(const runtime::TraySpec& spec, std::string_view indicator_id,
                                                        std::filesystem::path icon_folder,
                                                        std::function<void(std::string)> on_menu_item,
                                                        std::function<void(tallowen::Status)> on_answer);

  // Replaces the image; none restores the application's icon (a PNG render written into the icon folder).
  tallowen::Status set_image(const std::optional<runtime::TrayImage>& image);
  // Gives the menu items (matched by id) the texts of `menu`.
  void set_menu_texts(const std::vector<runtime::TrayMenuItem>& menu);

 private:
  Tray() = default;
  // Hands a host's answer on when it differs from the last one.
  void answer(bool host_there, tallowen::Status answer);

  AppIndicator* indicator_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> menu_items_;  // by id, owned by the menu
  std::filesystem::path icon_folder_;
  std::filesystem::path app_icon_file_;
  std::optional<std::filesystem::path> icon_file_;
  unsigned icon_serial_ = 0;
  std::function<void(std::string)> on_menu_item_;
  std::function<void(tallowen::Status)> on_answer_;
  std::optional<bool> host_there_;  // as last answered
  unsigned answer_deadline_ = 0;   // the GLib source of the 5 s deadline while no answer came
};

}  // namespace tallowen::shell

// The tray icon as a StatusNotifierItem (libayatana-appindicator) with its menu. A tray host (the panel's
// StatusNotifierWatcher) must take the item: without one nobody could see the icon, so creation fails and
// closing the window then ends the application instead of hiding it. The host opens the menu on a left click
// and never reports it, so no click reaches the application: the item's secondary activation (a middle click)
// chooses the menu's first item instead, and only menu items reach the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/shell.hpp"
#include "platform/result.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tallowen::shell {

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the item "indicator_id" with the described tooltip and menu, shows it, and waits on the main loop (at
  // most 5 s) for the tray host's answer. `on_menu_item` receives the id of a chosen menu item (main thread).
  // Images are written as PNG files into `icon_folder` (the item names its icon by file).
  static tallowen::Result<std::unique_ptr<Tray>> create(const runtime::TraySpec& spec, std::string_view indicator_id,
                                                        std::filesystem::path icon_folder,
                                                        std::function<void(std::string)> on_menu_item);

  // Replaces the image; none restores the application's icon.
  tallowen::Status set_image(const std::optional<runtime::TrayImage>& image);

 private:
  Tray() = default;

  AppIndicator* indicator_ = nullptr;
  std::filesystem::path icon_folder_;
  std::optional<std::filesystem::path> icon_file_;
  unsigned icon_serial_ = 0;
  std::function<void(std::string)> on_menu_item_;
  std::optional<bool> host_answer_;
};

}  // namespace tallowen::shell

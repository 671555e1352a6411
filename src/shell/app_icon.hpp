// The application's icon, compiled in as PNG renders of packaging/tallowen.svg (resources/icons): windows and the
// tray take these, so the desktop program needs no SVG loader for its own icon. Main thread only.
#pragma once

#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace tallowen::shell {

struct AppIconPng {
  int size = 0;  // width and height in pixels
  std::span<const unsigned char> png;
};

// Every render, smallest first (the table generated at build time).
std::span<const AppIconPng> app_icon_pngs();

// Makes the renders the default icon of every window of the program.
tallowen::Status use_app_icon_for_windows();

// Writes the render of that size as "tallowen-<size>.png" into the folder and answers its path (tray hosts take
// an icon by file). Fails for a size without a render.
tallowen::Result<std::filesystem::path> write_app_icon_file(const std::filesystem::path& folder, int size);

}  // namespace tallowen::shell

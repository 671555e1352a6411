// Icon images for the installed-application list: a renderer that turns image files (SVG, XPM, PNG of any size)
// into PNGs of a given size, many in one call. Only the desktop program installs one, and its renderer works in a
// child process (icon_helper.hpp), so that no image loader of other programs' icons enters the window's process;
// every other program (and every test that does not install one) has none.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// PNG bytes of each image scaled to fit `size` x `size` pixels, in the images' order; each fails on its own.
using IconRenderer = std::vector<Result<std::string>> (*)(const std::vector<std::filesystem::path>& images, int size);

// Installs the renderer for the whole process; null removes it. Safe from any thread.
void install_icon_renderer(IconRenderer renderer);

// Whether a renderer is installed.
bool icon_renderer_installed();

// Renders through the installed renderer. Without one each image fails "render {path}: no image renderer in this
// program".
std::vector<Result<std::string>> render_icon_pngs(const std::vector<std::filesystem::path>& images, int size);

}  // namespace tallowen::platform

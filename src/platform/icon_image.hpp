// Icon images for the installed-application list: a renderer that turns any image file (SVG, XPM, PNG of
// any size) into a PNG of a given size. Only the desktop program links an image library, so it installs the
// renderer at start; every other program (and every test that does not install one) has none.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

// PNG bytes of the image scaled to fit `size` x `size` pixels.
using IconRenderer = Result<std::string> (*)(const std::filesystem::path& image, int size);

// Installs the renderer for the whole process; null removes it. Safe from any thread.
void install_icon_renderer(IconRenderer renderer);

// Whether a renderer is installed.
bool icon_renderer_installed();

// Renders through the installed renderer. Fails "render {path}: no image renderer in this program" without one.
Result<std::string> render_icon_png(const std::filesystem::path& image, int size);

}  // namespace tallowen::platform

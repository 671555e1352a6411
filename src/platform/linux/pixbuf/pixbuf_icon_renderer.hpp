// The icon renderer of the desktop program, through GdkPixbuf (its SVG loader comes from librsvg).
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tallowen::platform {

// PNG bytes of the image scaled to fit `size` x `size`, aspect ratio kept. Errors read "render {path}: cause".
Result<std::string> render_icon_with_pixbuf(const std::filesystem::path& image, int size);

}  // namespace tallowen::platform

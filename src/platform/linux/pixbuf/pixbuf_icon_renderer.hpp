// The icon renderer of the desktop program's icon helper child, through GdkPixbuf (its SVG loader comes from
// librsvg).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// PNG bytes of each image scaled to fit `size` x `size`, aspect ratio kept, in order (an IconRenderer). Errors
// read "render {path}: cause".
std::vector<Result<std::string>> render_icons_with_pixbuf(const std::vector<std::filesystem::path>& images, int size);

}  // namespace tallowen::platform

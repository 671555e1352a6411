// The icon renderer of the desktop program's icon helper child, through GdkPixbuf (its SVG loader comes from
// librsvg).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// The largest icon file read; a theme's largest scalable icons are a few hundred KiB.
inline constexpr uint64_t kMaxIconBytes = uint64_t{8} << 20;

// PNG bytes of each image scaled to fit `size` x `size`, aspect ratio kept, in order (an IconRenderer). Errors
// read "render {path}: cause"; only a regular file of at most kMaxIconBytes is read.
std::vector<Result<std::string>> render_icons_with_pixbuf(const std::vector<std::filesystem::path>& images, int size);

}  // namespace tallowen::platform

#include "platform/icon_image.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tallowen::platform {

namespace {

std::atomic<IconRenderer> installed_renderer{nullptr};

}  // namespace

void install_icon_renderer(IconRenderer renderer) { installed_renderer.store(renderer); }

bool icon_renderer_installed() { return installed_renderer.load() != nullptr; }

Result<std::string> render_icon_png(const std::filesystem::path& image, int size) {
  const IconRenderer renderer = installed_renderer.load();
  if (renderer == nullptr) return fail(fmt::format("render {}: no image renderer in this program", image.string()));
  return renderer(image, size);
}

}  // namespace tallowen::platform

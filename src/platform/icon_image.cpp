#include "platform/icon_image.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tallowen::platform {

namespace {

std::atomic<IconRenderer> installed_renderer{nullptr};

}  // namespace

void install_icon_renderer(IconRenderer renderer) { installed_renderer.store(renderer); }

bool icon_renderer_installed() { return installed_renderer.load() != nullptr; }

std::vector<Result<std::string>> render_icon_pngs(const std::vector<std::filesystem::path>& images, int size) {
  if (const IconRenderer renderer = installed_renderer.load(); renderer != nullptr) return renderer(images, size);
  std::vector<Result<std::string>> failed;
  for (const std::filesystem::path& image : images)
    failed.push_back(fail(fmt::format("render {}: no image renderer in this program", image.string())));
  return failed;
}

}  // namespace tallowen::platform

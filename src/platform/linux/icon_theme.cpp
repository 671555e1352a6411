#include "platform/linux/icon_theme.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "platform/linux/key_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/base64.hpp"
#include "platform/icon_image.hpp"

namespace tallowen::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr int kMaxDirectPngWidth = 64;  // wider PNGs are scaled down when a renderer is installed

struct ThemeFolder {
  std::string subdir;
  int size = 0;  // 0: scalable or unknown
  int scale = 1;
};

// Icon-theme lists are separated by commas.
std::vector<std::string> comma_list(std::optional<std::string_view> raw) {
  std::vector<std::string> items;
  std::string_view text = raw.value_or("");
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

int parse_int(std::string_view text, int fallback) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

std::optional<IconFormat> format_of(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".png") return IconFormat::png;
  if (extension == ".svg") return IconFormat::svg;
  if (extension == ".xpm") return IconFormat::xpm;
  return std::nullopt;
}

// Lower is better: a PNG near the preferred size, an SVG, another PNG, an XPM.
int quality_of(IconFormat format, int size, int scale, int preferred) {
  switch (format) {
    case IconFormat::png:
      if (size >= 32 && size <= 256) return std::abs(size - preferred) + (scale == 1 ? 0 : 1);
      return 2000 + std::abs(size - preferred);
    case IconFormat::svg: return 1000;
    case IconFormat::xpm: return 3000;
  }
  return 4000;
}

// The theme's folders and parents from the first index.theme found.
struct ThemeIndex {
  std::vector<ThemeFolder> folders;
  std::vector<std::string> inherits;
};

std::optional<ThemeIndex> read_theme_index(const std::vector<fs::path>& data_dirs, const std::string& theme) {
  for (const fs::path& data_dir : data_dirs) {
    auto text = read_file_if_exists(data_dir / "icons" / theme / "index.theme");
    if (!text || !*text) continue;
    auto file = parse_key_file(**text);
    if (!file) return std::nullopt;
    const KeyFileGroup* header = file->group("Icon Theme");
    if (header == nullptr) return std::nullopt;
    ThemeIndex index;
    index.inherits = comma_list(header->raw("Inherits"));
    std::vector<std::string> directories = comma_list(header->raw("Directories"));
    const std::vector<std::string> scaled = comma_list(header->raw("ScaledDirectories"));
    directories.insert(directories.end(), scaled.begin(), scaled.end());
    for (const std::string& subdir : directories) {
      ThemeFolder folder{subdir, 0, 1};
      if (const KeyFileGroup* group = file->group(subdir)) {
        const std::string_view type = group->raw("Type").value_or("Threshold");
        folder.size = type == "Scalable" ? 0 : parse_int(group->raw("Size").value_or(""), 0);
        folder.scale = parse_int(group->raw("Scale").value_or("1"), 1);
      }
      index.folders.push_back(std::move(folder));
    }
    return index;
  }
  return std::nullopt;
}

}  // namespace

IconLocator::IconLocator(const std::vector<fs::path>& data_dirs, const std::vector<std::string>& themes,
                         const std::set<std::string>& wanted, int preferred_size) {
  if (wanted.empty()) return;
  std::vector<std::string> chain(themes.begin(), themes.end());
  std::vector<ThemeIndex> indexes;
  for (std::size_t i = 0; i < chain.size() && i < 16; ++i) {
    std::optional<ThemeIndex> index = read_theme_index(data_dirs, chain[i]);
    if (!index) index = ThemeIndex{};
    for (const std::string& parent : index->inherits) {
      if (parent != "hicolor" && std::ranges::find(chain, parent) == chain.end()) chain.push_back(parent);
    }
    indexes.push_back(std::move(*index));
  }
  chain.resize(indexes.size());
  if (std::ranges::find(chain, "hicolor") == chain.end()) {
    chain.emplace_back("hicolor");
    indexes.push_back(read_theme_index(data_dirs, "hicolor").value_or(ThemeIndex{}));
  }

  auto offer = [&](const fs::path& file, std::size_t rank, int size, int scale) {
    const std::optional<IconFormat> format = format_of(file);
    if (!format) return;
    const std::string name = file.stem().string();
    if (!wanted.contains(name)) return;
    Candidate candidate{IconFile{file, *format}, rank, quality_of(*format, size, scale, preferred_size)};
    const auto found = best_.find(name);
    if (found == best_.end()) {
      best_.emplace(name, std::move(candidate));
    } else if (std::tie(candidate.theme_rank, candidate.quality) <
               std::tie(found->second.theme_rank, found->second.quality)) {
      found->second = std::move(candidate);
    }
  };
  auto scan_folder = [&](const fs::path& folder, std::size_t rank, int size, int scale) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      offer(it->path(), rank, size, scale);
    }
  };
  for (std::size_t rank = 0; rank < chain.size(); ++rank) {
    for (const fs::path& data_dir : data_dirs) {
      const fs::path theme_dir = data_dir / "icons" / chain[rank];
      for (const ThemeFolder& folder : indexes[rank].folders) {
        scan_folder(theme_dir / folder.subdir, rank, folder.size, folder.scale);
      }
    }
  }
  for (const fs::path& data_dir : data_dirs) scan_folder(data_dir / "pixmaps", chain.size(), 0, 1);
}

std::optional<IconFile> IconLocator::find(const std::string& name) const {
  const auto found = best_.find(name);
  if (found == best_.end()) return std::nullopt;
  return found->second.file;
}

namespace {

// The PNG bytes to use as they are: a PNG file up to kMaxDirectPngWidth pixels wide, or any PNG when no renderer
// is installed; none when the file is to be rendered. Fails when a PNG file cannot be read or is no PNG.
tallowen::Result<std::optional<std::string>> direct_png(const IconFile& icon) {
  if (icon.format != IconFormat::png) return std::nullopt;
  auto bytes = read_file(icon.path);
  if (!bytes) return tallowen::fail(bytes.error());
  if (!bytes->starts_with(kPngSignature) || bytes->size() < 24)
    return tallowen::fail(fmt::format("icon {}: not a PNG file", icon.path.string()));
  // The IHDR chunk follows the signature: length, type, then the width as a big-endian number.
  const auto* header = reinterpret_cast<const unsigned char*>(bytes->data());
  const uint32_t width = (uint32_t{header[16]} << 24) | (uint32_t{header[17]} << 16) | (uint32_t{header[18]} << 8) |
                         uint32_t{header[19]};
  if (width <= kMaxDirectPngWidth || !icon_renderer_installed()) return std::move(*bytes);
  return std::nullopt;
}

std::string png_data_url(std::string_view png) {
  return "data:image/png;base64," + base64_encode(png);
}

}  // namespace

std::vector<tallowen::Result<std::string>> icon_data_urls(const std::vector<IconFile>& icons, int size) {
  std::vector<tallowen::Result<std::string>> urls;
  std::vector<std::size_t> to_render;
  std::vector<std::filesystem::path> images;
  for (const IconFile& icon : icons) {
    auto direct = direct_png(icon);
    if (direct && !*direct) {
      to_render.push_back(urls.size());
      images.push_back(icon.path);
      urls.push_back(std::string());
    } else {
      urls.push_back(direct ? png_data_url(**direct) : tallowen::Result<std::string>(tallowen::fail(direct.error())));
    }
  }
  if (images.empty()) return urls;
  std::vector<tallowen::Result<std::string>> rendered = render_icon_pngs(images, size);
  for (std::size_t i = 0; i < to_render.size(); ++i) {
    tallowen::Result<std::string>& url = urls[to_render[i]];
    if (i >= rendered.size()) {
      url = tallowen::fail(fmt::format("render {}: no answer from the renderer", images[i].string()));
    } else if (!rendered[i]) {
      url = tallowen::fail(std::move(rendered[i].error()));
    } else {
      url = png_data_url(*rendered[i]);
    }
  }
  return urls;
}

tallowen::Result<std::string> icon_data_url(const IconFile& icon, int size) {
  return std::move(icon_data_urls({icon}, size).front());
}

}  // namespace tallowen::platform

// Icon look-up in the desktop's icon themes: the chosen theme and the themes it inherits, then hicolor, then
// the pixmaps folders. One pass over the themes' folders serves every name of one scan.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

enum class IconFormat { png, svg, xpm };

struct IconFile {
  std::filesystem::path path;
  IconFormat format = IconFormat::png;
};

class IconLocator {
 public:
  // Indexes the icons named in `wanted` under <data dir>/icons/<theme>/ for `themes` (their parents by
  // "Inherits", then hicolor) and under <data dir>/pixmaps/.
  IconLocator(const std::vector<std::filesystem::path>& data_dirs, const std::vector<std::string>& themes,
              const std::set<std::string>& wanted, int preferred_size);

  // The best file for the name: the first theme that has it wins; within it a PNG near the preferred size
  // (32 to 256 pixels), then an SVG, then any PNG, then XPM. None when no theme or pixmaps folder has it.
  std::optional<IconFile> find(const std::string& name) const;

 private:
  struct Candidate {
    IconFile file;
    std::size_t theme_rank = 0;  // pixmaps folders rank after every theme
    int quality = 0;             // lower is better
  };
  std::map<std::string, Candidate> best_;
};

// The icon as a PNG data URL ("data:image/png;base64,..."): a PNG file up to 64 pixels wide is used as it is;
// other images go through the installed icon renderer at `size` pixels (a large PNG is used as it is when there
// is none). Fails when the file cannot be read or turned into a PNG.
tallowen::Result<std::string> icon_data_url(const IconFile& icon, int size);
// The same for many icons, in order, with one call of the renderer for all that need it.
std::vector<tallowen::Result<std::string>> icon_data_urls(const std::vector<IconFile>& icons, int size);

}  // namespace tallowen::platform

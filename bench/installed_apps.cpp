// One full scan of the installed applications (the list is scanned again on every call).
//   InstalledAppsScan/500: a tree of 500 desktop entries (each with its own program on PATH, every other one
//   with a theme PNG icon, every tenth with an SVG icon that is rendered), in a user folder and a system folder,
//   with 50 user entries overriding system ones. Wall time per scan; the counter "apps" is the list's length.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "apps/listing.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"

namespace {

namespace fs = std::filesystem;

// A 2 x 2 PNG image.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00,
    0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0x21, 0x27, 0xf7, 0x1f, 0x84, 0x19, 0x60, 0x0c, 0x00,
    0x47, 0x34, 0x08, 0x0d, 0x66, 0xc8, 0x0e, 0xa9, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class AppTree {
 public:
  explicit AppTree(int entries) {
    char pattern[] = "/tmp/tallowen-apps-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    write(root_ / "system/icons/hicolor/index.theme",
          "[Icon Theme]\nDirectories=48x48/apps,scalable/apps\n\n[48x48/apps]\nSize=48\n\n"
          "[scalable/apps]\nSize=128\nType=Scalable\n");
    for (int i = 0; i < entries; ++i) {
      const std::string program = fmt::format("bench-program-{}", i);
      write(root_ / "bin" / program, "#!/bin/sh\nexit 0\n");
      fs::permissions(root_ / "bin" / program, fs::perms::owner_all);
      const std::string entry = fmt::format(
          "[Desktop Entry]\nType=Application\nName=Program {}\nName[fr]=Programme {}\nComment=A program\n"
          "Exec={} --open %U\nIcon={}\nCategories=Utility;\n",
          i, i, program, program);
      write(root_ / "system/applications" / (program + ".desktop"), entry);
      if (i % 10 == 0) write(root_ / "home/applications" / (program + ".desktop"), entry);
      if (i % 10 == 1) {
        write(root_ / "system/icons/hicolor/scalable/apps" / (program + ".svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" "
              "height=\"16\" fill=\"#3a7\"/></svg>");
      } else if (i % 2 == 0) {
        write(root_ / "system/icons/hicolor/48x48/apps" / (program + ".png"),
              std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
      }
    }
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    ::setenv("TALLOWEN_SYSROOT", (root_ / "sysroot").c_str(), 1);
    ::setenv("PATH", fmt::format("{}:/usr/bin:/bin", (root_ / "bin").string()).c_str(), 1);
    ::setenv("LANG", "fr_FR.UTF-8", 1);
  }
  ~AppTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

void InstalledAppsScan(benchmark::State& state) {
  const AppTree tree(static_cast<int>(state.range(0)));
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_with_pixbuf);
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto apps = tallowen::apps::installed_apps();
    listed = apps.size();
    benchmark::DoNotOptimize(apps.data());
  }
  state.counters["apps"] = static_cast<double>(listed);
}
BENCHMARK(InstalledAppsScan)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

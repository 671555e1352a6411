// A small file system of its own (a tmpfs of a few KiB mounted on a temporary folder), for tests of what a full
// disk does; filling it and freeing it again are explicit steps. Mounting needs CAP_SYS_ADMIN: tests skip
// without it (mounted() is false).
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/test_env.hpp"

namespace tallowen::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const std::string options = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Takes every free byte with one file.
  void fill() {
    std::ofstream filler(filler_path(), std::ios::binary);
    const std::string chunk(512, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
  }
  void free() { std::filesystem::remove(filler_path()); }

 private:
  std::filesystem::path filler_path() const { return dir_.path() / "filler"; }

  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tallowen::test

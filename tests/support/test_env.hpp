// Shared test helpers: temporary folders, fixture paths, built program paths.
#pragma once

#include <filesystem>
#include <string>

namespace tallowen::test {

// A fresh folder under the system temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; fails the test when it cannot.
std::string read_file(const std::filesystem::path& path);

// The paths of this checkout and build tree are known to this file alone, so that no other test file's compile
// names them (a compiler cache then serves every other file to any checkout).
// <source folder>/<relative>
std::filesystem::path source_path(const std::string& relative);
// tests/fixtures/<relative>
std::filesystem::path fixture_path(const std::string& relative);
// <build folder>/<relative>
std::filesystem::path build_path(const std::string& relative);
// A program built by this build tree, such as "tallowen-blocker-service".
std::filesystem::path built_program(const std::string& name);
// The block page as the build ships it beside the program (with the front end's fonts), else the source copy.
std::filesystem::path shipped_block_page();

}  // namespace tallowen::test

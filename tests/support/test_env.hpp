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

// tests/fixtures/<relative>
std::filesystem::path fixture_path(const std::string& relative);
// A program built by this build tree, such as "tallowen-blocker-service".
std::filesystem::path built_program(const std::string& name);

}  // namespace tallowen::test

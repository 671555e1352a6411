#include "support/test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tallowen::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(TALLOWEN_SOURCE_DIR) / relative;
}

std::filesystem::path fixture_path(const std::string& relative) {
  return std::filesystem::path(TALLOWEN_FIXTURES_DIR) / relative;
}

std::filesystem::path build_path(const std::string& relative) {
  return std::filesystem::path(TALLOWEN_BINARY_DIR) / relative;
}

std::filesystem::path built_program(const std::string& name) { return build_path(name); }

std::filesystem::path shipped_block_page() {
  const auto built = build_path("resources/blocked.html");
  if (std::filesystem::exists(built)) return built;
  return source_path("resources/blocked.html");
}

}  // namespace tallowen::test

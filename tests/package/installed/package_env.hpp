// What the package's tests share: the package file this build made, a wait on what another process brings
// about, and a file's text.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {

// The package this build's `./x package` made, unless TALLOWEN_PACKAGE names one.
inline std::optional<std::filesystem::path> package_file() {
  if (const char* named = std::getenv("TALLOWEN_PACKAGE"); named != nullptr && *named != '\0') return std::filesystem::path(named);
  const std::filesystem::path folder = source_path("build/package");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(fmt::format("tallowen_{}_", config::kVersion)) && name.ends_with(".deb")) return entry.path();
  }
  return std::nullopt;
}

// Waits for a condition another process brings about.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tallowen::test

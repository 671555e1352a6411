// A temporary system root (with a plain hosts file) and ProgramData folder for in-process tests of the
// blocker service's modules, set in the environment while the object lives, and the service log read back as
// lines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/blocker_log.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {

class BlockerEnvironment {
 public:
  BlockerEnvironment() {
    std::filesystem::create_directories(program_data());
    write_file(root_.path() / "etc" / "hosts", "127.0.0.1 localhost\n");
    remember("TALLOWEN_SYSROOT");
    remember("ProgramData");
    ::setenv("TALLOWEN_SYSROOT", root_.path().c_str(), 1);
    ::setenv("ProgramData", program_data().c_str(), 1);
  }
  ~BlockerEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  BlockerEnvironment(const BlockerEnvironment&) = delete;
  BlockerEnvironment& operator=(const BlockerEnvironment&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path program_data() const { return root_.path() / "ProgramData"; }
  std::filesystem::path log_path() const { return program_data() / "tallowen-blocker.log"; }
  std::filesystem::path socket_path() const { return root_.path() / "run" / "tallowen" / "blocker.sock"; }

  // The messages of the service log (the text after "] "), in order; none when there is no log.
  std::vector<std::string> log_messages() const { return blocker_log_messages(log_path()); }

 private:
  void remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  TempDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tallowen::test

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
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {

class BlockerEnvironment {
 public:
  BlockerEnvironment() {
    std::filesystem::create_directories(program_data());
    write_file(root_.path() / "etc" / "hosts", "127.0.0.1 localhost\n");
    environment_.set("TALLOWEN_SYSROOT", root_.path().string());
    environment_.set("ProgramData", program_data().string());
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path program_data() const { return root_.path() / "ProgramData"; }
  std::filesystem::path log_path() const { return program_data() / "tallowen-blocker.log"; }
  std::filesystem::path socket_path() const { return root_.path() / "run" / "tallowen" / "blocker.sock"; }

  // The messages of the service log (the text after "] "), in order; none when there is no log.
  std::vector<std::string> log_messages() const { return blocker_log_messages(log_path()); }

 private:
  TempDir root_;
  ScopedEnvironment environment_;
};

}  // namespace tallowen::test

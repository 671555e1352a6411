// The blocker service's log as tests read it: the message of each line, without its time and process id.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace tallowen::test {

// The messages of the log at `path` (the text after "] "), in order; none when there is no log.
inline std::vector<std::string> blocker_log_messages(const std::filesystem::path& path) {
  std::vector<std::string> messages;
  if (!std::filesystem::exists(path)) return messages;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find("] ");
    messages.push_back(start == std::string::npos ? line : line.substr(start + 2));
  }
  return messages;
}

}  // namespace tallowen::test

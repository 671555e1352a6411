// A pid file: the process id of a running program in decimal and a line feed, for its owner alone (0600), so
// that an administrator's command can find the program by name. It is replaced whole (never half-written) and
// read without following a link.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace tallowen::platform {

// Writes this process's id into `path` (through `path` + ".tmp"). Errors read "{step} {path}: message (os error N)".
Status write_pid_file(const std::filesystem::path& path);

// The process id the file names; none when there is no file. Fails when it cannot be read or holds anything but
// a positive decimal number and a line feed: "read {path}: ...", "{path} holds no process id".
Result<std::optional<int>> read_pid_file(const std::filesystem::path& path);

// Removes the file when it names this process (a later copy's file stays).
void remove_own_pid_file(const std::filesystem::path& path);

}  // namespace tallowen::platform

// The Exec line of a desktop entry: its words (quoting resolved, field codes removed) and the program it
// starts, seen through the `env`, `flatpak run` and `sh -c` launch forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// Splits an unescaped Exec value into words: blanks separate words, double quotes group them (inside, a
// backslash escapes the next character), single quotes group them literally, a backslash outside quotes
// escapes the next character. Field codes (%f %F %u %U %i %c %k and the deprecated %d %D %n %N %v %m) are
// removed and "%%" becomes "%"; a word that held only field codes is dropped. Unbalanced quotes and unknown
// field codes are errors.
Result<std::vector<std::string>> split_exec(std::string_view exec);

// What an Exec line starts.
struct LaunchTarget {
  std::string program;                 // as written: a path or a name to look up on PATH; empty for Flatpak
  std::optional<std::string> flatpak;  // the application id of `flatpak run`
  std::optional<std::string> flatpak_command;  // its --command, when given
};

// The program the words start: the first word, or for `env [options] [NAME=VALUE]... PROGRAM`, `flatpak run
// [options] APP` and `sh|bash|dash -c "PROGRAM ..."` the program inside. A form whose program cannot be told
// (env -S, a script with shell syntax, no program word) is an error.
Result<LaunchTarget> launch_target(const std::vector<std::string>& words);

// The program of a wrapper script's single `exec /absolute/path ...` line, when the script has exactly one
// such line and the path holds no shell expansion; otherwise none.
std::optional<std::string> wrapper_exec_target(std::string_view script);

}  // namespace tallowen::platform

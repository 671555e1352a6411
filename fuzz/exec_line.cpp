// Fuzz target for the Exec-line reader: any bytes split into words or are refused with text. The words, each
// quoted again (double quotes, with '"' and '\' escaped), split back to the same words; the program they launch
// is a name or path, or else a Flatpak application, never both or neither; and a wrapper script's program is an
// absolute path with no shell expansion in it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/exec_line.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (const char c : word) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace platform = tallowen::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto script = platform::wrapper_exec_target(text)) {
    check(script->starts_with('/') && script->find_first_of("$`*?") == std::string::npos,
          "a wrapper's program that is not a plain absolute path");
  }
  const auto words = platform::split_exec(text);
  if (!words) return 0;
  const auto again = platform::split_exec(quoted(*words));
  check(again && *again == *words, "quoted words split differently");
  if (const auto target = platform::launch_target(*words)) {
    check(target->program.empty() == target->flatpak.has_value(), "a program and a Flatpak at once, or neither");
  }
  return 0;
}

#include "shell/autostart.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace tallowen::shell {

namespace {

// One argument of an Exec line: quoted when it holds a reserved character (the desktop entry rules), with the
// quoted form's escapes; then the escapes of a string value ("\\" for a backslash); "%" doubled.
tallowen::Result<std::string> exec_argument(std::string_view argument) {
  if (!tallowen::platform::is_valid_utf8(argument))
    return tallowen::fail(fmt::format("argument {} is not UTF-8", argument));
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = argument.empty();
  for (char c : argument) {
    if (c == '\n' || c == '\r') return tallowen::fail("an argument holds a line break");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return tallowen::fail("an argument holds a control character");
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  std::string line;
  for (char c : quoted) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '%') {
      line += "%%";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

tallowen::Result<std::filesystem::path> autostart_entry_path(std::string_view name) {
  const std::string file = fmt::format("{}.desktop", name);
  auto config = tallowen::platform::user_config_dir();
  if (!config) return tallowen::fail(std::move(config.error()));
  return *config / "autostart" / file;
}

tallowen::Result<std::string> autostart_entry_text(std::string_view display_name,
                                                   const std::filesystem::path& program,
                                                   std::span<const std::string> arguments) {
  auto exec = exec_argument(program.string());
  if (!exec) return tallowen::fail(fmt::format("program path: {}", exec.error()));
  std::string line = std::move(*exec);
  for (const std::string& argument : arguments) {
    auto written = exec_argument(argument);
    if (!written) return tallowen::fail(fmt::format("launcher argument: {}", written.error()));
    line += ' ';
    line += *written;
  }
  // TryExec: once the program is gone (its package removed) the desktop skips the entry instead of failing at
  // every login. A string value: only its backslashes are escaped.
  std::string try_exec;
  for (char c : program.string()) {
    if (c == '\\') try_exec += '\\';
    try_exec += c;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "TryExec={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "Hidden=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      display_name, try_exec, line);
}

tallowen::Status write_autostart_entry(const std::filesystem::path& entry, std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(entry.parent_path(), error);
  if (error) return tallowen::fail(fmt::format("create {}: {}", entry.parent_path().string(), error.message()));
  return tallowen::platform::replace_file_atomically(entry, text);
}

}  // namespace tallowen::shell

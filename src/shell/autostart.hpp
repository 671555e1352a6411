// Login autostart: an XDG autostart desktop entry in the user's configuration folder that starts the program
// with its launcher arguments when the user logs in. Enabling writes the entry afresh every time, so an entry
// the user removed or switched off is back in place and enabled.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::shell {

// $XDG_CONFIG_HOME/autostart/<name>.desktop, or $HOME/.config/autostart/<name>.desktop when XDG_CONFIG_HOME
// is unset, empty or relative.
tallowen::Result<std::filesystem::path> autostart_entry_path(std::string_view name);

// The entry's text, whose TryExec names the program (so that the entry is skipped once the program is gone).
// Fails when the program path or an argument cannot be written into an Exec line (a line break or a character
// that is not UTF-8).
tallowen::Result<std::string> autostart_entry_text(std::string_view display_name,
                                                   const std::filesystem::path& program,
                                                   std::span<const std::string> arguments);

// Writes the entry (folder created when missing, file replaced atomically).
tallowen::Status write_autostart_entry(const std::filesystem::path& entry, std::string_view text);

}  // namespace tallowen::shell

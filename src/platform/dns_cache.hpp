// The machine's resolver cache, which must forget blocked names after the hosts file changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallowen::platform {

// The command that flushes the resolver cache, or nothing when the machine keeps no cache we can flush.
// On Linux: "resolvectl flush-caches" when resolvectl is installed and the system root is the real one.
std::optional<std::vector<std::string>> dns_flush_command();

// Replaces the command: an empty argument vector means nothing to flush; std::nullopt restores the default.
void set_dns_flush_command(std::optional<std::vector<std::string>> argv);

}  // namespace tallowen::platform

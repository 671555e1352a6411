// The program's entry: the argument check, the choice of one of its modes, and running it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tallowen::blocker {

enum class Mode { foreground, service, cleanup, cleanup_nrpt, sink_only, stop, help, version };

// The mode for the arguments after the program path, by precedence --help, --version, --stop, --sink-only,
// --cleanup, --cleanup-nrpt, --service, else foreground; repeats and combinations are accepted. The first
// argument that is none of these comes back as the error.
std::expected<Mode, std::string> choose_mode(std::span<const std::string> arguments);

// The whole program: `arguments` holds the program path first. Returns the exit code: 0, 1 for a fatal
// failure of the mode, 2 for an argument that is not accepted (and 3 from --stop when no service ran).
int blocker_main(const std::vector<std::string>& arguments);

}  // namespace tallowen::blocker

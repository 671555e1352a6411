// The system's package installer: the command that installs a package file, run as root by the service, or for
// the user at the desktop under the system's elevation prompt, which asks them to authenticate first.
#pragma once

#include <string>
#include <vector>

namespace tallowen::platform {

// The installer's command line, to which the package's path is added.
std::vector<std::string> package_install_command();

// The same under the elevation prompt.
std::vector<std::string> prompted_package_install_command();

// The prompt's exit code when the user dismissed or failed the authentication.
inline constexpr int kPromptDeclinedExitCode = 126;

}  // namespace tallowen::platform

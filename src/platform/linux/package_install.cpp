#include "platform/package_install.hpp"

namespace tallowen::platform {

namespace {

// Debian's installer and polkit's prompt, by full path so that no search path chooses them.
constexpr const char* kInstaller = "/usr/bin/dpkg";
constexpr const char* kElevationPrompt = "/usr/bin/pkexec";

}  // namespace

std::vector<std::string> package_install_command() { return {kInstaller, "--install"}; }

std::vector<std::string> prompted_package_install_command() {
  std::vector<std::string> command = package_install_command();
  command.insert(command.begin(), kElevationPrompt);
  return command;
}

}  // namespace tallowen::platform

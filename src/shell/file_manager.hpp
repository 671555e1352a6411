// Handing files and links to the desktop: a URI opened with its default application, and a file shown in the
// file manager, its folder opened with the file selected through the file manager's D-Bus interface
// (org.freedesktop.FileManager1 ShowItems on the session bus), else just its folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tallowen::shell {

// Asks the file manager to show the file selected and returns at once; when no file manager answers the
// request, its folder is opened instead (on the main loop, the failure of that logged). Fails only when neither
// can be asked. Main thread.
tallowen::Status show_file_in_file_manager(const std::filesystem::path& file);

// Opens the URI with the desktop's default application for it.
tallowen::Status launch_default_for(const std::string& uri);

}  // namespace tallowen::shell

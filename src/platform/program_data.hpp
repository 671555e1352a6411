// The service's machine-wide data folder (log, state file, update marker): the ProgramData environment
// variable when it is set and valid UTF-8, else <sysroot>/var/lib/tallowen.
#pragma once

#include <filesystem>

namespace tallowen::platform {

std::filesystem::path program_data_dir();

}  // namespace tallowen::platform

// The programs' read-only data (the block page and its fonts). An installed program finds it in
// <prefix>/share/tallowen beside its own <prefix>/bin folder; a program run from the build tree, where the build
// copies the data into resources/ beside the program, finds it there.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// The folders that may hold the data of a program in `program_folder`, in the order they are searched:
// <program_folder>/../share/tallowen, then <program_folder>/resources.
std::vector<std::filesystem::path> data_dirs(const std::filesystem::path& program_folder);

// The first regular file `relative` (e.g. "blocked.html" or "fonts/x.woff2") of those folders for the running
// program. Fails with "{relative} is in none of {folders}" or when the program's own path is unknown.
Result<std::filesystem::path> find_data_file(std::string_view relative);

// The same for a program in `program_folder`.
Result<std::filesystem::path> find_data_file_in(const std::filesystem::path& program_folder, std::string_view relative);

}  // namespace tallowen::platform

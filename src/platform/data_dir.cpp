/*
 * Looks up a data file by its relative path in the folders derived from the program's own
 * location, returning the first match or a failure that lists the folders tried.
 */
#include "platform/data_dir.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/process_table.hpp"

namespace tallowen::platform {

// parent_path works on the text alone: /opt/t/bin leads to /opt/t/share/tallowen, but from
// /opt/t/bin/ it would strip just the slash, so the folder is passed without one.
std::vector<std::filesystem::path> data_dirs(const std::filesystem::path& program_folder) {
  return {(program_folder.parent_path() / "share" / "tallowen").lexically_normal(),
          (program_folder / "resources").lexically_normal()};
}

Result<std::filesystem::path> find_data_file_in(const std::filesystem::path& program_folder,
                                                std::string_view relative) {
  const std::vector<std::filesystem::path> folders = data_dirs(program_folder);
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path candidate = folder / relative;
    std::error_code error;
    // With the error code overload, a candidate that is missing or cannot be examined counts as no
    // match instead of throwing, and the next folder is tried.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  std::string searched;
  for (const std::filesystem::path& folder : folders) {
    searched += searched.empty() ? folder.string() : " or " + folder.string();
  }
  return fail(fmt::format("{} is in none of {}", relative, searched));
}

Result<std::filesystem::path> find_data_file(std::string_view relative) {
  auto program = current_executable_path();
  if (!program) return fail(fmt::format("the program's own path is unknown: {}", program.error()));
  return find_data_file_in(program->parent_path(), relative);
}

}  // namespace tallowen::platform

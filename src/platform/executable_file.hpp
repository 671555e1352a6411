// What a file on disk is as a program: a native binary, a script started through its "#!" line, or nothing
// this user can run.
#pragma once

#include <filesystem>

namespace tallowen::platform {

enum class ExecutableKind {
  not_executable,  // missing, not a regular file, not executable by this user, or of an unknown format
  script,          // begins with "#!"
  binary,          // an ELF image
};

// Follows links; the kind of the file they lead to.
ExecutableKind executable_kind(const std::filesystem::path& path);

}  // namespace tallowen::platform

// Whether a running program's file is still where it was started from. Removing the program's package deletes
// the file while the process runs on from it; an upgrade puts the new version's file in its place, which is
// not a removal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace tallowen::platform {

class ProgramFileWatch {
 public:
  virtual ~ProgramFileWatch() = default;  // stops watching; `removed` is not called afterwards
};

// Watches `program` and calls `removed` once, on a thread of its own, when nothing has been at that path for a
// second (also when nothing is there now). A file put in its place (renamed over it, or put back within that
// second as `install` does) is a replacement and calls nothing. Errors read "watch {folder}: message (os error N)".
Result<std::unique_ptr<ProgramFileWatch>> watch_program_file(const std::filesystem::path& program,
                                                             std::function<void()> removed);

// The same for the running program's own file, so that removing the package (not an upgrade) ends the program:
// `removed` gets the file's path. Errors read "program file not watched (cause): a removal of the package will
// not end it".
Result<std::unique_ptr<ProgramFileWatch>> watch_own_program_file(
    std::function<void(const std::filesystem::path& program)> removed);

}  // namespace tallowen::platform

// Files that must never be half-written: a temporary file beside the target, written, flushed, fsynced and
// renamed over the target. On any failure the previous file stays byte-identical and the temporary is removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

enum class ReplaceStep { create_temp, write, flush, sync, rename };

// Test hook: make one step fail as if the system had refused it.
struct ReplaceFaults {
  std::optional<ReplaceStep> fail_at;
};

// Replaces `target` with `bytes`. Errors read "{step} {path}: message (os error N)".
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceFaults& faults = {});

// Reads a whole file. Errors read "read {path}: message (os error N)".
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tallowen::platform

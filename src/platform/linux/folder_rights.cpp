#include "platform/folder_rights.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace tallowen::platform {

std::optional<std::string> folder_rights_refusal(const std::filesystem::path& folder) {
  // Writing and searching the folder is what changing its entries takes; the effective ids decide, as they
  // would for the change itself.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int error_number = errno;
  if (error_number != EACCES && error_number != EPERM) return std::nullopt;
  return fmt::format("{}: {}", folder.string(), os_error_text(error_number));
}

}  // namespace tallowen::platform

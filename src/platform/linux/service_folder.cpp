#include "platform/service_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/service_folder.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

Status vet_service_folder(int folder_fd, const std::filesystem::path& folder) {
  if (::geteuid() != 0) return {};
  struct stat info {};
  if (::fstat(folder_fd, &info) != 0) return fail(fmt::format("stat {}: {}", folder.string(), last_os_error()));
  if (info.st_uid != 0) {
    return fail(fmt::format("folder {} is owned by uid {}: refusing to use it", folder.string(), info.st_uid));
  }
  if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)) {
    return fail(fmt::format("folder {} may be written by others (mode {:o}): refusing to use it", folder.string(),
                            info.st_mode & 07777));
  }
  if ((info.st_mode & 07777) != 0755 && ::fchmod(folder_fd, 0755) != 0) {
    return fail(fmt::format("chmod {}: {}", folder.string(), last_os_error()));
  }
  return {};
}

Status prepare_service_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(fmt::format("create {}: {}", folder.string(), last_os_error()));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", folder.string(), last_os_error()));
  Status vetted = vet_service_folder(fd, folder);
  ::close(fd);
  return vetted;
}

}  // namespace tallowen::platform

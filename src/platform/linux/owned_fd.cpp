#include "platform/owned_fd.hpp"

#include <unistd.h>

namespace tallowen::platform {

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tallowen::platform

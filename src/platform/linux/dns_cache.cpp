#include "platform/dns_cache.hpp"

#include <mutex>
#include <utility>

#include "platform/child.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

std::mutex command_mutex;
std::optional<std::vector<std::string>> configured_command;

}  // namespace

std::optional<std::vector<std::string>> dns_flush_command() {
  {
    std::lock_guard lock(command_mutex);
    if (configured_command) {
      if (configured_command->empty()) return std::nullopt;
      return configured_command;
    }
  }
  // systemd-resolved is the one common resolver cache on Linux; without it glibc caches nothing. A system
  // root other than "/" is not the machine's, so its cache is not ours to flush.
  if (sysroot() != "/" || !find_program("resolvectl")) return std::nullopt;
  return std::vector<std::string>{"resolvectl", "flush-caches"};
}

void set_dns_flush_command(std::optional<std::vector<std::string>> argv) {
  std::lock_guard lock(command_mutex);
  configured_command = std::move(argv);
}

}  // namespace tallowen::platform

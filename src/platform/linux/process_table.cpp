// Processes through /proc. A process's name is the file name of its executable (/proc/PID/exe), else of
// its argv[0], else its comm; termination goes through a pidfd, so that the name checked is the name of the
// process signalled even when process ids are reused.
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> executable_name(uint32_t pid) {
  char target[4096];
  const std::string link = fmt::format("/proc/{}/exe", pid);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  return last_component(path);
}

std::optional<std::string> argv0_name(uint32_t pid) {
  const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline || cmdline->empty()) return std::nullopt;
  const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  std::string name = last_component(argv0);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> comm_name(uint32_t pid) {
  auto comm = read_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return std::move(*comm);
}

bool is_kernel_thread(uint32_t pid) {
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // Fields after the parenthesised command: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  std::size_t position = stat->rfind(')');
  if (position == std::string::npos) return false;
  for (int field = 0; field < 7; ++field) {
    position = stat->find(' ', position + 1);
    if (position == std::string::npos) return false;
  }
  unsigned long flags = 0;
  const char* begin = stat->data() + position + 1;
  std::from_chars(begin, stat->data() + stat->size(), flags);
  return (flags & kKernelThreadFlag) != 0;
}

struct Identity {
  std::string name;
  bool kernel_thread = false;
};

// Nothing when the process is gone.
std::optional<Identity> identify(uint32_t pid) {
  // A process with a readable executable is never a kernel thread.
  if (std::optional<std::string> name = executable_name(pid)) return Identity{ascii_lower(std::move(*name)), false};
  std::optional<std::string> name = argv0_name(pid);
  if (!name) name = comm_name(pid);
  if (!name) return std::nullopt;
  return Identity{ascii_lower(std::move(*name)), is_kernel_thread(pid)};
}

bool never_signalled(uint32_t pid) {
  return pid <= 1 || pid == static_cast<uint32_t>(::getpid());
}

class LinuxProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessRecord>> snapshot() override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return fail(last_os_error());
    std::vector<ProcessRecord> records;
    errno = 0;
    while (const dirent* entry = ::readdir(proc)) {
      uint32_t pid = 0;
      const std::string_view name(entry->d_name);
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size()) continue;
      // A process that ended while the snapshot was taken is left out.
      if (std::optional<Identity> identity = identify(pid)) {
        records.push_back(ProcessRecord{pid, std::move(identity->name), never_signalled(pid) || identity->kernel_thread});
      }
      errno = 0;
    }
    const int error_number = errno;
    ::closedir(proc);
    if (error_number != 0) return fail(os_error_text(error_number));
    return records;
  }

  Status terminate(uint32_t pid, std::string_view name) override {
    if (never_signalled(pid)) return fail("refusing to signal a system-protected process");
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return fail(last_os_error());
    // The pidfd pins the process: if the id was reused before it was opened, the check below sees the new
    // process; if the process ends after the check, the signal fails instead of reaching another one.
    const std::optional<Identity> identity = identify(pid);
    Status status;
    if (!identity) {
      status = fail(os_error_text(ESRCH));
    } else if (identity->kernel_thread) {
      status = fail("refusing to signal a system-protected process");
    } else if (identity->name != name) {
      status = fail(fmt::format("the process changed its image before the signal (now {})", identity->name));
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
      status = fail(last_os_error());
    }
    ::close(pidfd);
    return status;
  }
};

}  // namespace

ProcessTable& system_process_table() {
  static LinuxProcessTable table;
  return table;
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return fail(os_error_text(error.value()));
  constexpr std::string_view deleted = " (deleted)";  // the program file was replaced while running
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return std::filesystem::path(path);
}

}  // namespace tallowen::platform


// Processes through /proc. A process's name is the file name of its executable (/proc/PID/exe), else of
// its argv[0], else its comm; termination goes through a pidfd, so that the name checked is the name of the
// process signalled even when process ids are reused.
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"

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

// What /proc/PID/status says of a process: whether it is already dead (state Z or X: ended, not yet collected
// by its parent) and its effective user. Nothing when the process is gone.
struct StatusFacts {
  bool dead = false;
  uint32_t uid = 0;
};

std::optional<StatusFacts> status_facts(uint32_t pid) {
  const auto text = read_file(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  StatusFacts facts;
  bool has_uid = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("State:")) {
      line.remove_prefix(6);
      const std::size_t state = line.find_first_not_of(" \t");
      facts.dead = state != std::string_view::npos && (line[state] == 'Z' || line[state] == 'X');
    } else if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system user: the effective one owns what the process does.
      unsigned fields[2] = {0, 0};
      const char* at = line.data() + 4;
      const char* const stop = line.data() + line.size();
      for (unsigned& field : fields) {
        while (at < stop && (*at == ' ' || *at == '\t')) ++at;
        const auto [next, error] = std::from_chars(at, stop, field);
        if (error != std::errc()) return std::nullopt;
        at = next;
      }
      facts.uid = fields[1];
      has_uid = true;
    }
  }
  if (!has_uid) return std::nullopt;
  return facts;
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
      const std::optional<StatusFacts> facts = status_facts(pid);
      std::optional<Identity> identity = facts ? identify(pid) : std::nullopt;
      if (identity) {
        ProcessRecord record{pid, std::move(identity->name), never_signalled(pid) || identity->kernel_thread};
        record.uid = facts->uid;
        record.dead = facts->dead;
        records.push_back(std::move(record));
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
    // A process already dead but not yet collected counts as gone: signalling it would end nothing.
    const std::optional<StatusFacts> facts = status_facts(pid);
    const std::optional<Identity> identity = facts && !facts->dead ? identify(pid) : std::nullopt;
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

uint32_t first_login_uid() {
  constexpr uint32_t kDefault = 1000;
  const auto text = read_file(system_path("/etc/login.defs"));
  if (!text) return kDefault;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with("UID_MIN") || line.size() == 7 || (line[7] != ' ' && line[7] != '\t')) continue;
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    uint32_t value = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error == std::errc() && value > 0) return value;
  }
  return kDefault;
}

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


#include "platform/detached_start.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"

extern char** environ;

namespace tallowen::platform {

namespace {

// The value of KEY=value in a logind state file.
std::optional<std::string> state_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Everything the child needs, prepared before the fork (only async-signal-safe calls happen after it).
struct Prepared {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> env;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

Status prepare_user(const ConsoleUser& user, Prepared& prepared) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = ::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return fail(os_error_text(error));
  if (found == nullptr) return fail(fmt::format("no account has uid {}", user.uid));
  prepared.switch_user = true;
  prepared.uid = entry.pw_uid;
  prepared.gid = entry.pw_gid;
  int count = 64;
  prepared.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(entry.pw_name, entry.pw_gid, prepared.groups.data(), &count) < 0) {
    prepared.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(entry.pw_name, entry.pw_gid, prepared.groups.data(), &count);
  }
  prepared.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  const std::string runtime = fmt::format("/run/user/{}", user.uid);
  prepared.env_text = {
      fmt::format("HOME={}", entry.pw_dir),
      fmt::format("USER={}", entry.pw_name),
      fmt::format("LOGNAME={}", entry.pw_name),
      fmt::format("SHELL={}", entry.pw_shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      fmt::format("XDG_RUNTIME_DIR={}", runtime),
      fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path={}/bus", runtime),
  };
  if (!user.display.empty()) prepared.env_text.push_back(fmt::format("DISPLAY={}", user.display));
  if (!user.session.empty()) prepared.env_text.push_back(fmt::format("XDG_SESSION_ID={}", user.session));
  return {};
}

// Runs in the forked child: only async-signal-safe calls until exec; returns only when a step failed.
void exec_detached(const Prepared& prepared) {
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0)
    return;
  reset_signals_for_exec();
  if (prepared.switch_user) {
    // Groups can only be set by root; a start as the own user keeps them.
    if (::geteuid() == 0 && ::setgroups(prepared.groups.size(), prepared.groups.data()) != 0) return;
    if (::setresgid(prepared.gid, prepared.gid, prepared.gid) != 0) return;
    if (::setresuid(prepared.uid, prepared.uid, prepared.uid) != 0) return;
  }
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(prepared.argv[0], prepared.argv.data(), prepared.switch_user ? prepared.env.data() : environ);
}

// What the middle child sends back: the program's pid, or the errno of its failed start.
struct MiddleReport {
  pid_t program = -1;
  int error = 0;
};

}  // namespace

Result<ConsoleUser> active_console_user() {
  const auto seat = read_file_if_exists(system_path("/run/systemd/seats/seat0"));
  if (!seat) return fail(seat.error());
  const std::optional<std::string> uid_text = *seat ? state_value(**seat, "ACTIVE_UID") : std::nullopt;
  if (!uid_text || uid_text->empty()) return fail("no interactive session is signed in");
  ConsoleUser user;
  const char* end = uid_text->data() + uid_text->size();
  if (std::from_chars(uid_text->data(), end, user.uid).ptr != end)
    return fail("no interactive session is signed in");
  user.session = state_value(**seat, "ACTIVE").value_or("");
  if (is_session_id(user.session)) {
    if (auto session = read_file_if_exists(system_path("/run/systemd/sessions/" + user.session)); session && *session)
      user.display = state_value(**session, "DISPLAY").value_or("");
  }
  return user;
}

Result<int> start_detached(const DetachedStart& start) {
  if (start.argv.empty() || start.argv[0].empty()) return fail("no program to start");
  Prepared prepared;
  prepared.argv_text = start.argv;
  if (start.user) {
    if (auto ready = prepare_user(*start.user, prepared); !ready) return fail(ready.error());
  }
  for (std::string& text : prepared.argv_text) prepared.argv.push_back(text.data());
  prepared.argv.push_back(nullptr);
  for (std::string& text : prepared.env_text) prepared.env.push_back(text.data());
  prepared.env.push_back(nullptr);

  // The middle child starts the program and ends once the program's exec is done, so the program is never
  // our child and never a zombie of ours. A pipe brings back the program's pid or the errno of its start.
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  const pid_t middle = ::fork();
  if (middle < 0) {
    const std::string error = last_os_error();
    for (int fd : report_pipe) ::close(fd);
    return fail(error);
  }
  if (middle == 0) {
    const std::expected<pid_t, int> program = spawn_with_error_pipe([&](int) { exec_detached(prepared); });
    const MiddleReport report{program ? *program : -1, program ? 0 : program.error()};
    (void)!::write(report_pipe[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(report_pipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  MiddleReport report;
  ssize_t got = 0;
  do {
    got = ::read(report_pipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(report_pipe[0]);
  if (got != sizeof report) return fail(os_error_text(EAGAIN));
  if (report.program < 0) return fail(os_error_text(report.error));
  return static_cast<int>(report.program);
}

}  // namespace tallowen::platform

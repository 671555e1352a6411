// Code run as another user of this computer: a forked child that drops to the uid (groups and gid alike) and
// runs a body whose result is its exit code, or a program started so. Tests run as root; a child forked from a
// test with threads only makes async-signal-safe calls (sockets, poll, read, write, exec) until it ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tallowen::test {

// A uid no account of this machine has, and nobody's.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as `uid`; the child's exit code is its result (100: the uid could not be taken).
template <class Body>
pid_t start_as(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
  ::_exit(body());
}

// Waits for the child: its exit code, or 200 + the signal that ended it.
inline int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A copy of /bin/sleep started by another user under a name, from a folder every user may read; returns once it
// runs the program. Killed and collected when the object goes while it still runs.
class ProgramOfUser {
 public:
  ProgramOfUser(const std::filesystem::path& folder, const std::string& name, uid_t uid) {
    namespace fs = std::filesystem;
    const fs::path path = folder / name;
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string program = path.string();
    int ran[2] = {-1, -1};
    if (::pipe2(ran, O_CLOEXEC) != 0) return;
    pid_ = start_as(uid, [&] {
      char seconds[] = "600";
      char* argv[] = {program.data(), seconds, nullptr};
      ::execv(program.c_str(), argv);
      const char failed = 1;
      static_cast<void>(::write(ran[1], &failed, 1));
      return 127;
    });
    ::close(ran[1]);
    char failed = 0;
    ran_ = pid_ > 0 && ::read(ran[0], &failed, 1) == 0;  // the end closed by the program's start
    ::close(ran[0]);
  }
  ~ProgramOfUser() {
    if (pid_ <= 0 || ended()) return;
    ::kill(pid_, SIGKILL);
    static_cast<void>(exit_code(pid_));
  }
  ProgramOfUser(const ProgramOfUser&) = delete;
  ProgramOfUser& operator=(const ProgramOfUser&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool ran() const { return ran_; }
  // True once the program has ended (it is then collected).
  bool ended() {
    if (!reaped_) reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool ran_ = false;
  bool reaped_ = false;
};

}  // namespace tallowen::test

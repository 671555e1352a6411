// A stand-in for a blocked program: a copy of /bin/sleep (or of another program taking the seconds to run) under
// a name of the test's choosing, started by the test. Killed and reaped when the object goes while it still runs;
// nothing else is ever signalled.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

extern char** environ;

namespace tallowen::test {

// Whether the first thread of a process not yet collected has ended (its state is Z): the whole process, or only
// its main thread where a program goes on in another.
inline bool first_thread_ended(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class DummyProcess {
 public:
  // Runs for `seconds` (as sleep reads it) unless ended before.
  DummyProcess(const std::filesystem::path& folder, const std::string& name, std::string seconds = "600",
               const std::filesystem::path& program_file = "/bin/sleep") {
    const std::filesystem::path path = folder / name;
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(program_file, path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::string program = path.string();
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // glibc's posix_spawn returns once the child has executed the program.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + program);
  }
  ~DummyProcess() {
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  DummyProcess(const DummyProcess&) = delete;
  DummyProcess& operator=(const DummyProcess&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // True once the process has ended (it is then reaped).
  bool ended() {
    if (!reaped_) reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  }
  bool running() { return !ended(); }

  // Waits for the end; the signal that ended it (0 when it exited).
  int wait() {
    while (!reaped_) {
      const pid_t done = ::waitpid(pid_, &status_, 0);
      reaped_ = done == pid_ || (done < 0 && errno != EINTR);
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

  // A name that no other process on the machine carries, in lower case as the process table reports it.
  static std::string unique_name() {
    static int counter = 0;
    return "tallowen-dummy-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace tallowen::test

// A desktop session for tests of the desktop shell: child processes started from an argument vector, a
// private X server (Xvfb) on a free display number and a private D-Bus session bus without service
// activation. Each lives as long as its object, and never longer than the test program; its process is ended
// and reaped then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::test {

// The program's path when a folder of PATH holds it.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A started child process. Destroying it ends (SIGTERM, then SIGKILL) and reaps a child still running. The
// child is also sent SIGTERM when the thread that started it ends, so a test program that aborts or is killed
// leaves none behind: start children from the test's main thread.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> set_env;  // on top of this process's environment
    std::vector<std::string> unset_env;
    std::optional<int> pass_fd;                   // passed to the child as descriptor 3
  };
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal number for a signal) once the child ended, or none at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
  // Whether it ended already (without waiting).
  std::optional<int> exit_code();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> exit_code_;
};

// Xvfb on a display number of its choosing, screen 0 of 1920 x 1080 at 24 bits unless told otherwise.
class XvfbServer {
 public:
  // `screen` is the X screen's size and depth, as Xvfb's -screen option writes it.
  static Result<std::unique_ptr<XvfbServer>> start(const std::string& screen = "1920x1080x24");
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// dbus-daemon with a session bus of its own in `folder`; nothing is activated on it.
class PrivateSessionBus {
 public:
  static Result<std::unique_ptr<PrivateSessionBus>> start(const std::filesystem::path& folder);
  const std::string& address() const { return address_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

}  // namespace tallowen::test

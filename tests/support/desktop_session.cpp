#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/test_env.hpp"

extern char** environ;

namespace tallowen::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line (without its line feed) from the descriptor, waiting at most `deadline`.
Result<std::string> read_line(int fd, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail("timed out waiting for a line");
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("the program ended before it answered");
    if (c == '\n') return line;
    line += c;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                          const Options& options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& name : options.unset_env) environment.erase(name);
  for (const auto& [name, value] : options.set_env) environment[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  for (std::string& text : env_texts) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> arg_pointers;
  for (std::string& argument : arguments) arg_pointers.push_back(argument.data());
  arg_pointers.push_back(nullptr);

  // The child gets SIGTERM when this process ends in any way (an abort or a kill included), so that no
  // X server, bus or browser outlives a test run. Failures before exec come back through `report`.
  Pipe report;
  if (report.read < 0) return fail("pipe failed");
  const pid_t parent = ::getpid();
  const int pass_fd = options.pass_fd.value_or(-1);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("spawn {}: fork: {}", arguments.front(), std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int error = 0;
    int report_fd = report.write;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) error = errno;
    if (error == 0 && ::getppid() != parent) error = ESRCH;  // this process ended before the child was set up
    if (error == 0 && report_fd == 3 && pass_fd >= 0) {
      report_fd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);  // descriptor 3 is for the passed one
      if (report_fd < 0) error = errno;
    }
    if (error == 0 && pass_fd >= 0) {
      const int passed = pass_fd == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(pass_fd, 3);
      if (passed < 0) error = errno;
    }
    if (error == 0) {
      ::execve(arguments.front().c_str(), arg_pointers.data(), env_pointers.data());
      error = errno;
    }
    while (report_fd >= 0 && ::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  report.close_write();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fail(fmt::format("spawn {}: {}", arguments.front(), std::strerror(error)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (exit_code()) return;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(std::chrono::seconds(10))) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::optional<int> ChildProcess::exit_code() {
  if (exit_code_) return exit_code_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (true) {
    if (auto code = exit_code()) return code;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<XvfbServer>> XvfbServer::start(const std::string& screen) {
  const auto program = find_program("Xvfb");
  if (!program) return fail("Xvfb is not installed");
  Pipe display_pipe;
  if (display_pipe.read < 0) return fail("pipe failed");
  ChildProcess::Options options;
  options.pass_fd = display_pipe.write;
  auto process = ChildProcess::spawn(
      {program->string(), "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, options);
  if (!process) return fail(process.error());
  display_pipe.close_write();
  auto number = read_line(display_pipe.read, std::chrono::seconds(60));
  if (!number) return fail(fmt::format("Xvfb did not report its display: {}", number.error()));
  auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
  server->process_ = std::move(*process);
  server->display_ = ":" + *number;
  return server;
}

Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(const std::filesystem::path& folder) {
  const auto program = find_program("dbus-daemon");
  if (!program) return fail("dbus-daemon is not installed");
  std::filesystem::create_directories(folder);
  const std::filesystem::path config = folder / "session.conf";
  write_file(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                 folder.string()));
  Pipe address_pipe;
  if (address_pipe.read < 0) return fail("pipe failed");
  ChildProcess::Options options;
  options.pass_fd = address_pipe.write;
  auto process = ChildProcess::spawn(
      {program->string(), "--config-file=" + config.string(), "--nofork", "--print-address=3"}, options);
  if (!process) return fail(process.error());
  address_pipe.close_write();
  auto address = read_line(address_pipe.read, std::chrono::seconds(60));
  if (!address) return fail(fmt::format("dbus-daemon did not report its address: {}", address.error()));
  auto bus = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus());
  bus->process_ = std::move(*process);
  bus->address_ = *address;
  return bus;
}

}  // namespace tallowen::test

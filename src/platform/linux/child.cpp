#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/spawn.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

extern char** environ;

namespace tallowen::platform {

namespace {

// A close-on-exec pipe whose ends lie above the standard descriptors; false with errno set when none.
bool make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  const std::expected<PipeEnds, int> ends = open_pipe_above_standard();
  if (!ends) {
    errno = ends.error();
    return false;
  }
  read_end = OwnedFd(ends->read);
  write_end = OwnedFd(ends->write);
  return true;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::unexpected<std::string> start_error(const std::string& program, int error_number) {
  return fail(fmt::format("run {}: {}", program, os_error_text(error_number)));
}

// Runs in the forked child: only async-signal-safe calls until exec.
void exec_child(const char* path, char* const* argv, int stdin_fd, int stdout_fd, int stderr_fd) {
  ::setpgid(0, 0);
  if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(stderr_fd, STDERR_FILENO) < 0) {
    return;
  }
  reset_signals_for_exec();
  // Descriptors others opened without close-on-exec must not leak into the child either.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(path, argv, environ);
}

// Reads what is available; false at end of file or on an error.
bool read_available(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Blocks SIGPIPE in this thread while we write to the child, so a child that closes its input early cannot
// end us; a SIGPIPE raised meanwhile is taken off the pending set.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SigpipeGuard() {
    const timespec no_wait{};
    while (::sigtimedwait(&set_, nullptr, &no_wait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

}  // namespace

void reset_signals_for_exec() {
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(std::filesystem::path(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  std::string_view search = path_variable != nullptr ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  while (!search.empty()) {
    const std::size_t colon = search.find(':');
    const std::string_view folder = search.substr(0, colon);
    search = colon == std::string_view::npos ? std::string_view() : search.substr(colon + 1);
    // An empty entry would mean the working folder; programs are never taken from there.
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Status exec_in_place(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return fail("exec: no program given");
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // Marked, not closed: should the exec fail, this process goes on with its descriptors.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(pointers.front(), pointers.data(), environ);
  return fail(fmt::format("exec {}: {}", argv.front(), last_os_error()));
}

Result<ChildResult> run_child(const ChildRequest& request) {
  if (request.argv.empty() || request.argv.front().empty()) return fail("run: no program given");
  const std::string& program = request.argv.front();
  const std::optional<std::filesystem::path> path = find_program(program);
  if (!path) return start_error(program, ENOENT);

  std::vector<std::string> arguments = request.argv;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  OwnedFd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
  if (!make_pipe(stdin_read, stdin_write) || !make_pipe(stdout_read, stdout_write) ||
      !make_pipe(stderr_read, stderr_write)) {
    return start_error(program, errno);
  }

  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  const std::expected<pid_t, int> spawned = spawn_with_error_pipe([&](int) {
    exec_child(path->c_str(), argv.data(), stdin_read.get(), stdout_write.get(), stderr_write.get());
  });
  if (!spawned) return start_error(program, spawned.error());
  const pid_t pid = *spawned;
  ::setpgid(pid, pid);  // also done by the child before its exec
  stdin_read.reset();
  stdout_write.reset();
  stderr_write.reset();

  ChildResult result;
  SigpipeGuard sigpipe_guard;
  OwnedFd child(pidfd_open(pid));
  std::string_view pending_input = request.stdin_bytes;
  if (pending_input.empty()) stdin_write.reset();
  for (OwnedFd* fd : {&stdin_write, &stdout_read, &stderr_read}) {
    if (fd->valid()) set_non_blocking(fd->get());
  }

  bool exited = false;
  int status = 0;
  const auto reap = [&](int options) {
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, options);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid) exited = true;
  };

  while (!exited || stdout_read.valid() || stderr_read.valid()) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      if (!exited) {
        // Kill the child's whole process group; the child itself still holds the group's id, so the id
        // cannot belong to anyone else yet.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        reap(0);
      }
      // Keep what was written before the end; a descendant holding the pipes open is no longer waited for.
      if (stdout_read.valid()) read_available(stdout_read.get(), result.stdout_bytes);
      if (stderr_read.valid()) read_available(stderr_read.get(), result.stderr_bytes);
      break;
    }

    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&](const OwnedFd& fd, short events) -> int {
      if (!fd.valid()) return -1;
      fds[count] = pollfd{fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int input_slot = watch(stdin_write, POLLOUT);
    const int output_slot = watch(stdout_read, POLLIN);
    const int error_slot = watch(stderr_read, POLLIN);
    const int child_slot = exited ? -1 : watch(child, POLLIN);
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), 60'000));
    if (!exited && !child.valid()) timeout = std::min(timeout, 20);  // no pidfd: look for the exit now and then

    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(0);
      return fail(fmt::format("run {}: poll: {}", program, os_error_text(error_number)));
    }

    if (input_slot >= 0 && fds[input_slot].revents != 0) {
      const ssize_t written = ::write(stdin_write.get(), pending_input.data(), pending_input.size());
      if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
      // A child that closed its input (EPIPE) simply gets no more of it.
      if (pending_input.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) stdin_write.reset();
    }
    if (output_slot >= 0 && fds[output_slot].revents != 0 && !read_available(stdout_read.get(), result.stdout_bytes)) {
      stdout_read.reset();
    }
    if (error_slot >= 0 && fds[error_slot].revents != 0 && !read_available(stderr_read.get(), result.stderr_bytes)) {
      stderr_read.reset();
    }
    if (!exited && (child_slot >= 0 ? fds[child_slot].revents != 0 : !child.valid())) reap(WNOHANG);
  }

  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace tallowen::platform

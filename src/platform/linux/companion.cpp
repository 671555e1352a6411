#include "platform/companion.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace tallowen::platform {

namespace {

struct Prepared {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::string output;
};

// Runs in the forked child: only async-signal-safe calls until exec.
void exec_companion(const Prepared& prepared, pid_t parent) {
  // The parent may have ended between the fork and this line: then the signal would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(0);
  const int input = ::open("/dev/null", O_RDONLY);
  const int output = ::open(prepared.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (input < 0 || output < 0) return;
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)
    return;
  reset_signals_for_exec();
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(prepared.argv[0], prepared.argv.data(), environ);
}

// The companions still running, each with a descriptor of its own process (a pidfd), so that a signal never
// reaches a later process that took its number; the waiting thread drops an entry once the companion ended.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<int, int> pidfds;  // process id -> pidfd
};

Running& running() {
  static Running instance;
  return instance;
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("exit code {}", WEXITSTATUS(status));
}

// Moves a full output file aside (never through a link: only a plain file is moved); a failed move leaves it
// growing.
void rotate_output(const std::filesystem::path& output, std::uintmax_t limit) {
  if (limit == 0) return;
  struct stat status {};
  if (::lstat(output.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (static_cast<std::uintmax_t>(status.st_size) < limit) return;
  std::filesystem::path rotated = output;
  rotated += ".1";
  static_cast<void>(::rename(output.c_str(), rotated.c_str()));
}

}  // namespace

Result<int> start_companion(const CompanionStart& start, std::function<void(std::string)> ended) {
  if (start.argv.empty() || start.argv[0].empty()) return fail("start: no program given");
  rotate_output(start.output, start.output_limit_bytes);
  auto prepared = std::make_shared<Prepared>();
  prepared->argv_text = start.argv;
  for (std::string& text : prepared->argv_text) prepared->argv.push_back(text.data());
  prepared->argv.push_back(nullptr);
  prepared->output = start.output.string();

  // The thread that forks is the one whose end the kernel watches: it stays, waiting on the companion.
  auto started = std::make_shared<std::promise<Result<int>>>();
  std::future<Result<int>> answer = started->get_future();
  try {
    std::thread([prepared, started, ended = std::move(ended)] {
      const std::string program = prepared->argv_text.front();
      const pid_t parent = ::getpid();
      const std::expected<pid_t, int> spawned =
          spawn_with_error_pipe([&](int) { exec_companion(*prepared, parent); });
      if (!spawned) {
        started->set_value(fail(fmt::format("start {}: {}", program, os_error_text(spawned.error()))));
        return;
      }
      const pid_t pid = *spawned;
      int status = 0;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) {
        std::lock_guard lock(running().mutex);
        running().pidfds[pid] = pidfd;
      }
      started->set_value(static_cast<int>(pid));
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (ended) ended(describe_end(status));
      if (pidfd >= 0) {
        std::lock_guard lock(running().mutex);
        running().pidfds.erase(pid);
        ::close(pidfd);
      }
      running().ended.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("start {}: {}", start.argv.front(), error.what()));
  }
  return answer.get();
}

void end_companion(int pid, std::chrono::milliseconds grace) {
  Running& companions = running();
  std::unique_lock lock(companions.mutex);
  const auto signal = [&](int number) {
    const auto found = companions.pidfds.find(pid);
    if (found != companions.pidfds.end()) ::syscall(SYS_pidfd_send_signal, found->second, number, nullptr, 0);
  };
  const auto gone = [&] { return !companions.pidfds.contains(pid); };
  signal(SIGTERM);
  if (companions.ended.wait_for(lock, grace, gone)) return;
  signal(SIGKILL);
  companions.ended.wait(lock, gone);
}

}  // namespace tallowen::platform

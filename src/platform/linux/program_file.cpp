// The program file watch on Linux: inotify on the program's folder (the file's own inode outlives its name while
// the program runs from it), and a look at the path after each event there.
#include "platform/program_file.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"
#include "platform/process_table.hpp"

namespace tallowen::platform {

namespace {

// A program put back under its name within this time (`install` and the linker remove the old file first) was
// replaced, not removed.
constexpr std::chrono::seconds kRemovalGrace{1};

bool nothing_at(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

class LinuxProgramFileWatch final : public ProgramFileWatch {
 public:
  LinuxProgramFileWatch(int inotify, std::filesystem::path program, std::function<void()> removed)
      : inotify_(inotify),
        program_(std::move(program)),
        thread_([this, removed = std::move(removed)] { watch(removed); }) {}

  ~LinuxProgramFileWatch() override {
    ended_.set();
    thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
  }

 private:
  void watch(const std::function<void()>& removed) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> gone_since;
    while (true) {
      std::optional<std::chrono::milliseconds> limit;  // none: until something happens in the folder
      if (nothing_at(program_)) {
        const Clock::time_point now = Clock::now();
        if (!gone_since) gone_since = now;
        if (now - *gone_since >= kRemovalGrace) break;
        limit = std::chrono::ceil<std::chrono::milliseconds>(*gone_since + kRemovalGrace - now);
      } else {
        gone_since.reset();
      }
      if (inotify_ < 0) {
        if (!limit || wait_readable(ended_.native_handle(), limit)) return;
        continue;
      }
      const WaitOutcome outcome = wait_either(inotify_, POLLIN, ended_.native_handle(), limit);
      if (outcome == WaitOutcome::second || outcome == WaitOutcome::failed) return;
      // The events only say that something changed in the folder (or to it): the path itself tells the rest.
      alignas(inotify_event) char buffer[4096];
      while (::read(inotify_, buffer, sizeof buffer) > 0) {
      }
    }
    removed();
  }

  int inotify_;
  std::filesystem::path program_;
  Event ended_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ProgramFileWatch>> watch_program_file(const std::filesystem::path& program,
                                                             std::function<void()> removed) {
  const std::filesystem::path folder = program.parent_path();
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return fail(fmt::format("watch {}: {}", folder.string(), last_os_error()));
  constexpr uint32_t kChanges =
      IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify, folder.c_str(), kChanges) < 0) {
    const std::string error = last_os_error();
    ::close(inotify);
    // A folder that is gone already took the program with it: the watch's thread says so at once.
    if (!nothing_at(program)) return fail(fmt::format("watch {}: {}", folder.string(), error));
    return std::unique_ptr<ProgramFileWatch>(std::make_unique<LinuxProgramFileWatch>(-1, program, std::move(removed)));
  }
  return std::unique_ptr<ProgramFileWatch>(std::make_unique<LinuxProgramFileWatch>(inotify, program, std::move(removed)));
}

Result<std::unique_ptr<ProgramFileWatch>> watch_own_program_file(
    std::function<void(const std::filesystem::path& program)> removed) {
  const auto not_watched = [](const std::string& cause) {
    return fail(fmt::format("program file not watched ({}): a removal of the package will not end it", cause));
  };
  auto program = current_executable_path();
  if (!program) return not_watched(program.error());
  auto watch = watch_program_file(*program, [program = *program, removed = std::move(removed)] { removed(program); });
  if (!watch) return not_watched(watch.error());
  return watch;
}

}  // namespace tallowen::platform

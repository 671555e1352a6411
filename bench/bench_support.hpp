// Shared pieces of the blocker benchmarks: a temporary system root, the built service run in it (foreground),
// one request exchange over its socket, and stand-in programs (copies of /bin/sleep under names no other
// process has) that the benchmark starts and always ends itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "records/pipe.hpp"

extern char** environ;

namespace tallowen::bench {

// A temporary system root and ProgramData folder, set in the environment for this process and its children.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/tallowen-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "ProgramData");
    std::filesystem::create_directories(root_ / "etc");
    std::FILE* hosts = std::fopen((root_ / "etc" / "hosts").c_str(), "w");
    if (hosts != nullptr) {
      std::fputs("127.0.0.1 localhost\n", hosts);
      std::fclose(hosts);
    }
    ::setenv("TALLOWEN_SYSROOT", root_.c_str(), 1);
    ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// One stand-in program started from `program` with "sleep 600"; ended and reaped when the object goes.
class Dummy {
 public:
  explicit Dummy(const std::filesystem::path& program) {
    const std::string path = program.string();
    std::string seconds = "600";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Dummy() {
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Dummy(const Dummy&) = delete;
  Dummy& operator=(const Dummy&) = delete;

  bool started() const { return pid_ > 0; }
  bool ended() {
    if (!ended_ && pid_ > 0) ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Runs a program found on PATH with its output discarded, and waits for it.
inline void run_quietly(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

// A copy of /bin/sleep named `name` in the folder; its path.
inline std::filesystem::path copy_of_sleep(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path path = folder / name;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// This build's folder: the one the running benchmark was built into, beside the programs it measures.
inline std::filesystem::path build_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The folder of the programs measured: this build's, or another build's named by TALLOWEN_BENCH_PROGRAMS (to
// measure an earlier version with the same benchmark).
inline std::filesystem::path programs_folder() {
  const char* other = std::getenv("TALLOWEN_BENCH_PROGRAMS");
  return other != nullptr && *other != '\0' ? std::filesystem::path(other) : build_folder();
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them ("load average 1.02 0.90 0.75").
inline std::string load_averages() {
  double loads[3] = {-1, -1, -1};
  ::getloadavg(loads, 3);
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", loads[0], loads[1], loads[2]);
  return text;
}

// The built service, foreground, in the root's environment, with no order (an earlier benchmark's state file is
// removed); ready once it answers a Ping.
class BenchService {
 public:
  BenchService() {
    if (const char* program_data = std::getenv("ProgramData"); program_data != nullptr) {
      std::error_code ignored;
      std::filesystem::remove(std::filesystem::path(program_data) / "tallowen-enforce.json", ignored);
      std::filesystem::remove_all(std::filesystem::path(program_data) / "tallowen-enforce.d", ignored);
    }
    const std::string program = (programs_folder() / "tallowen-blocker-service").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    socket_ = platform::blocker_pipe_path();
    for (int attempt = 0; attempt < 3000 && !ping(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  // One exchange; the reply line, or nothing when the exchange failed.
  std::optional<std::string> exchange(const tallowen::records::Request& request) const {
    auto stream =
        platform::connect_pipe(socket_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!stream || !(*stream)->write_all(tallowen::records::serialize_request(request) + "\n")) return std::nullopt;
    const tallowen::records::PipeLine line = tallowen::records::read_pipe_line(**stream);
    if (line.outcome != tallowen::records::PipeLine::Outcome::line) return std::nullopt;
    return line.bytes;
  }
  bool ping() const { return exchange(tallowen::records::request::Ping{}) == "\"Ok\""; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

}  // namespace tallowen::bench

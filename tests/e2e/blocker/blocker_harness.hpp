// Runs the built tallowen-blocker-service in a temporary system root (never the machine's /run, /etc/hosts or
// /var/lib) and talks to it over its socket like the desktop application does.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/pipe.hpp"
#include "platform/udp_socket.hpp"
#include "records/pipe.hpp"
#include "support/dummy_process.hpp"
#include "support/eventually.hpp"
#include "support/blocker_log.hpp"
#include "support/port_reservation.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace tallowen::test {

// A temporary system root: its own folders, hosts file and DNS port (the emulated machine's port of every DNS
// server, where the service's sink listens on 127.0.53.1), so that services of tests running in parallel never
// meet on the sink's address.
class BlockerSysroot {
 public:
  BlockerSysroot() {
    std::filesystem::create_directories(program_data());
    write_file(hosts_path(), "127.0.0.1 localhost\n");
    auto reserved = PortReservation::take(PortReservation::Protocol::udp, {"127.0.53.1"});
    if (!reserved) throw std::runtime_error("the system root's DNS port: " + reserved.error());
    dns_port_ = std::move(*reserved);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // The port every program run in this root is told (TALLOWEN_DNS_PORT).
  uint16_t dns_port() const { return dns_port_->port(); }
  platform::Ipv4Endpoint sink_endpoint() const { return {{127, 0, 53, 1}, dns_port()}; }
  std::filesystem::path program_data() const { return dir_.path() / "ProgramData"; }
  std::filesystem::path log_path() const { return program_data() / "tallowen-blocker.log"; }
  std::filesystem::path socket_path() const { return dir_.path() / "run" / "tallowen" / "blocker.sock"; }
  std::filesystem::path hosts_path() const { return dir_.path() / "etc" / "hosts"; }
  std::filesystem::path state_folder() const { return program_data() / "tallowen-enforce.d"; }
  // Root's state file: the orders this test (root) sends.
  std::filesystem::path state_file() const { return state_folder() / "0.json"; }

  // The messages of the service log (the text after "] ").
  std::vector<std::string> log_messages() const { return blocker_log_messages(log_path()); }
  bool logged(const std::string& message) const {
    for (const std::string& line : log_messages()) {
      if (line == message) return true;
    }
    return false;
  }
  // The messages one process wrote, in order.
  std::vector<std::string> messages_of(pid_t pid) const {
    std::vector<std::string> messages;
    if (!std::filesystem::exists(log_path())) return messages;
    const std::string tag = "[" + std::to_string(pid) + "] ";
    std::istringstream lines(read_file(log_path()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find(tag);
      if (start != std::string::npos) messages.push_back(line.substr(start + tag.size()));
    }
    return messages;
  }
  bool logged_by(pid_t pid, const std::string& message) const {
    const std::vector<std::string> messages = messages_of(pid);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

 private:
  TempDir dir_;
  std::unique_ptr<PortReservation> dns_port_;
};

// One run of the program with the sysroot's environment; killed when the object goes before it ended.
class BlockerProcess {
 public:
  // `as_user`: run under that user and group id instead of this process's (needs root). `launcher`: a program
  // and its arguments that run the service (such as strace). `program`: a copy of the service to run instead of
  // the built one.
  BlockerProcess(const BlockerSysroot& sysroot, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extra_environment = {},
                 std::optional<uid_t> as_user = std::nullopt, const std::vector<std::string>& launcher = {},
                 const std::optional<std::filesystem::path>& program_copy = std::nullopt)
      : stderr_path_(sysroot.root() / ("stderr-" + std::to_string(counter()++))),
        stdout_path_(sysroot.root() / ("stdout-" + std::to_string(counter()++))) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment.erase("NOTIFY_SOCKET");
    environment["TALLOWEN_SYSROOT"] = sysroot.root().string();
    environment["ProgramData"] = sysroot.program_data().string();
    environment["TALLOWEN_DNS_PORT"] = std::to_string(sysroot.dns_port());
    for (const auto& [name, value] : extra_environment) environment[name] = value;

    std::vector<std::string> env_texts;
    for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string service = program_copy ? program_copy->string() : built_program("tallowen-blocker-service").string();
    const std::string program = launcher.empty() ? service : launcher.front();
    std::vector<std::string> argv_texts = launcher;
    argv_texts.push_back(service);
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    if (as_user) {
      spawn_as(*as_user, program, argv, envp);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }
  ~BlockerProcess() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BlockerProcess(const BlockerProcess&) = delete;
  BlockerProcess& operator=(const BlockerProcess&) = delete;

  void signal(int number) const { ::kill(pid_, number); }

  // The exit code, or 128 + the signal that ended it; a run that does not end within 60 s is killed (-1).
  int wait() {
    if (exit_code_) return *exit_code_;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exit_code_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
  }

  std::string stderr_text() const { return read_file(stderr_path_); }
  std::string stdout_text() const { return read_file(stdout_path_); }
  pid_t pid() const { return pid_; }

 private:
  void spawn_as(uid_t user, const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (err >= 0) ::dup2(err, 2);
      const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (out >= 0) ::dup2(out, 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  static int& counter() {
    static int value = 0;
    return value;
  }

  std::filesystem::path stderr_path_;
  std::filesystem::path stdout_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A foreground service, ready once its socket listens.
class ForegroundBlocker {
 public:
  explicit ForegroundBlocker(const BlockerSysroot& sysroot) : process_(sysroot, {}) {
    if (!eventually([&] { return sysroot.logged_by(process_.pid(), "blocker pipe listening"); })) {
      throw std::runtime_error("the service never listened");
    }
  }
  BlockerProcess& process() { return process_; }

 private:
  BlockerProcess process_;
};

// The wall clock in ms, as the service reads it.
inline uint64_t wall_now_ms() { return platform::SystemClock().now_ms(); }

// Waits for a condition another process makes true, until the deadline; false when it never came.
inline bool before(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& condition) {
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::unique_ptr<platform::PipeStream> connect_client(const BlockerSysroot& sysroot) {
  auto stream =
      platform::connect_pipe(sysroot.socket_path(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!stream) throw std::runtime_error("connect: " + stream.error());
  return std::move(*stream);
}

// Everything the service sends until it closes (or the read fails).
inline std::string read_to_end(platform::PipeStream& stream) {
  std::string received;
  char buffer[4096];
  while (true) {
    auto count = stream.read_some(buffer);
    if (!count || *count == 0) return received;
    received.append(buffer, *count);
  }
}

// Writes the bytes and returns every byte of the answer up to the end of the stream.
inline std::string exchange_bytes(const BlockerSysroot& sysroot, std::string_view bytes) {
  auto stream = connect_client(sysroot);
  if (auto written = stream->write_all(bytes); !written) return "write failed: " + written.error();
  return read_to_end(*stream);
}

// One request as the desktop application sends it; the reply as it reads it.
inline Result<tallowen::records::Response> send_request(const BlockerSysroot& sysroot,
                                                       const tallowen::records::Request& request) {
  auto stream = connect_client(sysroot);
  if (auto written = stream->write_all(tallowen::records::serialize_request(request) + "\n"); !written) {
    return fail(written.error());
  }
  const tallowen::records::PipeLine line = tallowen::records::read_pipe_line(*stream);
  if (line.outcome == tallowen::records::PipeLine::Outcome::failed) return fail(line.error);
  return tallowen::records::deserialize_response(tallowen::records::trim_unicode_whitespace(line.bytes));
}

}  // namespace tallowen::test

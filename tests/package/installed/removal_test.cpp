// The Debian package installed, upgraded, removed and purged by dpkg itself, into a temporary root (its own
// package database; the maintainer scripts run outside it with DPKG_ROOT set, which they take as the system
// root of every path and of the programs they run), on a machine where systemd does not run: the blocker service
// is started by the command the post-install script prints and a session's order blocks a site and a program.
// A removal leaves no service running and no block; a purge leaves none of the service's folders; an upgrade
// ends the running service and starts the new version's the same way, the block staying in force.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/pipe.hpp"
#include "support/desktop_session.hpp"
#include "support/dummy_process.hpp"
#include "support/port_reservation.hpp"
#include "package_env.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool running(pid_t pid) { return ::kill(pid, 0) == 0 && std::filesystem::exists(fmt::format("/proc/{}/exe", pid)); }

class PackageInRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = package_file();
    ASSERT_TRUE(package_ && std::filesystem::is_regular_file(*package_))
        << "no package of version " << config::kVersion << " in build/package: build it with ./x package";
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"})
      std::filesystem::create_directories(root() / folder);
    for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) write_file(root() / file, "");
    write_file(root() / "etc" / "hosts", "127.0.0.1 localhost\n");
    auto port = PortReservation::take(PortReservation::Protocol::udp, {"127.0.53.1"});
    ASSERT_TRUE(port) << port.error();
    dns_port_ = std::move(*port);
  }

  // Every process of the root's programs still running (a failed test's) is ended: none outlives the test.
  void TearDown() override {
    for (const pid_t pid : root_processes()) ::kill(pid, SIGKILL);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path service_program() const { return root() / "usr" / "bin" / "tallowen-blocker-service"; }
  std::filesystem::path run_folder() const { return root() / "run" / "tallowen"; }
  std::filesystem::path data_folder() const { return root() / "var" / "lib" / "tallowen"; }
  std::filesystem::path service_log() const { return data_folder() / "tallowen-blocker.log"; }
  std::string hosts() const { return file_text(root() / "etc" / "hosts"); }

  // The environment the machine's tools and the service see: the root's DNS port for the service's sink, so that
  // it never meets another test's, and nothing of a service manager.
  std::vector<std::string> environment() const {
    return {"env", "-u", "NOTIFY_SOCKET", "-u", "ProgramData", "-u", "TALLOWEN_SYSROOT",
            fmt::format("TALLOWEN_DNS_PORT={}", dns_port_->port()), "DEBIAN_FRONTEND=noninteractive"};
  }

  // dpkg with the root as its own, the maintainer scripts run outside it; standard output and error together.
  std::string dpkg(const std::vector<std::string>& action) {
    std::vector<std::string> argv = environment();
    for (const std::string& word : {std::string("dpkg"), fmt::format("--root={}", root().string()),
                                    fmt::format("--log={}", (root() / "dpkg.log").string()),
                                    std::string("--force-script-chrootless"), std::string("--force-depends")})
      argv.push_back(word);
    argv.insert(argv.end(), action.begin(), action.end());
    auto ran = platform::run_child({argv, "", 300s});
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return {};
    }
    EXPECT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
    return ran->stdout_bytes + ran->stderr_bytes;
  }

  // Installs the package, checks the post-install script's hint for a machine without systemd and starts the
  // service by the command it names, as root would; answers the service's pid.
  pid_t install_and_start_service() {
    const std::string said = dpkg({"--install", package_->string()});
    EXPECT_THAT(said, HasSubstr("tallowen: systemd is not running here, so nothing starts the blocker service."));
    std::smatch match;
    const std::regex hint(R"(start it as root with:\n  ([^\n]+)\n)");
    if (!std::regex_search(said, match, hint)) {
      ADD_FAILURE() << "no start command in:\n" << said;
      return -1;
    }
    const std::string command = match[1];
    EXPECT_EQ(command, "setsid -f tallowen-blocker-service");
    ChildProcess::Options options;
    options.set_env = {{"TALLOWEN_SYSROOT", root().string()},
                       {"TALLOWEN_DNS_PORT", std::to_string(dns_port_->port())},
                       {"PATH", (root() / "usr" / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.unset_env = {"NOTIFY_SOCKET", "ProgramData"};
    auto shell = ChildProcess::spawn({"/bin/sh", "-c", command + " </dev/null >/dev/null 2>&1"}, options);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return -1;
    }
    EXPECT_EQ((*shell)->wait_for_exit(30s), 0);
    return wait_for_service();
  }

  // The service the pid file names once it listens.
  pid_t wait_for_service() {
    pid_t pid = -1;
    const bool listening = eventually([&] {
      const std::string named = file_text(run_folder() / "blocker.pid");
      if (named.empty() || !std::filesystem::exists(run_folder() / "blocker.sock")) return false;
      pid = static_cast<pid_t>(std::stol(named));
      return file_text(service_log()).contains(fmt::format("[{}] blocker pipe listening", pid));
    });
    EXPECT_TRUE(listening) << "the service does not listen; its log:\n" << file_text(service_log());
    return listening ? pid : -1;
  }

  // A hard session's order, as the application sends it: the site blocked and the program ended.
  void start_session(const std::string& program, const std::string& site) {
    auto stream = platform::connect_pipe(run_folder() / "blocker.sock", std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(stream) << stream.error();
    const auto now_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string order = fmt::format(
        R"({{"SetApps":{{"entries":[{{"executables":["{}"],"sites":["{}"],"from_ms":0,"until_ms":{},"id":7,"hard":true}}]}}}})",
        program, site, now_ms + 3'600'000);
    ASSERT_TRUE((*stream)->write_all(order + "\n"));
    std::string reply;
    char buffer[256];
    while (!reply.contains('\n')) {
      auto got = (*stream)->read_some(buffer);
      ASSERT_TRUE(got && *got > 0) << "no answer to the order";
      reply.append(buffer, *got);
    }
    EXPECT_EQ(reply, "\"Ok\"\n");
  }

  // The processes whose program lies in the root (their program file gone or not).
  std::vector<pid_t> root_processes() const {
    std::vector<pid_t> found;
    const std::string prefix = root().string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code error;
      const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
      if (!error && exe.starts_with(prefix)) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
  }

  std::optional<std::filesystem::path> package_;
  TempDir root_;
  TempDir programs_;
  std::unique_ptr<PortReservation> dns_port_;
};

TEST_F(PackageInRoot, RemoveAndPurgeDuringASessionLeaveNothingRunningBlockedOrBehind) {
  const pid_t service = install_and_start_service();
  ASSERT_GT(service, 0);
  const std::string name = DummyProcess::unique_name();
  DummyProcess blocked(programs_.path(), name);
  start_session(name, "distraction.example");
  EXPECT_TRUE(eventually([&] { return blocked.ended(); })) << file_text(service_log());
  ASSERT_TRUE(eventually([&] { return hosts().contains("distraction.example"); })) << file_text(service_log());

  // Removal: the service is stopped before its block and orders are taken away, so nothing writes them back.
  dpkg({"--remove", "tallowen"});
  EXPECT_FALSE(running(service));
  EXPECT_THAT(root_processes(), ::testing::IsEmpty());
  EXPECT_THAT(hosts(), ::testing::Not(HasSubstr("TALLOWEN")));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(std::filesystem::exists(run_folder()));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "tallowen-enforce.json"));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "tallowen-enforce.d"));
  EXPECT_FALSE(std::filesystem::exists(service_program()));
  EXPECT_THAT(file_text(service_log()), HasSubstr(fmt::format("[{}] SIGTERM received: stopping", service)));

  // The program is no longer ended once the package is gone.
  DummyProcess free_again(programs_.path(), name, "0.2");
  EXPECT_EQ(free_again.wait(), 0);

  dpkg({"--purge", "tallowen"});
  EXPECT_THAT(root_processes(), ::testing::IsEmpty());
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(std::filesystem::exists(run_folder()));
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
}

// apt's purge of an installed package: one dpkg run removes and purges, during the session.
TEST_F(PackageInRoot, APurgeInOneGoDuringASessionLeavesNothingBehind) {
  const pid_t service = install_and_start_service();
  ASSERT_GT(service, 0);
  start_session(DummyProcess::unique_name(), "distraction.example");
  ASSERT_TRUE(eventually([&] { return hosts().contains("distraction.example"); })) << file_text(service_log());

  dpkg({"--purge", "tallowen"});
  EXPECT_FALSE(running(service));
  EXPECT_THAT(root_processes(), ::testing::IsEmpty());
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(std::filesystem::exists(run_folder()));
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
}

// An upgrade (here to the same version, for which dpkg runs the same scripts) during a hard session: the old
// service is stopped and the new version's started the same way; the block stays in force, the new service
// enforcing the order it finds on disk.
TEST_F(PackageInRoot, AnUpgradeDuringAHardSessionRestartsTheServiceAndKeepsTheBlock) {
  const pid_t old_service = install_and_start_service();
  ASSERT_GT(old_service, 0);
  const std::string name = DummyProcess::unique_name();
  start_session(name, "distraction.example");
  ASSERT_TRUE(eventually([&] { return hosts().contains("distraction.example"); })) << file_text(service_log());

  const std::string said = dpkg({"--install", package_->string()});
  EXPECT_THAT(said, HasSubstr("tallowen: the blocker service was running: the new version's service now runs in its "
                              "place."));
  EXPECT_FALSE(running(old_service));
  EXPECT_TRUE(hosts().contains("distraction.example"));
  const pid_t new_service = wait_for_service();
  ASSERT_GT(new_service, 0);
  EXPECT_NE(new_service, old_service);
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", new_service)), service_program());
  EXPECT_THAT(file_text(service_log()),
              HasSubstr(fmt::format("[{}] loaded 1 app-enforcement entr(ies) from disk", new_service)));
  EXPECT_THAT(root_processes(), ::testing::ElementsAre(new_service));

  // The new service enforces: the program is ended again.
  DummyProcess blocked(programs_.path(), name);
  EXPECT_TRUE(eventually([&] { return blocked.ended(); })) << file_text(service_log());
  EXPECT_TRUE(hosts().contains("distraction.example"));

  dpkg({"--purge", "tallowen"});
  EXPECT_THAT(root_processes(), ::testing::IsEmpty());
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
}

}  // namespace
}  // namespace tallowen::test

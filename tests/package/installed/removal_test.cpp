// The Debian package installed, upgraded, removed and purged by dpkg itself, into a temporary root (its own
// package database; the maintainer scripts run outside it with DPKG_ROOT set, which they take as the system
// root of every path and of the programs they run), on a machine where systemd does not run: the blocker service
// is started by the command the post-install script prints and a session's order blocks a site and a program.
// A removal leaves no service running and no block; a purge leaves none of the service's folders; an upgrade
// ends the running service and starts the new version's the same way, the block staying in force. Another user's
// application in a hard session, with its account service, goes on through an upgrade and ends with a removal.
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

// Milliseconds since the Unix epoch, as orders and sessions count them.
uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A desktop user of this computer other than the test's (root); no account names it.
constexpr uid_t kDesktopUser = 2311;

// Read and entered by everyone, written by the owner.
void open_to_everyone(const std::filesystem::path& path) {
  using std::filesystem::perms;
  std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                         perms::others_exec);
}

// Makes the desktop user the owner of the folder and of everything in it.
void give_to_desktop_user(const std::filesystem::path& folder) {
  ASSERT_EQ(::chown(folder.c_str(), kDesktopUser, kDesktopUser), 0) << folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), kDesktopUser, kDesktopUser), 0) << entry.path();
}

// The installed application of another user of this computer, signed in nowhere, under a private X server, in
// the hard session its session file holds: it blocks a program and a site through the blocker service, and it
// starts its own account service (no systemd runs here).
class DesktopUserApplication {
 public:
  DesktopUserApplication(const std::filesystem::path& root, std::string program, std::string site)
      : program_(std::move(program)), site_(std::move(site)) {
    auto display = XvfbServer::start();
    EXPECT_TRUE(display) << display.error();
    if (!display) return;
    display_ = std::move(*display);
    open_to_everyone(home_.path());
    for (const char* folder : {"data", "config", "state", "cache", "runtime"})
      std::filesystem::create_directories(home_.path() / folder);
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    const uint64_t now_ms = wall_clock_ms();
    write_file(home_.path() / "data" / config::kIdentifier / "session.json",
               fmt::format(R"([{{"name":"Exam","total_seconds":3600,"executables":["{}"],"sites":["{}"],)"
                           R"("hard_lock":true,"breaks_on":false,"break_len_seconds":0,"break_every_seconds":0,)"
                           R"("phase":"running","ends_at_ms":{},"frozen_remain_seconds":3600,"break_ends_at_ms":0,)"
                           R"("killed_total":0,"started_at_ms":{}}}])",
                           program_, site_, now_ms + 3'600'000, now_ms));
    give_to_desktop_user(home_.path());
    options_.set_env = {{"DISPLAY", display_->display()},
                        {"HOME", home_.path().string()},
                        {"XDG_DATA_HOME", (home_.path() / "data").string()},
                        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                        {"XDG_STATE_HOME", (home_.path() / "state").string()},
                        {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                        {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
                        {"TALLOWEN_SYSROOT", root.string()}};
    options_.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "NOTIFY_SOCKET", "ProgramData", "LISTEN_PID",
                          "LISTEN_FDS", "TALLOWEN_DNS_PORT"};
  }

  const std::string& program() const { return program_; }
  const std::string& site() const { return site_; }
  const ChildProcess::Options& options() const { return options_; }
  std::filesystem::path log() const { return home_.path() / "state" / "tallowen" / "tallowen.log"; }
  std::filesystem::path output() const { return home_.path() / "output.log"; }

 private:
  std::string program_;
  std::string site_;
  TempDir home_;
  std::unique_ptr<XvfbServer> display_;
  ChildProcess::Options options_;
};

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
    const uint64_t now_ms = wall_clock_ms();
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

  // The lasting processes of the root's programs apart from the blocker service: the desktop user's application
  // and account service (the application's short-lived icon renderers left out).
  std::vector<pid_t> desktop_processes(pid_t service) const {
    std::vector<pid_t> found = root_processes();
    std::erase_if(found, [&](pid_t pid) {
      return pid == service || file_text(fmt::format("/proc/{}/cmdline", pid)).contains("--render-icons");
    });
    return found;
  }

  // The desktop user's own program `argv`, run as that user; standard output and error in `log`.
  std::unique_ptr<ChildProcess> start_as_desktop_user(const std::vector<std::string>& argv,
                                                      const ChildProcess::Options& options,
                                                      const std::filesystem::path& log) {
    const std::optional<std::filesystem::path> setpriv = find_program("setpriv");
    EXPECT_TRUE(setpriv);
    if (!setpriv) return nullptr;
    std::vector<std::string> as_user = {setpriv->string(), fmt::format("--reuid={}", kDesktopUser),
                                        fmt::format("--regid={}", kDesktopUser), "--clear-groups", "/bin/sh", "-c",
                                        R"(exec "$@" >"$0" 2>&1)", log.string()};
    as_user.insert(as_user.end(), argv.begin(), argv.end());
    auto child = ChildProcess::spawn(as_user, options);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // Starts the desktop user's installed application, and waits until its order blocks the site and it has
  // started its account service.
  std::unique_ptr<ChildProcess> start_application(const DesktopUserApplication& desktop, pid_t service) {
    std::unique_ptr<ChildProcess> application =
        start_as_desktop_user({(root() / "usr" / "bin" / "tallowen").string()}, desktop.options(), desktop.output());
    EXPECT_TRUE(application);
    EXPECT_TRUE(eventually([&] { return hosts().contains(desktop.site()); }))
        << file_text(desktop.log()) << file_text(service_log());
    EXPECT_TRUE(eventually([&] { return desktop_processes(service).size() == 2; })) << file_text(desktop.log());
    return application;
  }

  // After a removal: the application and its account service ended with their files, and the program and the
  // site are free again.
  void expect_application_gone(ChildProcess& application, const DesktopUserApplication& desktop) {
    EXPECT_TRUE(eventually([&] { return root_processes().empty(); }))
        << ::testing::PrintToString(root_processes()) << file_text(desktop.log());
    EXPECT_EQ(application.wait_for_exit(30s), 0) << file_text(desktop.log());
    EXPECT_THAT(file_text(desktop.log()), HasSubstr(fmt::format("program file {} removed: ending",
                                                                (root() / "usr" / "bin" / "tallowen").string())));
    EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
    EXPECT_EQ(run_blocked_program_as_desktop_user(desktop.program(), "0.2"), 0);
  }

  // After a purge, a new install starts clean: no order comes back, nothing is blocked and nothing but the
  // service runs. The package is purged again.
  void expect_clean_reinstall(const DesktopUserApplication& desktop) {
    const pid_t reinstalled = install_and_start_service();
    ASSERT_GT(reinstalled, 0);
    EXPECT_THAT(file_text(service_log()),
                HasSubstr(fmt::format("[{}] loaded 0 app-enforcement entr(ies) from disk", reinstalled)));
    EXPECT_EQ(run_blocked_program_as_desktop_user(desktop.program(), "1"), 0);
    EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
    EXPECT_THAT(root_processes(), ::testing::ElementsAre(reinstalled));
    dpkg({"--purge", "tallowen"});
  }

  // The blocked program as the desktop user starts it; its exit code (128 + the signal that ended it).
  std::optional<int> run_blocked_program_as_desktop_user(const std::string& name, const std::string& seconds) {
    const std::filesystem::path program = programs_.path() / name;
    if (!std::filesystem::exists(program)) {
      open_to_everyone(programs_.path());
      std::filesystem::copy_file("/bin/sleep", program);
      open_to_everyone(program);
    }
    auto child = start_as_desktop_user({program.string(), seconds}, {}, "/dev/null");
    if (!child) return std::nullopt;
    return child->wait_for_exit(60s);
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

// Another user's application in a hard session, with its account service: an upgrade leaves both running as
// they were (and starts nothing else); a removal ends both, so that nothing ends the blocked program or sends an
// order any more; after the purge a new install starts clean, with no order and no block.
TEST_F(PackageInRoot, AnotherUsersApplicationGoesOnThroughAnUpgradeAndEndsWithTheRemoval) {
  if (!find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  const pid_t service = install_and_start_service();
  ASSERT_GT(service, 0);
  open_to_everyone(root());
  DesktopUserApplication desktop(root(), DummyProcess::unique_name(), "distraction.example");
  std::unique_ptr<ChildProcess> application = start_application(desktop, service);
  ASSERT_TRUE(application);
  EXPECT_EQ(run_blocked_program_as_desktop_user(desktop.program(), "600"), 128 + SIGKILL);

  // An upgrade replaces the programs: the service is started anew, and the user's programs go on as they were.
  const std::vector<pid_t> desktop_before = desktop_processes(service);
  dpkg({"--install", package_->string()});
  const pid_t new_service = wait_for_service();
  ASSERT_GT(new_service, 0);
  std::this_thread::sleep_for(1500ms);  // beyond the second in which a program put back counts as replaced
  EXPECT_THAT(desktop_processes(new_service), ::testing::UnorderedElementsAreArray(desktop_before));
  EXPECT_TRUE(hosts().contains(desktop.site()));
  EXPECT_EQ(run_blocked_program_as_desktop_user(desktop.program(), "600"), 128 + SIGKILL);

  // The removal: the service stops and takes its block away, and the user's programs end with their files.
  dpkg({"--remove", "tallowen"});
  expect_application_gone(*application, desktop);

  dpkg({"--purge", "tallowen"});
  EXPECT_THAT(root_processes(), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(data_folder()));

  expect_clean_reinstall(desktop);
}

// apt's purge of an installed package: one dpkg run removes and purges, during the session.
// Another user's application, in a hard session of its own, ends with it; a new install starts clean.
TEST_F(PackageInRoot, APurgeInOneGoDuringASessionLeavesNothingBehind) {
  if (!find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  const pid_t service = install_and_start_service();
  ASSERT_GT(service, 0);
  start_session(DummyProcess::unique_name(), "distraction.example");
  ASSERT_TRUE(eventually([&] { return hosts().contains("distraction.example"); })) << file_text(service_log());
  open_to_everyone(root());
  DesktopUserApplication desktop(root(), DummyProcess::unique_name(), "elsewhere.example");
  std::unique_ptr<ChildProcess> application = start_application(desktop, service);
  ASSERT_TRUE(application);

  dpkg({"--purge", "tallowen"});
  EXPECT_FALSE(running(service));
  expect_application_gone(*application, desktop);
  EXPECT_FALSE(std::filesystem::exists(run_folder()));
  EXPECT_FALSE(std::filesystem::exists(data_folder()));
  expect_clean_reinstall(desktop);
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

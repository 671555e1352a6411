// The Debian package as a user gets it: built by `./x package` (TALLOWEN_PACKAGE names another file), extracted
// with dpkg-deb into a temporary folder and run from there. The extracted application, under a private X
// server in a temporary HOME, finds its block page and fonts in <prefix>/share/tallowen (its log names nothing
// missing) and starts the embedded account service on the user's socket (the one the package's socket unit
// names), where a user signs up and verifies the address with the code from the service's log; the service ends
// with the application. The README is in the documentation folder. The post-install script's hint for a
// machine without systemd names a command that starts the blocker service, run here in a temporary root.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/app_dirs.hpp"
#include "platform/child.hpp"
#include "support/desktop_session.hpp"
#include "package_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
  int status = 0;
  json body;
};

// A client of the user's account service at its socket.
httplib::Client socket_client(const std::filesystem::path& socket) {
  httplib::Client client(socket.string());
  client.set_address_family(AF_UNIX);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(30, 0);
  return client;
}

Answer post(const std::filesystem::path& socket, const std::string& path, const json& body, const std::string& token = {}) {
  httplib::Client client = socket_client(socket);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto result = client.Post(path, headers, body.dump(), "application/json");
  if (!result) return {};
  return {result->status, result->body.empty() ? json() : json::parse(result->body, nullptr, false)};
}

bool answers(const std::filesystem::path& socket) {
  auto result = socket_client(socket).Get("/universities?q=ox");
  return result && result->status == 200;
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto package = package_file();
    ASSERT_TRUE(package && std::filesystem::is_regular_file(*package))
        << "no package of version " << config::kVersion << " in build/package: build it with ./x package";
    for (const auto& [option, into] : {std::pair{"--extract", tree_.path()}, std::pair{"--control", control_.path() / "DEBIAN"}}) {
      auto extracted = tallowen::platform::run_child({{"dpkg-deb", option, package->string(), into.string()}, "", 120s});
      ASSERT_TRUE(extracted && extracted->exit_code == 0)
          << (extracted ? extracted->stderr_bytes : extracted.error());
    }
  }

  std::filesystem::path bin() const { return tree_.path() / "usr" / "bin"; }

  TempDir tree_;
  TempDir control_;
};

TEST_F(InstalledPackage, TheApplicationFindsItsDataAndStartsItsAccountService) {
  // The socket the package's account service listens on, in the user's runtime folder, from its socket unit.
  const std::string unit = file_text(tree_.path() / "usr" / "lib" / "systemd" / "user" / "tallowen-account-service.socket");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(unit, match, std::regex(R"(ListenStream=%t/(\S+))"))) << unit;
  EXPECT_THAT(unit, ::testing::HasSubstr("SocketMode=0600"));
  EXPECT_THAT(unit, ::testing::HasSubstr("DirectoryMode=0700"));

  const std::filesystem::path data = tree_.path() / "usr" / "share" / "tallowen";
  for (const char* file : {"blocked.html", "fonts/figtree-latin-wght-normal.woff2", "fonts/eb-garamond-latin-wght-normal.woff2"})
    EXPECT_TRUE(std::filesystem::is_regular_file(data / file)) << file;
  // The README, beside the copyright file and changelog.
  for (const char* file : {"README.md.gz", "copyright", "changelog.gz"})
    EXPECT_TRUE(std::filesystem::is_regular_file(tree_.path() / "usr" / "share" / "doc" / "tallowen" / file)) << file;

  TempDir home;
  TempDir root;
  const std::filesystem::path runtime = home.path() / "runtime";
  const std::filesystem::path socket = runtime / match[1].str();
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  auto display = XvfbServer::start();
  ASSERT_TRUE(display) << display.error();
  auto bus = PrivateSessionBus::start(home.path() / "bus");
  ASSERT_TRUE(bus) << bus.error();
  ChildProcess::Options options;
  options.set_env = {{"HOME", home.path().string()},          {"DISPLAY", (*display)->display()},
                     {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}, {"XDG_RUNTIME_DIR", runtime.string()},
                     {"TALLOWEN_SYSROOT", root.path().string()}};
  options.unset_env = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "LISTEN_PID", "LISTEN_FDS"};
  auto application = ChildProcess::spawn({(bin() / "tallowen").string()}, options);
  ASSERT_TRUE(application) << application.error();

  const std::filesystem::path state = home.path() / ".local" / "state" / "tallowen";
  const std::filesystem::path log = state / "tallowen.log";
  ASSERT_TRUE(eventually([&] { return answers(socket); })) << "no account service answers; the log:\n" << file_text(log);
  ASSERT_TRUE(eventually([&] { return file_text(log).contains("local account service: started"); })) << file_text(log);
  EXPECT_THAT(file_text(log), ::testing::Not(::testing::HasSubstr("missing"))) << file_text(log);
  EXPECT_FALSE((*application)->exit_code().has_value());

  // A new user signs up and verifies the address with the code the service logs in place of an e-mail.
  const Answer signed_up = post(socket, "/auth/register", {{"email", "pat@example.test"}, {"password", "correct horse battery"}});
  ASSERT_EQ(signed_up.status, 200) << signed_up.body.dump();
  const std::string token = signed_up.body["token"];
  std::string code;
  ASSERT_TRUE(eventually([&] {
    std::smatch found;
    const std::string service_log = file_text(state / "account-service.log");
    if (!std::regex_search(service_log, found, std::regex(R"(verification code for pat@example\.test: (\d{6}))"))) return false;
    code = found[1];
    return true;
  }));
  EXPECT_EQ(post(socket, "/auth/verify-email", {{"code", code}}, token).status, 200);
  EXPECT_THAT(file_text(home.path() / ".local" / "share" / "tallowen-account-service" / "state.json"),
              ::testing::HasSubstr("pat@example.test"));

  // The service is the application's own: it ends with it.
  application->reset();
  EXPECT_TRUE(eventually([&] { return !answers(socket); }, 30s));
}

TEST_F(InstalledPackage, ThePostInstallHintStartsTheBlockerServiceWithoutSystemd) {
  // The command the post-install script names where systemd does not run: the indented line it prints.
  const std::string script = file_text(control_.path() / "DEBIAN" / "postinst");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(script, match, std::regex(R"re(systemd is not running here[\s\S]*?echo "  ([^"]+)")re"))) << script;
  const std::string command = match[1];
  EXPECT_THAT(command, ::testing::HasSubstr("tallowen-blocker-service"));

  TempDir root;
  write_file(root.path() / "etc" / "hosts", "127.0.0.1 localhost\n");
  const std::filesystem::path data = root.path() / "var" / "lib" / "tallowen";
  std::filesystem::create_directories(data);
  ChildProcess::Options options;
  options.set_env = {{"TALLOWEN_SYSROOT", root.path().string()},
                     {"ProgramData", data.string()},
                     {"TALLOWEN_DNS_PORT", "5353"},
                     {"PATH", bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.unset_env = {"NOTIFY_SOCKET"};
  auto shell = ChildProcess::spawn({"/bin/sh", "-c", command}, options);
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ((*shell)->wait_for_exit(30s), 0);

  // It serves, in the foreground mode, on the root's socket; it is then ended as an administrator would.
  const std::filesystem::path service_log = data / "tallowen-blocker.log";
  const bool listening = eventually([&] {
    return std::filesystem::exists(root.path() / "run" / "tallowen" / "blocker.sock") &&
           file_text(service_log).contains("blocker pipe listening");
  });
  std::optional<pid_t> service;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == bin() / "tallowen-blocker-service")
      service = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  ASSERT_TRUE(service.has_value()) << "the service is not running; its log:\n" << file_text(service_log);
  ::kill(*service, SIGTERM);
  EXPECT_TRUE(listening) << file_text(service_log);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", *service)); }, 30s));
}

TEST_F(InstalledPackage, ChromiumsLauncherFileIsAConfigurationFileThatActsOnlyWhileTheUserAsks) {
  const std::filesystem::path file = tree_.path() / "etc" / "chromium.d" / "tallowen";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(file_text(control_.path() / "DEBIAN" / "conffiles"), "/etc/chromium.d/tallowen\n");

  // Sourced as the launcher does, with the application's request absent, in force and lapsed, in the runtime
  // folder the application uses: in $XDG_RUNTIME_DIR, or in the home without one.
  for (const bool runtime_folder : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "XDG_RUNTIME_DIR" : "no XDG_RUNTIME_DIR");
    TempDir home;
    ScopedEnvironment environment;
    environment.set("HOME", home.path().string());
    environment.set("XDG_RUNTIME_DIR", runtime_folder ? std::optional<std::string>((home.path() / "run").string()) : std::nullopt);
    environment.set("CHROMIUM_FLAGS", "--debian");
    environment.unset("ACCESSIBILITY_ENABLED");
    auto folder = platform::app_runtime_dir();
    ASSERT_TRUE(folder) << folder.error();
    const std::filesystem::path request = *folder / "browser-accessibility";
    const auto launch = [&] {
      const std::filesystem::path out = home.path() / "seen";
      auto shell = ChildProcess::spawn(
          {"/bin/sh", "-c", ". \"$0\"; printf '%s|%s' \"$ACCESSIBILITY_ENABLED\" \"$CHROMIUM_FLAGS\" > \"$1\"",
           file.string(), out.string()},
          ChildProcess::Options{});
      if (!shell) {
        ADD_FAILURE() << shell.error();
        return std::string();
      }
      EXPECT_EQ((*shell)->wait_for_exit(30s), 0);
      return file_text(out);
    };
    EXPECT_EQ(launch(), "|--debian");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    write_file(request, fmt::format("{}\n", now.count() + 120));
    EXPECT_EQ(launch(), "1|--debian --force-renderer-accessibility");
    write_file(request, fmt::format("{}\n", now.count() - 1));
    EXPECT_EQ(launch(), "|--debian");
  }
}

}  // namespace
}  // namespace tallowen::test

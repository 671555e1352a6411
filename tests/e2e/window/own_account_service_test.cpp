// The window with the build's own account service, the one each desktop user has on this computer. Two users,
// each with their own HOME, runtime folder and uid, open Tallowen at the same time and sign up at once: each window
// starts its own user's service on that user's socket, the verification step says where the code is, and each user
// reads it with `tallowen-account-service --last-code`; each ends signed in to their own account, kept in their own
// state.json and unknown to the other's service, and the focus sounds reach each window through the application's
// own scheme. A service that cannot start is named on the account and sign-in screens with the reason, in English
// and French, until "Try again" finds it answering. Screenshots go to <build>/artifacts/acct/.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/child.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;

// Two uids no account of this machine has.
constexpr std::array<uid_t, 2> kUsers{60101, 60102};

class TwoUsers : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "acct";
    program_ = built_program("tallowen");
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    if (!find_program("WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
    auto xvfb = XvfbServer::start();
    ASSERT_TRUE(xvfb) << "the X server did not start: " << xvfb.error();
    xvfb_ = std::move(*xvfb);
    // The users' folders below a folder every user may pass through, each user's own.
    ASSERT_EQ(::chmod(homes_.path().c_str(), 0755), 0);
    for (std::size_t i = 0; i < kUsers.size(); ++i) {
      const std::filesystem::path home = user_home(i);
      make_user_folders(home);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(::chown(entry.path().c_str(), kUsers[i], kUsers[i]), 0);
      ASSERT_EQ(::chown(home.c_str(), kUsers[i], kUsers[i]), 0);
      auto driver = start_driver(home, {}, kUsers[i]);
      ASSERT_TRUE(driver) << driver.error();
      drivers_[i] = std::move(*driver);
    }
  }

  std::filesystem::path user_home(std::size_t i) const { return homes_.path() / fmt::format("user{}", i); }

  // The newest code the user's own service holds, as the user reads it in a terminal.
  std::string last_code(std::size_t i, const std::string& email) {
    const std::filesystem::path home = user_home(i);
    auto run = platform::run_child(
        {{"setpriv", fmt::format("--reuid={}", kUsers[i]), fmt::format("--regid={}", kUsers[i]), "--clear-groups", "env",
          fmt::format("HOME={}", (home / "home").string()), fmt::format("XDG_DATA_HOME={}", (home / "data").string()),
          built_program("tallowen-account-service").string(), "--last-code"},
         "", 30s});
    if (!run || run->exit_code != 0 || !run->stdout_bytes.contains(email)) return {};
    return run->stdout_bytes.substr(0, 6);
  }

  std::filesystem::path state_file(std::size_t i) const {
    return user_home(i) / "data" / "tallowen-account-service" / "state.json";
  }
  std::filesystem::path user_socket(std::size_t i) const {
    return user_home(i) / "runtime" / "tallowen-account-service" / "service.sock";
  }

  TempDir homes_;
  std::array<WindowDriver, 2> drivers_;
};

// A sign-in with these credentials at the user's own socket: the status.
int sign_in_status(const std::filesystem::path& socket, const std::string& email) {
  httplib::Client client(socket.string());
  client.set_address_family(AF_UNIX);
  client.set_read_timeout(20, 0);
  const auto reply = client.Post("/auth/login", json{{"email", email}, {"password", kPassword}}.dump(), "application/json");
  return reply ? reply->status : 0;
}

TEST_F(TwoUsers, EachSignsUpAtOnceToTheirOwnServiceAlone) {
  const std::array<std::string, 2> emails{"ines@example.test", "jules@example.test"};
  std::array<std::unique_ptr<WebDriverSession>, 2> windows;
  for (std::size_t i = 0; i < 2; ++i) {
    windows[i] = launch_on(drivers_[i].port, user_home(i), false);
    ASSERT_TRUE(windows[i]);
  }
  // Both sign up at the same moment, each in a thread of its own.
  std::array<std::thread, 2> signing_up;
  for (std::size_t i = 0; i < 2; ++i) {
    signing_up[i] = std::thread([&, i] {
      register_and_verify(*windows[i], emails[i], i == 0 ? "Ines" : "Jules", false,
                          [&, i](const std::string& email) { return last_code(i, email); });
    });
  }
  for (auto& thread : signing_up) thread.join();
  if (HasFailure()) {
    for (std::size_t i = 0; i < 2; ++i) {
      for (const char* log : {"tallowen.log", "account-service.log"}) {
        const std::filesystem::path file = user_home(i) / "state" / "tallowen" / log;
        ADD_FAILURE() << file << ":\n" << (std::filesystem::exists(file) ? read_file(file) : std::string("(none)"));
      }
    }
    return;
  }

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(emails[i]);
    const std::size_t other = 1 - i;
    // Each service is its user's: a socket only that user may open, a data file holding only that user's account.
    struct stat info {};
    ASSERT_EQ(::stat(user_socket(i).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUsers[i]);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string state = read_file(state_file(i));
    EXPECT_THAT(state, ::testing::HasSubstr(emails[i]));
    EXPECT_THAT(state, ::testing::Not(::testing::HasSubstr(emails[other])));
    EXPECT_EQ(sign_in_status(user_socket(i), emails[i]), 200);
    EXPECT_EQ(sign_in_status(user_socket(i), emails[other]), 401);
    // The window is signed in to its own account.
    const auto status = invoke_through_page(*windows[i], "auth_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->value("email", ""), emails[i]);
    // A focus sound comes through the application's scheme from the user's own service.
    auto sound = windows[i]->execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch(window.__TALLOWEN__.soundBase + '/1%20-%20Coffee%20Shops/athens.mp3')"
        "  .then((reply) => reply.arrayBuffer().then((bytes) => done({ status: reply.status, base: window.__TALLOWEN__.soundBase,"
        "     head: String.fromCharCode(...new Uint8Array(bytes.slice(0, 4))) })))"
        "  .catch((error) => done({ error: String(error) }));");
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(*sound, (json{{"status", 200}, {"base", "tallowen://app/sounds"}, {"head", "RIFF"}}));
    shot(*windows[i], "signed-in");
  }
}

// One user whose service cannot start: its socket's folder is open to others, which the service refuses.
class UnreachableService : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "acct";
    RealWindow::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(std::filesystem::create_directories(folder()));
    ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  }
  std::filesystem::path folder() const { return home_.path() / "runtime" / "tallowen-account-service"; }
};

TEST_F(UnreachableService, TheAccountScreensSayWhyAndTryAgain) {
  auto window = launch_on(driver_port_, home_.path(), false);
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(answer_onboarding(*window));
  // The application waits for its service to answer, then tells why it did not.
  auto notice = window->wait_for("[data-account-service='unreachable']", 60s, "The account service can't be reached");
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_TRUE(ok(window->wait_for("[data-account-service='unreachable']", 10s, "is not a private folder of this user")));
  shot(*window, "unreachable");
  ASSERT_TRUE(ok(window->click_css(xpath_button("FR"))));
  EXPECT_TRUE(ok(window->wait_for("[data-account-service='unreachable']", 10s, "Le service de comptes est injoignable")));
  EXPECT_TRUE(ok(window->wait_for("[data-account-service='unreachable'] button", 10s, "Réessayer")));
  shot(*window, "unreachable-fr");
  ASSERT_TRUE(ok(window->click_css(xpath_button("EN"))));
  // The sign-in screen says the same.
  ASSERT_NO_FATAL_FAILURE(open_sign_in(*window, "Login"));
  EXPECT_TRUE(ok(window->wait_for("[data-screen='sign-in'] [data-account-service='unreachable']", 60s,
                                  "is not a private folder of this user")));
  shot(*window, "unreachable-sign-in");

  // Once the folder is the user's alone, "Try again" starts the service and the notice goes.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  ASSERT_TRUE(ok(window->click_css("//div[@data-account-service='unreachable']//button")));
  EXPECT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-account-service='unreachable']\");", 60s)));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder() / "service.sock")));
  shot(*window, "reachable-again");
}

}  // namespace
}  // namespace tallowen::test

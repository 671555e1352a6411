// The local account service's data folder: what a restart keeps (accounts with their sign-ins, devices,
// snapshots and onboarding answers, study rooms, feature requests), how it is written (owner only, replaced
// whole) and what happens to a damaged file; and the program as the desktop starts it: its default folder and
// the socket systemd hands over.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/service.hpp"
#include "platform/clock.hpp"
#include "support/desktop_session.hpp"
#include "support/test_env.hpp"

namespace {

using nlohmann::json;
using tallowen::account_service::AccountService;
using tallowen::account_service::ServiceOptions;
using ::testing::HasSubstr;

constexpr int64_t kNow = 1'800'000'000'000;

struct Answer {
  int status = 0;
  json body;
};

// One request to the service, as a client of it would send it.
Answer call(uint16_t port, const std::string& method, const std::string& path, const std::string& token = {},
            const json& body = json::object()) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result result = method == "GET"      ? client.Get(path, headers)
                           : method == "DELETE" ? client.Delete(path, headers)
                                                : client.Post(path, headers, body.dump(), "application/json");
  if (!result) return {};
  return {result->status, result->body.empty() ? json() : json::parse(result->body, nullptr, false)};
}

class SavedData : public ::testing::Test {
 protected:
  SavedData() { tallowen::platform::set_clock(clock_); }
  ~SavedData() override { tallowen::platform::set_clock(nullptr); }

  // A service on a free port with the test's data folder.
  std::unique_ptr<AccountService> start() {
    ServiceOptions options;
    options.data_dir = folder_.path() / "data";
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    auto service = std::make_unique<AccountService>(options);
    const auto started = service->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return service;
  }
  std::filesystem::path state_file() const { return folder_.path() / "data" / "state.json"; }

  tallowen::test::TempDir folder_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ = std::make_shared<tallowen::platform::TestClock>(kNow);
  std::vector<std::string> log_;
};

TEST_F(SavedData, ARestartKeepsWhatTheUserMade) {
  std::string token;
  std::string room_id;
  {
    auto service = start();
    const uint16_t port = service->port();
    const Answer signed_up = call(port, "POST", "/auth/register", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}});
    ASSERT_EQ(signed_up.status, 200);
    token = signed_up.body["token"];
    const auto code = service->accounts().verification_code("ada@example.test");
    ASSERT_TRUE(code);
    ASSERT_EQ(call(port, "POST", "/auth/verify-email", token, {{"code", *code}}).status, 200);
    ASSERT_EQ(call(port, "POST", "/devices", token, {{"deviceId", "dev-1"}, {"name", "Desk"}}).status, 201);
    ASSERT_EQ(call(port, "POST", "/onboarding", token, {{"clientSubmissionId", "s-1"}, {"age", 30}}).status, 200);
    const json snapshot = {{"blocklists", {{{"id", "b1"}}}}, {"sessions", json::array()}, {"schedules", json::array()}};
    ASSERT_EQ(call(port, "POST", "/sync/push", token, snapshot).body, (json{{"revision", 1}}));
    const Answer room = call(port, "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}});
    ASSERT_EQ(room.status, 201);
    room_id = room.body["room"]["id"];
    const Answer request = call(port, "POST", "/feedback", token, {{"title", "Dark mode"}, {"body", "Please"}});
    ASSERT_EQ(request.status, 201);
    ASSERT_EQ(call(port, "POST", fmt::format("/feedback/{}/vote", request.body["request"]["id"].get<std::string>()), token).status, 200);
  }

  struct stat info {};
  ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT(tallowen::test::read_file(state_file()), ::testing::Not(HasSubstr("correct horse")));

  auto service = start();
  const uint16_t port = service->port();
  // The sign-in of before still holds, and the password still signs in.
  const Answer me = call(port, "GET", "/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "ada@example.test");
  EXPECT_EQ(me.body["user"]["emailVerified"], true);
  EXPECT_EQ(call(port, "POST", "/auth/login", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}}).status, 200);
  const Answer devices = call(port, "GET", "/devices", token);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  EXPECT_EQ(devices.body["devices"][0]["name"], "Desk");
  EXPECT_EQ(call(port, "GET", "/onboarding", token).body["onboarding"]["age"], 30);
  const Answer pulled = call(port, "GET", "/sync/pull", token);
  EXPECT_EQ(pulled.body["revision"], 1);
  EXPECT_EQ(pulled.body["blocklists"], (json{{{"id", "b1"}}}));
  EXPECT_EQ(call(port, "GET", "/friend-focus/rooms/" + room_id, token).body["room"]["status"], "waiting");
  const Answer board = call(port, "GET", "/feedback?sort=new", token);
  ASSERT_EQ(board.body["requests"].size(), 1u);
  EXPECT_EQ(board.body["requests"][0]["voteCount"], 1);
  EXPECT_EQ(board.body["requests"][0]["hasVoted"], true);
  // A request made after the restart never reuses a kept id.
  const Answer second = call(port, "POST", "/feedback", token, {{"title", "Sounds"}});
  EXPECT_EQ(second.body["request"]["id"], "fr-2");
  EXPECT_TRUE(log_.empty() || log_.back().starts_with("verification code")) << log_.back();
}

TEST_F(SavedData, RoomsOverForADayAreNotKept) {
  std::string token;
  std::string kept;
  std::string gone;
  {
    auto service = start();
    token = call(service->port(), "POST", "/auth/register", {}, {{"email", "bo@example.test"}, {"password", "correct horse"}})
                .body["token"];
    gone = call(service->port(), "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}})
               .body["room"]["id"];
    // The first room's invitation expires after an hour; the second is made 24 hours later.
    clock_->advance_ms(24LL * 3600 * 1000);
    kept = call(service->port(), "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}})
               .body["room"]["id"];
    clock_->advance_ms(3600LL * 1000 + 1);
    ASSERT_EQ(call(service->port(), "POST", "/devices", token, {{"deviceId", "dev-1"}}).status, 201);
  }
  auto service = start();
  EXPECT_EQ(call(service->port(), "GET", "/friend-focus/rooms/" + kept, token).status, 200);
  EXPECT_EQ(call(service->port(), "GET", "/friend-focus/rooms/" + gone, token).status, 404);
}

TEST_F(SavedData, ADamagedFileIsKeptAsideAndReadableEntriesSurvive) {
  {
    auto service = start();
    for (const char* email : {"cy@example.test", "di@example.test"})
      ASSERT_EQ(call(service->port(), "POST", "/auth/register", {}, {{"email", email}, {"password", "correct horse"}}).status, 200);
  }
  // One account loses a field it needs: the other one survives.
  json state = json::parse(tallowen::test::read_file(state_file()));
  state["accounts"]["accounts"][0].erase("password_hash");
  const std::string damaged_email = state["accounts"]["accounts"][0]["email"];
  const std::string kept_email = state["accounts"]["accounts"][1]["email"];
  tallowen::test::write_file(state_file(), state.dump());
  {
    auto service = start();
    EXPECT_EQ(call(service->port(), "POST", "/auth/login", {}, {{"email", kept_email}, {"password", "correct horse"}}).status, 200);
    EXPECT_EQ(call(service->port(), "POST", "/auth/login", {}, {{"email", damaged_email}, {"password", "correct horse"}}).status, 401);
    EXPECT_THAT(log_, ::testing::Contains("saved data: 1 unreadable entr(ies) left out"));
  }

  // A file that is not this service's data at all is moved aside whole.
  for (const std::string_view text : {"{\"version\": 1, \"accounts\": [", "{\"version\": 7}", "[]"}) {
    SCOPED_TRACE(text);
    log_.clear();
    tallowen::test::write_file(state_file(), std::string(text));
    auto service = start();
    EXPECT_EQ(tallowen::test::read_file(state_file().string() + ".bad"), text);
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    EXPECT_THAT(log_, ::testing::Contains(HasSubstr("saved data unreadable; moved aside to")));
    EXPECT_EQ(call(service->port(), "POST", "/auth/login", {}, {{"email", kept_email}, {"password", "correct horse"}}).status, 401);
  }
}

// A listening socket as systemd hands it over: bound to `address` on a free port.
struct HandedSocket {
  int fd = -1;
  uint16_t port = 0;
  ~HandedSocket() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<HandedSocket> listening_socket(const char* address) {
  auto made = std::make_unique<HandedSocket>();
  made->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  socklen_t length = sizeof bound;
  if (made->fd < 0 || ::bind(made->fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(made->fd, 16) != 0 || ::getsockname(made->fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return nullptr;
  made->port = ntohs(bound.sin_port);
  return made;
}

// The program started as systemd starts it on demand: the socket as descriptor 3, LISTEN_PID naming it.
tallowen::Result<std::unique_ptr<tallowen::test::ChildProcess>> start_activated(const HandedSocket& socket,
                                                                              const std::filesystem::path& home,
                                                                              const std::string& arguments = {}) {
  const std::string program = tallowen::test::built_program("tallowen-account-service").string();
  tallowen::test::ChildProcess::Options options;
  options.set_env = {{"HOME", home.string()}};
  options.unset_env = {"XDG_DATA_HOME"};
  options.pass_fd = socket.fd;
  return tallowen::test::ChildProcess::spawn(
      {"/bin/sh", "-c", fmt::format("export LISTEN_PID=$$ LISTEN_FDS=1; exec '{}' {} >/dev/null", program, arguments)},
      options);
}

// Waits until the service answers a request (it starts on its own).
bool answers(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (call(port, "GET", "/universities?q=ox").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LocalServiceProgram, ServesTheHandedSocketAndKeepsItsDataInTheUsersFolder) {
  tallowen::test::TempDir home;
  auto socket = listening_socket("127.0.0.1");
  ASSERT_TRUE(socket);
  {
    auto program = start_activated(*socket, home.path());
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(answers(socket->port));
    EXPECT_EQ(call(socket->port, "POST", "/auth/register", {}, {{"email", "ed@example.test"}, {"password", "correct horse"}}).status, 200);
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 0);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".local" / "share" / "tallowen-account-service" / "state.json"));

  // Started again on demand, it still knows the account.
  auto program = start_activated(*socket, home.path());
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(answers(socket->port));
  EXPECT_EQ(call(socket->port, "POST", "/auth/login", {}, {{"email", "ed@example.test"}, {"password", "correct horse"}}).status, 200);
}

// Only a TCP socket on a loopback address is served: another kind handed over ends the program.
TEST(LocalServiceProgram, RefusesASocketThatIsNotALoopbackOne) {
  tallowen::test::TempDir home;
  HandedSocket unix_socket;
  unix_socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (home.path() / "service.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(unix_socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(unix_socket.fd, 4), 0);
  auto program = start_activated(unix_socket, home.path(), "--in-memory");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 1);
}

}  // namespace

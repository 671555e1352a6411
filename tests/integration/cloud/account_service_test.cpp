// The local account service as the account client meets it: accounts, sign-in, the profile, e-mail
// verification, devices, the account's snapshot; its overrides (held requests included) and request log; and
// the program form that development runs start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::account_service::AccountService;
using tallowen::account_service::RouteOverride;
using tallowen::account_service::ServiceOptions;

// A client that cannot be built throws, which gtest reports as a failure of the running test, so
// no caller has to deal with a null client.
std::shared_ptr<tallowen::platform::HttpClient> service_client() {
  auto built = tallowen::platform::make_http_client({std::chrono::milliseconds(5'000), std::nullopt});
  if (!built) throw std::runtime_error(built.error());
  return std::shared_ptr<tallowen::platform::HttpClient>(std::move(*built));
}

// gtest builds a new fixture object for each TEST_F, so accounts, overrides, log lines and
// recorded requests start empty every time and tests may reuse names such as win-a. Members are
// destroyed in reverse order: the service goes first, then the client environment declared above
// it.
class LocalService : public ::testing::Test {
 protected:
  // The service has to start before base_url() is read, because it is given port 0 and the system
  // picks the real port at bind time. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    tallowen::cloud::use_account_service(service.base_url(), service_client());
  }
  // Gives the session token of a new account, or an empty string when registration fails. It uses
  // EXPECT because gtest's ASSERT macros only work in functions that return void; error() is read
  // only when the check fails, since gtest evaluates the streamed message in that branch alone.
  std::string register_account(const std::string& email) {
    const auto signed_up = tallowen::cloud::cloud_auth_post("/auth/register", email, "correct horse", "win-1");
    EXPECT_TRUE(signed_up) << signed_up.error().message;
    return signed_up ? signed_up->token : std::string();
  }

  tallowen::test::CloudTestEnv env;
  // The 2 is the number of devices an account may have. DevicesAndTheirLimit relies on it, both
  // for the refused third device and for the "max" value it reads back.
  AccountService service{ServiceOptions{"127.0.0.1", 0, 2, {}}};
};

TEST_F(LocalService, RegistrationSignInAndProfile) {
  // The address is sent in mixed case and comes back in lower case. The second registration below
  // uses the lower-case spelling and gets 409, so the two spellings count as one account.
  const auto registered = tallowen::cloud::cloud_auth_post("/auth/register", "Ada@Example.test", "correct horse", "w");
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(registered->user.email, "ada@example.test");
  EXPECT_EQ(registered->user.emailVerified, false);

  const auto again = tallowen::cloud::cloud_auth_post("/auth/register", "ada@example.test", "another one", "w");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().code, "EMAIL_TAKEN");

  const auto wrong = tallowen::cloud::cloud_auth_post("/auth/login", "ada@example.test", "wrong horse", "w");
  ASSERT_FALSE(wrong);
  // Comparing the whole ApiError pins each of its fields, so a change in how the client fills any
  // of them shows up here and not only a change of status or code.
  EXPECT_EQ(wrong.error(), (tallowen::cloud::ApiError{"Invalid email or password.", "INVALID_CREDENTIALS",
                                                     std::nullopt, 0, 401}));

  const auto login = tallowen::cloud::cloud_auth_post("/auth/login", "ada@example.test", "correct horse", "w");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user.id, registered->user.id);
  // A sign-in issues a token of its own for the same user id; it does not hand back the one from
  // registration.
  EXPECT_NE(login->token, registered->token);

  const auto me = tallowen::cloud::cloud_get("/me", login->token);
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["user"]["id"], registered->user.id);
  EXPECT_TRUE((*me)["user"]["displayName"].is_null());

  const auto unknown = tallowen::cloud::cloud_get("/me", "tok_unknown");
  EXPECT_EQ(unknown.error().status, 401);
  EXPECT_EQ(unknown.error().code, "UNAUTHORIZED");
}

TEST_F(LocalService, EmailVerificationCodeGoesToTheLog) {
  // A new account gets its first code at once; asking again sends a fresh one.
  const std::string token = register_account("bo@example.test");
  // The code is read straight from the service's accounts. This has to happen before the request
  // below, which puts a new code in its place.
  const auto first = service.accounts().verification_code("bo@example.test");
  ASSERT_TRUE(first);
  const auto requested = tallowen::cloud::cloud_post_json("/auth/verify-email/request", token, nlohmann::json::object());
  ASSERT_TRUE(requested);
  EXPECT_EQ(*requested, (nlohmann::json{{"alreadyVerified", false}, {"email", "bo@example.test"},
                                        {"expiresInMinutes", 15}}));
  const auto code = service.accounts().verification_code("bo@example.test");
  ASSERT_TRUE(code);
  // The whole log is compared, so it holds exactly one line for each code, in the order they were
  // issued, and nothing for the registration itself.
  EXPECT_EQ(service.log_lines(),
            (std::vector<std::string>{fmt::format("verification code for bo@example.test: {}", *first),
                                      fmt::format("verification code for bo@example.test: {}", *code)}));

  // One wrong guess is refused but leaves the code usable: the next call succeeds with the real
  // one.
  const auto refused = tallowen::cloud::cloud_post_json("/auth/verify-email", token, {{"code", "not it"}});
  EXPECT_EQ(refused.error().code, "INVALID_CODE");
  ASSERT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email", token, {{"code", *code}}));
  const auto me = tallowen::cloud::cloud_get("/me", token);
  EXPECT_EQ((*me)["user"]["emailVerified"], true);
}

TEST_F(LocalService, AVerificationCodeSurvivesOnlyAFewWrongGuesses) {
  const std::string token = register_account("gx@example.test");
  // Asks for a new code and reads it from the service. A missing code becomes an empty string, so
  // the checks that follow fail normally instead of reading an empty optional.
  auto request_code = [&] {
    EXPECT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email/request", token, nlohmann::json::object()));
    return service.accounts().verification_code("gx@example.test").value_or("");
  };
  auto verify = [&](const std::string& code) {
    return tallowen::cloud::cloud_post_json("/auth/verify-email", token, {{"code", code}});
  };
  // Gives a well-formed code that is certain to be wrong: "000000", unless that happens to be the
  // real code, in which case "000001". A fixed wrong guess could match by chance.
  auto other_than = [](const std::string& code) { return code == "000000" ? "000001" : "000000"; };

  const std::string first = request_code();
  // Guesses one to four answer INVALID_CODE; the fifth answers ATTEMPTS_EXHAUSTED and withdraws
  // the code, so even the right code is refused afterwards.
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_EQ(verify(other_than(first)).error().code, "INVALID_CODE");
  EXPECT_EQ(verify(other_than(first)).error().code, "ATTEMPTS_EXHAUSTED") << "the fifth wrong code uses it up";
  EXPECT_EQ(verify(first).error().code, "ATTEMPTS_EXHAUSTED") << "withdrawn after five wrong codes";
  EXPECT_FALSE(service.accounts().verification_code("gx@example.test"));

  const std::string second = request_code();
  // Four wrong guesses are the most a code survives. Had the five from the first code still
  // counted, the first guess here would already be answered with ATTEMPTS_EXHAUSTED.
  for (int attempt = 0; attempt < 4; ++attempt) EXPECT_EQ(verify(other_than(second)).error().code, "INVALID_CODE");
  EXPECT_TRUE(verify(second)) << "a new code starts the count again";
}

TEST_F(LocalService, DevicesAndTheirLimit) {
  const std::string token = register_account("cy@example.test");
  // Posting win-a a second time succeeds without taking another place. With a limit of 2 it would
  // otherwise be refused as a third device.
  for (const char* id : {"win-a", "win-b", "win-a"}) {
    EXPECT_TRUE(tallowen::cloud::cloud_post("/devices", token, {{"deviceId", id}, {"name", "desk"}})) << id;
  }
  // win-c is the third distinct id, so it meets the limit and gets 409.
  const auto full = tallowen::cloud::cloud_post("/devices", token, {{"deviceId", "win-c"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, 409);

  auto listed = tallowen::cloud::cloud_get("/devices", token);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["max"], 2);
  ASSERT_EQ((*listed)["devices"].size(), 2u);
  // win-a is listed first although it was also the last one posted, so posting a known device
  // again does not move it to the end.
  EXPECT_EQ((*listed)["devices"][0]["id"], "win-a");
  EXPECT_EQ((*listed)["devices"][0]["name"], "desk");

  EXPECT_TRUE(tallowen::cloud::cloud_delete("/devices/win-b", token));
  // Removing a device twice is an error the second time, not a silent success. The list then holds
  // only win-a.
  EXPECT_EQ(tallowen::cloud::cloud_delete("/devices/win-b", token).error().code, "DEVICE_NOT_FOUND");
  EXPECT_EQ((*tallowen::cloud::cloud_get("/devices", token))["devices"].size(), 1u);
}

TEST_F(LocalService, DeletedAccountAnswersAccountNotFound) {
  const std::string token = register_account("di@example.test");
  ASSERT_TRUE(tallowen::cloud::cloud_delete("/me", token));
  // The token of a deleted account gets 404 with its own code, while a token the service has never
  // issued gets 401. Clients need that difference to tell a deleted account from an ended session.
  // Signing in with the old password gives a plain 401.
  const auto gone = tallowen::cloud::cloud_get("/me", token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().code, "ACCOUNT_NOT_FOUND");
  EXPECT_EQ(tallowen::cloud::cloud_auth_post("/auth/login", "di@example.test", "correct horse", "w").error().status,
            401);
}

TEST_F(LocalService, OverridesReplaceOrDelayARoute) {
  const std::string token = register_account("ed@example.test");
  // The values of a RouteOverride are, in order: status, body, headers, delay, and whether to hold
  // the request. The client takes its error message from the "error" field of the body.
  service.set_override("GET", "/devices", RouteOverride{503, R"({"error":"Down for a moment"})", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::cloud_get("/devices", token).error().message, "Down for a moment");
  // A second override for the same method and path replaces the first, so the 503 is gone. Without
  // a status the route itself answers, once the 20 ms have passed.
  service.set_override("GET", "/devices", RouteOverride{std::nullopt, "", {}, std::chrono::milliseconds(20), false});
  EXPECT_TRUE(tallowen::cloud::cloud_get("/devices", token)) << "a delay alone keeps the route's own answer";
  service.set_override("POST", "/sync/events/v2", RouteOverride{429, "", {{"Retry-After", "90"}}, {}, false});
  // The Retry-After header is handed on as a number next to the status: "90" becomes 90.
  EXPECT_EQ(tallowen::cloud::cloud_post_with_retry_after({"u", 1, token}, "/sync/events/v2", "w", {}).error(),
            (tallowen::cloud::UploadFailure{429, 90}));
  service.clear_overrides();
  EXPECT_EQ(tallowen::cloud::cloud_get("/devices", token)->at("devices").size(), 0u);
}

TEST_F(LocalService, LogsEveryRequestsBytes) {
  // Clearing first makes the indexes below count from this test's own requests.
  service.clear_requests();
  // The path has no route, so the call fails, yet the request is still recorded.
  EXPECT_FALSE(tallowen::cloud::cloud_get("/nowhere?x=1", "t1"));
  ASSERT_TRUE(tallowen::cloud::cloud_auth_post("/auth/register", "fi@example.test", "correct horse", "win-9"));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/nowhere?x=1");
  // The raw bytes start with the request line, query included. The GET ends at the blank line
  // after its headers, which means it carries no body.
  EXPECT_TRUE(requests[0].raw.starts_with("GET /nowhere?x=1 HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[0].raw.ends_with("\r\n\r\n"));
  EXPECT_EQ(requests[1].method, "POST");
  // The body is compact JSON with email before password. The device id win-9 is not part of it.
  EXPECT_TRUE(requests[1].raw.ends_with(R"({"email":"fi@example.test","password":"correct horse"})"))
      << requests[1].raw;
}

TEST_F(LocalService, VerificationCodesExpireAfterFifteenMinutes) {
  // The service runs inside the test process, so replacing the clock here also moves the time by
  // which it ages its codes. The clock is replaced before registration, so every code in this test
  // is dated by it.
  tallowen::test::ScopedClock time(1'000'000);
  const std::string token = register_account("ex@example.test");
  auto request_code = [&] {
    EXPECT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email/request", token, nlohmann::json::object()));
    return service.accounts().verification_code("ex@example.test").value_or("");
  };
  const std::string stale = request_code();
  // This is 900'000 ms, exactly the lifetime, and the code is already refused. The second half
  // advances 899'999 ms and the code still works, so a code is valid only while its age is below
  // fifteen minutes.
  time.clock().advance_ms(15 * 60'000);
  EXPECT_EQ(tallowen::cloud::cloud_post_json("/auth/verify-email", token, {{"code", stale}}).error().code,
            "INVALID_CODE");
  const std::string fresh = request_code();
  time.clock().advance_ms(15 * 60'000 - 1);
  EXPECT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email", token, {{"code", fresh}}));
}

TEST_F(LocalService, OneSnapshotPerAccountWithARevision) {
  const std::string token = register_account("sn@example.test");
  const std::string other = register_account("ot@example.test");
  EXPECT_EQ(tallowen::cloud::cloud_get("/sync/pull", token).error().code, "EMAIL_NOT_VERIFIED");
  // This push carries no lists, yet the answer is about verification, so that check comes before
  // the snapshot is looked at.
  EXPECT_EQ(tallowen::cloud::cloud_post("/sync/push", token, {}).error().code, "EMAIL_NOT_VERIFIED");
  // The second account is verified too but does not push. Its empty pull near the end shows that
  // the first account's pushes stayed out of it.
  for (const auto& [email, bearer] : {std::pair{"sn@example.test", token}, std::pair{"ot@example.test", other}}) {
    ASSERT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email/request", bearer, nlohmann::json::object()));
    const auto code = service.accounts().verification_code(email);
    ASSERT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email", bearer, {{"code", code.value_or("")}}));
  }
  const nlohmann::json empty = {
      {"blocklists", nlohmann::json::array()}, {"revision", 0}, {"schedules", nlohmann::json::array()},
      {"sessions", nlohmann::json::array()}};
  EXPECT_EQ(*tallowen::cloud::cloud_get("/sync/pull", token), empty);

  const nlohmann::json lists = {{"blocklists", {{{"id", "b1"}}}}, {"sessions", nlohmann::json::array()},
                                {"schedules", nlohmann::json::array()}};
  EXPECT_EQ(tallowen::cloud::cloud_post("/sync/push", token, {{"blocklists", {}}, {"sessions", {}}}).error().code,
            "INVALID_SNAPSHOT");
  // A push without a revision is taken unconditionally and raises the revision from 0 to 1.
  EXPECT_EQ(*tallowen::cloud::cloud_post_json("/sync/push", token, lists), (nlohmann::json{{"revision", 1}}));
  nlohmann::json based = lists;
  // With a revision, the push is taken only if it equals the stored one. 0 against 1 is a
  // conflict; 1 against 1 passes and gives 2, which also shows that the refused push did not raise
  // the count.
  based["revision"] = 0;
  const auto conflict = tallowen::cloud::cloud_post("/sync/push", token, based);
  EXPECT_EQ(conflict.error().status, 409);
  EXPECT_EQ(conflict.error().code, "REVISION_CONFLICT");
  based["revision"] = 1;
  EXPECT_EQ(*tallowen::cloud::cloud_post_json("/sync/push", token, based), (nlohmann::json{{"revision", 2}}));

  nlohmann::json expected = lists;
  // The last push said revision 1, but a pull reports the revision that push produced.
  expected["revision"] = 2;
  EXPECT_EQ(*tallowen::cloud::cloud_get("/sync/pull", token), expected);
  EXPECT_EQ(*tallowen::cloud::cloud_get("/sync/pull", other), empty) << "each account has its own";
  EXPECT_EQ((*tallowen::cloud::cloud_get("/me/deletion-preview", token))["blocklists"], 1);

  ASSERT_TRUE(tallowen::cloud::cloud_delete("/me", token));
  EXPECT_EQ(tallowen::cloud::cloud_get("/sync/pull", token).error().code, "ACCOUNT_NOT_FOUND");
}

TEST_F(LocalService, OnboardingRecordAndDisplayName) {
  const std::string token = register_account("on@example.test");
  EXPECT_EQ(*tallowen::cloud::cloud_get("/onboarding", token), (nlohmann::json{{"onboarding", nullptr}}));
  // The onboarding record and the profile name are stored apart: "On" stays in the record while
  // /me answers "Ona".
  service.accounts().set_onboarding("on@example.test", {{"displayName", "On"}});
  service.accounts().set_display_name("on@example.test", "Ona");
  EXPECT_EQ(*tallowen::cloud::cloud_get("/onboarding", token),
            (nlohmann::json{{"onboarding", {{"displayName", "On"}}}}));
  EXPECT_EQ((*tallowen::cloud::cloud_get("/me", token))["user"]["displayName"], "Ona");
}

TEST_F(LocalService, HeldRequestsGoOnWhenReleased) {
  const std::string token = register_account("hd@example.test");
  service.set_override("GET", "/devices", RouteOverride{std::nullopt, "", {}, {}, true});
  auto first = std::async(std::launch::async, [&] { return tallowen::cloud::cloud_get("/devices", token); });
  auto second = std::async(std::launch::async, [&] { return tallowen::cloud::cloud_get("/devices", token); });
  // Both requests must have reached the service before the hold is lifted; otherwise a late one
  // would pass without ever being held.
  ASSERT_TRUE(service.wait_until_held(2));
  // With a zero wait this answers at once, and false means no third request is held.
  EXPECT_FALSE(service.wait_until_held(3, std::chrono::milliseconds(0)));
  service.clear_overrides();
  service.release_held();
  EXPECT_EQ(first.get()->at("devices").size(), 0u);
  EXPECT_EQ(second.get()->at("devices").size(), 0u);

  service.set_override("GET", "/devices", RouteOverride{std::nullopt, "", {}, {}, true});
  auto stopped = std::async(std::launch::async, [&] { return tallowen::cloud::cloud_get("/devices", token); });
  ASSERT_TRUE(service.wait_until_held(1));
  service.stop();
  // The client thread blocks until its request ends, so get() returns only because stop() answers
  // what is still held.
  EXPECT_EQ(stopped.get().error().status, 503) << "a stopping service lets held requests end";
}

TEST(LocalServiceOptions, KeepsNoRequestBytesWhenNotRecording) {
  ServiceOptions options{"127.0.0.1", 0, 5, {}};
  options.record_requests = false;
  AccountService service(options);
  ASSERT_TRUE(service.start());
  tallowen::test::CloudTestEnv env;
  tallowen::cloud::use_account_service(service.base_url(), service_client());
  // This makes sure the service has really handled a request, so the empty log below comes from
  // the option and not from a lack of traffic.
  ASSERT_TRUE(tallowen::cloud::cloud_auth_post("/auth/register", "nr@example.test", "correct horse", "w"));
  EXPECT_TRUE(service.requests().empty());
}

TEST(LocalServiceOptions, RefusesANonLoopbackAddress) {
  AccountService service(ServiceOptions{"0.0.0.0", 0, 5, {}});
  const auto started = service.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "start account service: 0.0.0.0 is not a loopback address");
}

// The program as development runs start it: it prints where it listens, serves, and ends on SIGTERM.
TEST(LocalServiceProgram, ServesUntilTerminated) {
  const std::string program = tallowen::test::built_program("tallowen-account-service").string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its standard output into the pipe and becomes the program. If execl fails,
  // _exit ends it at once with 127, without running gtest's exit handlers in the copied process.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--in-memory", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading one byte at a time stops exactly at the newline, leaving later output in the pipe for
  // the second read. The read also waits until the program is listening. The parent has closed its
  // own write end, so a program that dies early ends the loop instead of blocking it.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string prefix = "tallowen-account-service listening on ";
  EXPECT_TRUE(line.starts_with(prefix)) << line;

  tallowen::test::CloudTestEnv env;
  // substr throws when its start lies past the end. The min turns a line that is too short into an
  // empty address, so the test goes on to stop the child.
  tallowen::cloud::use_account_service(line.substr(std::min(prefix.size(), line.size())), service_client());
  const auto token = tallowen::cloud::cloud_auth_post("/auth/register", "gu@example.test", "correct horse", "w");
  EXPECT_TRUE(token) << token.error().message;
  if (token) {
    ASSERT_TRUE(tallowen::cloud::cloud_post_json("/auth/verify-email/request", token->token, nlohmann::json::object()));
    line.clear();
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // Registration and the explicit request both issue a code, and their lines share this prefix,
    // so the check does not depend on which of them is read.
    EXPECT_TRUE(line.starts_with("verification code for gu@example.test: ")) << line;
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  // The program has to handle SIGTERM and return 0. Under the signal's default action WIFEXITED
  // would be false, and a failed execl would show as 127.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // 99999 is above 65535, the highest port number, so the program ends with its usage exit code 2
  // and does not start serving.
  const auto usage = tallowen::platform::run_child({{program, "--port", "99999"}, "", std::chrono::seconds(30)});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->exit_code, 2);
}

}  // namespace

/*
 * Runs the blocker client's calls against a scripted fake service on the socket path that the
 * client itself looks up. A call serializes its request, the fake records it and answers by its
 * current script, and the client turns the answer into a result or an error text. Two ways of
 * reading are compared: the plain request, and the observation request, which is stricter about
 * complete lines, contents and time. Where a test needs a service, the fake must exist before the
 * first call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "integration/session/session_env.hpp"
#include "session/ipc.hpp"
#include "support/fake_blocker_service.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::Request;
using tallowen::test::FakeBlockerService;
namespace request = tallowen::records::request;

// The replies below spell this id out as 1700000000000, so the constant and those strings have to
// change together.
constexpr uint64_t kSessionId = tallowen::test::kSessionStart;

class PipeClient : public tallowen::test::SessionTest {
 protected:
  // Only a test that creates a FakeBlockerService here has a listener; without one the socket file
  // does not exist.
  std::filesystem::path socket() const { return tallowen::platform::blocker_pipe_path(); }
};

TEST_F(PipeClient, WrappersSendTheirRequestAndMapTheReply) {
  FakeBlockerService service(socket());
  const std::vector<std::string> sites{"reddit.com"};
  EXPECT_TRUE(blocker_apply(sites));
  EXPECT_TRUE(blocker_clear());
  EXPECT_TRUE(blocker_install_update("/tmp/setup.exe", "c2ln"));
  EXPECT_EQ(service.requests(),
            (std::vector<Request>{request::Apply{sites}, request::Clear{},
                                  request::InstallUpdate{"/tmp/setup.exe", "c2ln"}}));

  // Clear gets a valid reply of the wrong kind, other requests a refusal. A refusal's text reaches
  // the caller unchanged, while a reply of the wrong kind becomes a fixed message.
  service.script([](const Request& sent) {
    if (std::holds_alternative<request::Clear>(sent))
      return FakeBlockerService::raw("{\"EnforcementHits\":{\"hits\":[]}}\n");
    return FakeBlockerService::err("refused here");
  });
  EXPECT_EQ(blocker_apply(sites).error(), "refused here");
  EXPECT_EQ(blocker_clear().error(), "Unexpected blocker response");
}

TEST_F(PipeClient, NoServiceIsUnreachable) {
  const BlockerReply reply = blocker_request(request::Ping{});
  EXPECT_EQ(reply,
            BlockerReply(reply::Transport{"blocker service unreachable: No such file or directory (os error 2)"}));
  EXPECT_EQ(blocker_apply(std::vector<std::string>{"a.com"}).error(),
            "blocker service unreachable: No such file or directory (os error 2)");
  const std::vector<uint64_t> ids{kSessionId};
  // The observation call replaces the system's error with its own text, unlike the wrappers above,
  // which pass it on.
  EXPECT_EQ(take_enforcement_hits(ids).error(), "Blocker observations unavailable");
}

TEST_F(PipeClient, AServiceThatNeverAnswersReadsAsUnreachableAfterTheBound) {
  FakeBlockerService service(socket());
  service.script([](const Request&) { return FakeBlockerService::hang(); });
  // The bound is passed in, so the test waits 200 ms. The expected text is Linux's error 110, a
  // timeout, reported under the same "unreachable" prefix as a missing socket.
  const BlockerReply reply = blocker_request_at(socket(), request::Ping{}, std::chrono::milliseconds(200));
  EXPECT_EQ(reply, BlockerReply(reply::Transport{"blocker service unreachable: Connection timed out (os error 110)"}));
}

TEST_F(PipeClient, TheTwoReadersDifferOnAnUnfinishedReply) {
  FakeBlockerService service(socket());
  const std::vector<uint64_t> ids{kSessionId};
  // observation_request takes finished bytes, so the newline that ends the request is added here.
  const std::string request_bytes = tallowen::records::serialize_request(request::TakeBlockedStarts{ids}) + "\n";

  // The reply lacks its final newline. The plain reader still accepts it as Ok, but the
  // observation reader treats a line without an end as cut off.
  service.script([](const Request&) { return FakeBlockerService::raw("\"Ok\""); });
  EXPECT_EQ(blocker_request(request::Ping{}), BlockerReply(reply::Ok{}));
  EXPECT_EQ(observation_request(request_bytes),
            BlockerReply(reply::Transport{"Incomplete blocker observation response"}));

  service.script([](const Request&) { return FakeBlockerService::Answer{}; });  // closes without a reply
  // The expected error comes from parsing an empty string, so the test follows the parser's
  // wording instead of repeating it.
  EXPECT_EQ(blocker_request(request::Ping{}),
            BlockerReply(reply::Transport{tallowen::records::deserialize_response("").error()}));
  EXPECT_EQ(observation_request(request_bytes),
            BlockerReply(reply::Transport{"Incomplete blocker observation response"}));

  // This line is complete but has the wrong shape, so the error changes from "Incomplete" to
  // "Invalid".
  service.script([](const Request&) { return FakeBlockerService::raw("{\"Ok\":1}\n"); });
  EXPECT_EQ(observation_request(request_bytes), BlockerReply(reply::Transport{"Invalid blocker observation response"}));
}

TEST_F(PipeClient, EnforcementHitsAreCheckedAgainstTheRequest) {
  FakeBlockerService service(socket());
  const std::vector<uint64_t> ids{kSessionId, kSessionId + 1};
  const auto hits_reply = [](std::string hits) {
    // The text is captured by value because the service keeps the script after this helper has
    // returned.
    return
        [hits](const Request&) { return FakeBlockerService::raw("{\"EnforcementHits\":{\"hits\":[" + hits + "]}}\n"); };
  };

  // The hits come in the opposite order to the ids asked for; the result must keep the reply's
  // order.
  service.script(
      hits_reply("{\"sessionId\":1700000000001,\"observedAtMs\":9},{\"sessionId\":1700000000000,\"observedAtMs\":8}"));
  auto taken = take_enforcement_hits(ids);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, (std::vector<BlockedStart>{{kSessionId + 1, 9}, {kSessionId, 8}}));
  EXPECT_EQ(service.requests().back(), Request(request::TakeBlockedStarts{ids}));

  struct Case {
    const char* what;
    FakeBlockerService::Script script;
    std::string error;
  };
  std::string too_many;
  // Each entry has a requested id and a time above zero, so neither of the first two cases
  // explains why this reply is refused.
  for (int i = 0; i < 257; ++i)
    too_many += std::string(i == 0 ? "" : ",") + "{\"sessionId\":1700000000000,\"observedAtMs\":1}";
  // Malformed or unexpected replies share one error text, while a refusal by the service keeps its
  // own.
  const std::vector<Case> cases = {
      {"an id not asked for", hits_reply("{\"sessionId\":5,\"observedAtMs\":9}"),
       "Invalid enforcement observations response"},
      {"a zero time", hits_reply("{\"sessionId\":1700000000000,\"observedAtMs\":0}"),
       "Invalid enforcement observations response"},
      {"257 hits", hits_reply(too_many), "Invalid enforcement observations response"},
      {"Ok", [](const Request&) { return FakeBlockerService::ok(); }, "Invalid enforcement observations response"},
      {"refused", [](const Request&) { return FakeBlockerService::err("Invalid enforcement observation request"); },
       "Invalid enforcement observation request"},
  };
  for (const Case& c : cases) {
    service.script(c.script);
    auto outcome = take_enforcement_hits(ids);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
  }
}

TEST_F(PipeClient, ASlowServiceTimesOutOnlyTheObservation) {
  FakeBlockerService service(socket());
  service.script([](const Request& sent) {
    const std::string hits = "{\"EnforcementHits\":{\"hits\":[]}}\n";
    const bool observation = std::holds_alternative<request::TakeBlockedStarts>(sent);
    // Each kind of request gets a reply that would be valid for it, so only the 800 ms delay can
    // make a difference. It lies between the two time limits: too long for the observation, short
    // enough for the ping.
    return FakeBlockerService::Answer{observation ? hits : *FakeBlockerService::ok().bytes, false,
                                      std::chrono::milliseconds(800)};
  });
  const std::vector<uint64_t> ids{kSessionId};
  EXPECT_EQ(take_enforcement_hits(ids).error(), "Blocker observation request timed out");
  EXPECT_EQ(blocker_request(request::Ping{}), BlockerReply(reply::Ok{}));
}

}  // namespace

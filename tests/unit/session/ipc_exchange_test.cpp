#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/ipc.hpp"
#include "platform/fake/pipe.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::Request;
using tallowen::platform::PipeScript;
using tallowen::platform::ScriptedPipeStream;

const auto kLater = std::chrono::steady_clock::now() + std::chrono::hours(1);

PipeScript peer_sends(std::vector<std::string> chunks, std::optional<std::string> read_error = std::nullopt,
                      std::optional<std::string> write_error = std::nullopt) {
  PipeScript script;
  script.chunks = std::move(chunks);
  script.read_error = std::move(read_error);
  script.write_error = std::move(write_error);
  return script;
}

BlockerReply exchange(PipeScript script, const Request& request = tallowen::records::request::Ping{}) {
  ScriptedPipeStream stream(std::move(script));
  return exchange_on(stream, request, kLater);
}

std::string reader_error(std::string_view text) { return tallowen::records::deserialize_response(text).error(); }

TEST(BlockerExchange, WritesOneCompactLineAndReadsTheReply) {
  ScriptedPipeStream stream(peer_sends({"\"Ok\"\n"}));
  const Request request = tallowen::records::request::Apply{{"reddit.com", "youtube.com"}};
  EXPECT_EQ(exchange_on(stream, request, kLater), BlockerReply(reply::Ok{}));
  EXPECT_EQ(stream.written(), "{\"Apply\":{\"domains\":[\"reddit.com\",\"youtube.com\"]}}\n");
}

TEST(BlockerExchange, RepliesAndTransportFailures) {
  struct Case {
    const char* what;
    PipeScript script;
    BlockerReply expected;
  };
  const std::vector<Case> cases = {
      {"bare Ok", peer_sends({"\"Ok\"\n"}), reply::Ok{}},
      {"object Ok in pieces, white space around", peer_sends({" {\"Ok\"", ":null}\r\n"}), reply::Ok{}},
      {"no final line feed", peer_sends({"\"Ok\""}), reply::Ok{}},
      {"Err", peer_sends({"{\"Err\":\"not allowed\"}\n"}), reply::Err{"not allowed"}},
      {"hits",
       peer_sends({"{\"EnforcementHits\":{\"hits\":[{\"sessionId\":5,\"observedAtMs\":6}]}}\n"}),
       reply::BlockedStarts{{{5, 6}}}},
      {"only the first line counts", peer_sends({"\"Ok\"\n{\"Err\":\"x\"}\n"}), reply::Ok{}},
      {"closed without a reply", peer_sends({}), reply::Transport{reader_error("")}},
      {"Err without its text", peer_sends({"\"Err\"\n"}), reply::Transport{reader_error("\"Err\"")}},
      {"not UTF-8", peer_sends({"\"O\xffk\"\n"}), reply::Transport{"stream did not contain valid UTF-8"}},
      {"read failure", peer_sends({"\"O"}, "Connection reset by peer (os error 104)"),
       reply::Transport{"Connection reset by peer (os error 104)"}},
      {"write failure", peer_sends({"\"Ok\"\n"}, std::nullopt, "Broken pipe (os error 32)"),
       reply::Transport{"Broken pipe (os error 32)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.script), c.expected) << c.what;
}

TEST(BlockerExchange, AFailureAfterTheDeadlineReadsAsAnUnreachableService) {
  ScriptedPipeStream stream(peer_sends({}, "Connection timed out (os error 110)"));
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(exchange_on(stream, tallowen::records::request::Clear{}, passed),
            BlockerReply(reply::Transport{"blocker service unreachable: Connection timed out (os error 110)"}));
}

TEST(TakeBlockedStarts, BadRequestsFailWithoutContactingTheService) {
  const std::filesystem::path nowhere = "/nonexistent/tallowen/blocker.sock";
  std::vector<uint64_t> many(65, 1);
  EXPECT_EQ(take_enforcement_hits_at(nowhere, many, kObservationLimit).error(),
            "Invalid enforcement observation request");
  const std::vector<uint64_t> zero{4, 0};
  EXPECT_EQ(take_enforcement_hits_at(nowhere, zero, kObservationLimit).error(),
            "Invalid enforcement observation request");
  auto none = take_enforcement_hits_at(nowhere, {}, kObservationLimit);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::vector<uint64_t> one{4};
  EXPECT_EQ(take_enforcement_hits_at(nowhere, one, kObservationLimit).error(), "Blocker observations unavailable");
}

}  // namespace

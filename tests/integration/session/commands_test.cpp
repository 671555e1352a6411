#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "integration/session/engine_env.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::ActiveSession;
using tallowen::records::SessionPhase;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
namespace request = tallowen::records::request;

using Command = Result<std::string> (*)(tallowen::runtime::App&, const SessionState&, const nlohmann::json&);

ActiveSession running() {
  ActiveSession session = make_session("Focus", 3600, {"game.exe"}, {"example.com"});
  session.breaks_on = true;
  session.break_len_seconds = 300;
  return session;
}
ActiveSession in_room() {
  ActiveSession session = running();
  session.friend_focus_room_id = "room-1";
  session.breaks_on = false;  // a study-room session never pauses
  return session;
}
ActiveSession on_break() {
  ActiveSession session = running();
  session.phase = SessionPhase::on_break;
  session.frozen_remain_seconds = 1000;
  session.break_ends_at_ms = kSessionStart + 120'000;
  return session;
}
ActiveSession completed() {
  ActiveSession session = running();
  session.phase = SessionPhase::completed;
  session.recorded = true;
  return session;
}
ActiveSession no_breaks() {
  ActiveSession session = running();
  session.breaks_on = false;
  return session;
}
ActiveSession hard_locked() {
  ActiveSession session = on_break();
  session.hard_lock = true;
  return session;
}

struct Refusal {
  const char* label;
  Command command;
  std::function<ActiveSession()> session;
  nlohmann::json extra;  // arguments besides `id`
  uint64_t id_offset;    // 0: the session's id
  std::string error;
};

const nlohmann::json kTargets = {{"executables", nlohmann::json::array()}, {"sites", nlohmann::json::array()}};
const nlohmann::json kMinutes = {{"minutes", 5}};

const Refusal kRefusals[] = {
    {"break_no_session", start_break, running, {}, 7, "no_session"},
    {"break_room", start_break, in_room, {}, 0, "friend_focus_timer_fixed"},
    {"break_on_break", start_break, on_break, {}, 0, "not_running"},
    {"break_completed", start_break, completed, {}, 0, "not_running"},
    {"break_disabled", start_break, no_breaks, {}, 0, "breaks_disabled"},
    {"end_no_session", end_break, on_break, {}, 7, "no_session"},
    {"end_room", end_break, in_room, {}, 0, "friend_focus_timer_fixed"},
    {"end_running", end_break, running, {}, 0, "not_on_break"},
    {"end_completed", end_break, completed, {}, 0, "not_on_break"},
    {"targets_no_session", add_session_targets, running, kTargets, 7, "no_session"},
    {"targets_completed", add_session_targets, completed, kTargets, 0, "completed"},
    {"stop_hard_locked", stop_session, hard_locked, {}, 0, "locked_in"},
    {"time_no_session", add_session_time, running, kMinutes, 7, "no_session"},
    {"time_room", add_session_time, in_room, kMinutes, 0, "friend_focus_timer_fixed"},
    {"time_completed", add_session_time, completed, kMinutes, 0, "completed"},
};

class CommandRefusal : public tallowen::test::EngineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CommandRefusal, FailsWithItsCodeAndWritesAndSendsNothing) {
  const Refusal& row = GetParam();
  const ActiveSession session = row.session();
  seed({session});
  nlohmann::json args = row.extra.is_object() ? row.extra : nlohmann::json::object();
  args["id"] = session.started_at_ms + row.id_offset;
  auto answer = row.command(app_, state_, args);
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(answer.error(), row.error);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(sessions(), std::vector<ActiveSession>{session});
}

INSTANTIATE_TEST_SUITE_P(Table, CommandRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.label); });

class Commands : public tallowen::test::EngineTest {};

TEST_F(Commands, StoppingAnUnknownIdAnswersNullAndDoesNothing) {
  seed({running()});
  auto answer = stop_session(app_, state_, {{"id", 42}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "null");
  EXPECT_TRUE(peers_->ended.empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Commands, StoppingTheOnlySessionRecordsItDeletesTheFileAndClearsTheOrders) {
  seed({running()});
  tallowen::test::write_file(session_file(), "[]");
  clock_->advance_ms(60'000);
  auto answer = stop_session(app_, state_, {{"id", kSessionStart}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(nlohmann::json::parse(*answer)["remain_seconds"], 3540);
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(service_.requests(), (std::vector<tallowen::records::Request>{request::Clear{}, request::SetApps{}}));
  EXPECT_EQ(peers_->ended, std::vector<uint64_t>{kSessionStart});
}

TEST_F(Commands, MalformedArgumentsAreRefusedBeforeTheLock) {
  auto negative = start_break(app_, state_, {{"id", -1}});
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().starts_with("invalid args `id` for command `start_break`: ")) << negative.error();
  auto missing = add_session_targets(app_, state_, {{"id", 1}, {"executables", nlohmann::json::array()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("invalid args `sites` for command `add_session_targets`: "));
}

TEST_F(Commands, AddedTargetsAreTrimmedDeduplicatedAndNormalised) {
  ActiveSession session = make_session("Focus", 3600, {"Chrome.exe"}, {"example.com"});
  seed({session});
  const nlohmann::json args = {
      {"id", kSessionStart},
      {"executables", {" chrome.EXE ", "  Slack.exe", "slack.exe ", "", "\u00a0 "}},
      {"sites", {"https://WWW.Reddit.com/r/x", "example.com", "not a host!", "reddit.com"}}};
  auto answer = add_session_targets(app_, state_, args);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const ActiveSession after = sessions().at(0);
  EXPECT_EQ(after.executables, (std::vector<std::string>{"Chrome.exe", "Slack.exe"}));
  EXPECT_EQ(after.sites, (std::vector<std::string>{"example.com", "reddit.com"}));
  EXPECT_TRUE(after.exe_set.contains("slack.exe"));
  EXPECT_EQ(stored_sessions().at(0).executables, after.executables);
  const auto info = log_.messages(tallowen::platform::LogLevel::info, kTarget);
  EXPECT_NE(std::ranges::find(info, "session 'Focus' now blocks 2 app(s) + 2 site(s)"), info.end());
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], tallowen::records::Request(request::Apply{{"example.com", "reddit.com"}}));
  EXPECT_TRUE(std::holds_alternative<request::SetApps>(requests[1]));
}

TEST_F(Commands, ABreakFreezesTheRemainderRoundedUpAndEndingItResumes) {
  seed({running()});
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 3'600'000 - 1'500));
  auto paused = start_break(app_, state_, {{"id", kSessionStart}});
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ(sessions()[0].frozen_remain_seconds, 2u);
  EXPECT_EQ(sessions()[0].break_ends_at_ms, kSessionStart + 3'600'000 - 1'500 + 300'000);
  clock_->advance_ms(10'000);
  auto resumed = end_break(app_, state_, {{"id", kSessionStart}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(sessions()[0].phase, SessionPhase::running);
  EXPECT_EQ(sessions()[0].ends_at_ms, kSessionStart + 3'600'000 - 1'500 + 10'000 + 2'000);
}

TEST_F(Commands, TimeAddedDuringABreakRaisesTheFrozenRemainderNotTheBreak) {
  seed({on_break()});
  auto answer = add_session_time(app_, state_, {{"id", kSessionStart}, {"minutes", 15}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const ActiveSession after = sessions().at(0);
  EXPECT_EQ(after.frozen_remain_seconds, 1900u);
  EXPECT_EQ(after.total_seconds, 4500u);
  EXPECT_EQ(after.break_ends_at_ms, kSessionStart + 120'000);
  EXPECT_EQ(nlohmann::json::parse(*answer)["remain_seconds"], 1900);
  EXPECT_EQ(stored_sessions().at(0).frozen_remain_seconds, 1900u);
  const auto info = log_.messages(tallowen::platform::LogLevel::info, kTarget);
  EXPECT_NE(std::ranges::find(info, "session 'Focus' extended by 15 min"), info.end());
}

TEST_F(Commands, TimeAddedToARunningSessionMovesItsEndAndZeroChangesNothing) {
  seed({running()});
  auto none = add_session_time(app_, state_, {{"id", kSessionStart}, {"minutes", 0}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(service_.requests().empty());
  auto added = add_session_time(app_, state_, {{"id", kSessionStart}, {"minutes", 15}});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(sessions()[0].ends_at_ms, kSessionStart + 3'600'000 + 900'000);
  EXPECT_EQ(nlohmann::json::parse(*added)["remain_seconds"], 4500);
}

TEST_F(Commands, AddedTimeSaturatesAtTheThirtyTwoBitLimit) {
  ActiveSession paused = on_break();
  seed({running(), [&] {
          paused.started_at_ms += 1;
          return paused;
        }()});
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  ASSERT_TRUE(add_session_time(app_, state_, {{"id", kSessionStart}, {"minutes", kMax}}).has_value());
  ASSERT_TRUE(add_session_time(app_, state_, {{"id", kSessionStart + 1}, {"minutes", kMax}}).has_value());
  const auto list = sessions();
  EXPECT_EQ(list[0].total_seconds, kMax);
  EXPECT_EQ(list[0].ends_at_ms, kSessionStart + 3'600'000 + uint64_t{kMax} * 1000);
  EXPECT_EQ(list[1].total_seconds, kMax);
  EXPECT_EQ(list[1].frozen_remain_seconds, kMax);
  auto too_big = add_session_time(app_, state_, {{"id", kSessionStart}, {"minutes", uint64_t{kMax} + 1}});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().starts_with("invalid args `minutes` for command `add_session_time`: "));
}

TEST_F(Commands, ListingAndStoppingStillWorkWhileUpdating) {
  seed({running()});
  state_.updating() = true;
  EXPECT_TRUE(any_session_active(state_));
  EXPECT_FALSE(lock_sessions(state_).has_value());
  EXPECT_EQ(list_sessions(app_, state_).size(), 1u);
  EXPECT_TRUE(stop_session(app_, state_, {{"id", kSessionStart}}).has_value());
  EXPECT_FALSE(any_session_active(state_));
}

}  // namespace

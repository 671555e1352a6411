#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/tallowen-blocker/tick.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::blocking::ProcessEntry;
using tallowen::records::AppEnforceEntry;
using Orders = std::vector<AppEnforceEntry>;

constexpr uint64_t kObservedNow = 1'800'000'000'000;
constexpr uint32_t kFirstLoginUid = 1000;

AppEnforceEntry kill_order(uint64_t id, std::vector<std::string> executables) {
  return AppEnforceEntry{std::move(executables), {}, 0, kObservedNow + 60'000, id, false};
}

std::vector<uint64_t> hit_ids(const std::vector<blocker::BlockedStartRecord>& hits) {
  std::vector<uint64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

TEST(ObserveEnforcementHits, OneHitPerOrderThatStillStandsAndBlockedAKilledName) {
  const AppEnforceEntry game = kill_order(7, {"Game", "chat.exe"});
  const AppEnforceEntry same_id = kill_order(7, {"other.exe"});
  const AppEnforceEntry chat = kill_order(8, {"chat.exe"});
  const AppEnforceEntry anonymous = kill_order(0, {"game.exe"});
  AppEnforceEntry changed = chat;
  changed.until_ms += 1;
  AppEnforceEntry ended = kill_order(9, {"game.exe"});
  ended.until_ms = kObservedNow;
  const std::vector<ProcessEntry> killed = {{10, "game.exe", 1000, "game.exe"}, {11, "chat.exe", 1000, "chat.exe"}};
  const std::vector<ProcessEntry> killed_of_root = {{12, "game.exe", 0, "game.exe"}};
  AppEnforceEntry of_user = game;
  of_user.uid = 1000;
  AppEnforceEntry of_other_user = game;
  of_other_user.uid = 1001;
  AppEnforceEntry of_root = game;
  of_root.uid = 0;

  const struct {
    const char* name;
    Orders snapshot;
    Orders current;
    std::vector<ProcessEntry> killed;
    uint64_t kill_time;
    std::vector<uint64_t> ids;
  } table[] = {
      {"two names of one order killed: one hit", {game}, {game}, killed, kObservedNow, {7}},
      {"the second order of an id adds nothing", {game, same_id}, {game, same_id}, killed, kObservedNow, {7}},
      {"an order whose names were not killed", {same_id}, {same_id}, killed, kObservedNow, {}},
      {"each order of its own", {game, chat}, {game, chat}, killed, kObservedNow, {7, 8}},
      {"replaced while the kill ran", {chat}, {changed}, killed, kObservedNow, {}},
      {"removed while the kill ran", {chat}, {}, killed, kObservedNow, {}},
      {"id 0 makes no hit", {anonymous}, {anonymous}, killed, kObservedNow, {}},
      {"ended at the kill time", {ended}, {ended}, killed, kObservedNow, {}},
      {"nothing killed", {game}, {game}, {}, kObservedNow, {}},
      {"a clock before 1970", {game}, {game}, killed, 0, {}},
      {"the sender's own process", {of_user}, {of_user}, killed, kObservedNow, {7}},
      {"another user's process is not the sender's doing", {of_other_user}, {of_other_user}, killed, kObservedNow, {}},
      {"root's process and an unknown sender", {game}, {game}, killed_of_root, kObservedNow, {}},
      {"root's process and root's order", {of_root}, {of_root}, killed_of_root, kObservedNow, {7}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto hits = observe_blocked_starts(row.snapshot, row.current, row.killed, row.kill_time, kFirstLoginUid);
    EXPECT_EQ(hit_ids(hits), row.ids);
    for (const auto& hit : hits) EXPECT_EQ(hit.observed_at_ms, row.kill_time);
  }
  const auto hits = observe_blocked_starts(std::vector{game}, std::vector{game}, killed, kObservedNow, kFirstLoginUid);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.front().fingerprint, blocker::entry_fingerprint(game));
}

TEST(FormatKilledNames, QuotesEachNameAndEscapesWhatCouldForgeTheLine) {
  const struct {
    std::vector<ProcessEntry> killed;
    std::string text;
  } table[] = {
      {{}, "[]"},
      {{{1, "game.exe"}}, R"(["game.exe"])"},
      {{{1, "a.exe"}, {2, "b"}}, R"(["a.exe", "b"])"},
      {{{1, "say \"hi\\"}}, R"(["say \"hi\\"])"},
      {{{1, "two\nlines\x01"}}, R"(["two\nlines\u{01}"])"},
      {{{1, "game.exe", 1000, "game.exe"}, {2, "discord", 1000, "discord.exe"}},
       R"(["game.exe", "discord" (rule "discord.exe")])"},
      {{{1, "say\"", 1000, "say\".exe"}}, R"(["say\"" (rule "say\".exe")])"},
  };
  for (const auto& row : table) EXPECT_EQ(format_killed_names(row.killed), row.text);
}

}  // namespace
}  // namespace tallowen::blocker

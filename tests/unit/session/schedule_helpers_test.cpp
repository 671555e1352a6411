#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/schedule.hpp"
#include "support/log_capture.hpp"

namespace {

using tallowen::records::BlEntry;
using tallowen::records::SchedEvt;
using tallowen::session::block_key;
using tallowen::session::blocklist_targets;
using tallowen::session::BlocklistTargets;
using tallowen::session::due_schedule_events;
using tallowen::session::events_for_weekday;
using tallowen::session::todays_override;
using tallowen::platform::LogLevel;

SchedEvt block(std::string id, uint32_t day, uint32_t start, uint32_t end) {
  SchedEvt event;
  event.id = std::move(id);
  event.day = day;
  event.start = start;
  event.end = end;
  return event;
}

std::vector<std::string> ids(const std::vector<SchedEvt>& events) {
  std::vector<std::string> out;
  for (const SchedEvt& event : events) out.push_back(event.id);
  return out;
}

TEST(EventsForWeekday, KeepsTheDaysBlocksInListOrder) {
  const std::vector<SchedEvt> week = {block("a", 1, 540, 600), block("b", 2, 540, 600), block("c", 1, 60, 120),
                                      block("d", 7, 0, 10)};
  EXPECT_EQ(ids(events_for_weekday(week, 1)), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(events_for_weekday(week, 0).empty());
}

TEST(DueScheduleEvents, WindowEdgesInSeconds) {
  const std::vector<SchedEvt> blocks = {block("nine", 3, 540, 600)};
  const std::unordered_set<std::string> none;
  struct Case {
    uint32_t second;
    bool due;
  };
  for (const Case& c : {Case{32'399, false}, Case{32'400, true}, Case{35'999, true}, Case{36'000, false}}) {
    EXPECT_EQ(due_schedule_events(blocks, c.second, none).size(), c.due ? 1u : 0u) << c.second;
  }
}

TEST(DueScheduleEvents, StartedKeysAndEmptyOrHugeWindowsAreNotDue) {
  const std::vector<SchedEvt> blocks = {block("nine", 3, 540, 600), block("empty", 3, 600, 600),
                                        block("backwards", 3, 600, 540), block("huge", 3, 4'294'967'295u, 5),
                                        block("late", 3, 540, 4'294'967'295u)};
  EXPECT_EQ(block_key(blocks[0]), "nine#540#600");
  EXPECT_EQ(ids(due_schedule_events(blocks, 33'000, {})), (std::vector<std::string>{"nine", "late"}));
  EXPECT_EQ(ids(due_schedule_events(blocks, 33'000, {"nine#540#600"})), (std::vector<std::string>{"late"}));
  // An edited block (new times) is a new block.
  const std::vector<SchedEvt> edited = {block("nine", 3, 540, 660)};
  EXPECT_EQ(ids(due_schedule_events(edited, 33'000, {"nine#540#600"})),
            (std::vector<std::string>{"nine"}));
}

TEST(TodaysOverride, OnlyAReadableOverrideForTodayCounts) {
  const nlohmann::json today = {{"date", "2024-03-05"}, {"id", "o1"},         {"start", 600},
                                {"end", 660},           {"title", "Exam"},    {"bl", "b2"},
                                {"hard", true},         {"deviceIds", {"d1"}}, {"extra", 1}};
  const auto found = todays_override(today, "2024-03-05", 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "o1");
  EXPECT_EQ(found->day, 2u);
  EXPECT_EQ(found->start, 600u);
  EXPECT_EQ(found->end, 660u);
  EXPECT_EQ(found->title, "Exam");
  EXPECT_EQ(found->bl, "b2");
  EXPECT_TRUE(found->hard);
  EXPECT_EQ(found->deviceIds, std::vector<std::string>{"d1"});

  EXPECT_FALSE(todays_override(today, "2024-03-06", 3));                   // dated another day
  EXPECT_FALSE(todays_override(nullptr, "2024-03-05", 2));                 // stored null
  EXPECT_FALSE(todays_override(nlohmann::json::array(), "2024-03-05", 2));  // missing key reads as []
  nlohmann::json wrong = today;
  wrong["start"] = -1;
  EXPECT_FALSE(todays_override(wrong, "2024-03-05", 2));
}

TEST(BlocklistTargets, FirstMatchingIdWinsAndAMissingOneWarns) {
  tallowen::test::LogCapture log;
  const std::vector<BlEntry> lists = {
      BlEntry{.id = std::nullopt, .name = "no id", .appIds = {"x.exe"}, .sites = {}},
      BlEntry{.id = "b1", .name = "Games", .appIds = {"steam.exe"}, .sites = {"twitch.tv"}},
      BlEntry{.id = "b1", .name = "Second", .appIds = {"other.exe"}, .sites = {}},
      BlEntry{.id = "b2", .name = std::nullopt, .appIds = {}, .sites = {"news.com"}},
  };
  EXPECT_EQ(blocklist_targets("b1", lists), (BlocklistTargets{{"steam.exe"}, {"twitch.tv"}, "Games"}));
  EXPECT_EQ(blocklist_targets("b2", lists), (BlocklistTargets{{}, {"news.com"}, std::nullopt}));
  EXPECT_EQ(blocklist_targets(std::nullopt, lists), BlocklistTargets{});
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(blocklist_targets("B1", lists), BlocklistTargets{});
  EXPECT_EQ(log.messages(LogLevel::warn, "tallowen::session"),
            std::vector<std::string>{"schedule: blocklist 'B1' not found — starting with no targets"});
}

}  // namespace

// A damaged state.json keeps every entry that can still be read: one bad byte anywhere in the file (changed,
// missing) costs at most the account, sign-in, study room or feature request it falls in, whatever lists of
// objects the entries hold, and the count the log gives is the count really lost.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"
#include "bin/tallowen-account-service/feedback.hpp"
#include "bin/tallowen-account-service/saved_data.hpp"
#include "bin/tallowen-account-service/study_rooms.hpp"
#include "platform/clock.hpp"
#include "support/byte_damage.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::account_service {
namespace {

using nlohmann::json;

// The service's three parts, restored from a state as the service restores them at start.
struct Restored {
  Accounts accounts{AccountsOptions{}};
  StudyRooms rooms;
  FeedbackBoard board;
  std::vector<std::string> skipped;

  explicit Restored(const json& state) {
    const auto part = [&state](const char* key) { return state.contains(key) ? state.at(key) : json(); };
    for (auto lines : {accounts.restore(part("accounts")), rooms.restore(part("rooms")), board.restore(part("feedback"))})
      skipped.insert(skipped.end(), lines.begin(), lines.end());
  }

  // Every entry as the service writes it again, in the order of the lists.
  std::vector<json> entries() const {
    std::vector<json> out;
    for (const json& part : {accounts.saved(), board.saved(), rooms.saved()}) {
      for (const char* list : {"accounts", "tokens", "requests", "rooms"}) {
        if (!part.contains(list)) continue;
        for (const json& entry : part[list]) out.push_back(entry);
      }
    }
    return out;
  }
};

// Ten accounts with one device each, their ten sign-ins, a feature request and a study room with its members and
// events, as the service writes them.
json fixture_state() {
  json saved_accounts = {{"accounts", json::array()}, {"tokens", json::array()}};
  for (int i = 0; i < 10; ++i) {
    saved_accounts["accounts"].push_back(
        {{"id", fmt::format("user-{}", i)},
         {"email", fmt::format("user{}@example.test", i)},
         {"password_hash", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA"},
         {"email_verified", true},
         {"display_name", fmt::format("Person {}", i)},
         {"verification_code", nullptr},
         {"code_expires_at_ms", 0},
         {"code_attempts_left", 0},
         {"devices", {{{"id", fmt::format("dev-{}", i)}, {"name", fmt::format("Desk {}", i)}, }}},
         {"onboarding", nullptr},
         {"blocklists", json::array()},
         {"sessions", json::array()},
         {"schedules", json::array()},
         {"revision", i + 1}});
    saved_accounts["tokens"].push_back(
        {{"digest", fmt::format("{:064x}", i + 1)}, {"user_id", fmt::format("user-{}", i)}, {"expires_at_ms", 4'000'000'000'000}});
  }
  json rooms = json::array();
  for (int i = 0; i < 1; ++i) {
    rooms.push_back({{"id", fmt::format("room-{}", i)},
                     {"code", fmt::format("CODE{}", i)},
                     {"name", "Study"},
                     {"duration_minutes", 25},
                     {"hard_lock", false},
                     {"status", "waiting"},
                     {"expires_at_ms", 4'000'000'000'000},
                     {"starts_at_ms", nullptr},
                     {"ends_at_ms", nullptr},
                     {"members",
                      {{{"id", "m1"}, {"user_id", "user-1"}, {"display_name", "Person 1"}, {"ready", true}, {"host", true}},
                       {{"id", "m2"}, {"user_id", "user-2"}, {"display_name", "Person 2"}, {"ready", false}, {"host", false}}}},
                     {"departed", json::array({json::array({"m0", "user-3"})})},
                     {"events",
                      {{{"id", "e1"}, {"kind", "app"}, {"actor_display_name", "Person 2"}, {"created_at_ms", 5},
                        {"reporter_user_id", "user-2"}, {"reporter_event_id", "r1"}}}}});
  }
  json requests = json::array();
  for (int i = 1; i <= 1; ++i) {
    requests.push_back({{"id", fmt::format("fr-{}", i)}, {"author", "user-1"}, {"client_request_id", fmt::format("c{}", i)},
                        {"title", "Dark mode"}, {"body", "Please"}, {"status", "under_review"}, {"sequence", i},
                        {"voters", {"user-1", "user-2"}}});
  }
  // Through the service's own parts, so that the text is the one it writes.
  const Restored made(json{{"accounts", saved_accounts},
                           {"rooms", {{"rooms", rooms}}},
                           {"feedback", {{"next_sequence", 3}, {"requests", requests}}}});
  EXPECT_TRUE(made.skipped.empty()) << made.skipped.front();
  return json{{"accounts", made.accounts.saved()},
              {"rooms", made.rooms.saved()},
              {"feedback", made.board.saved()},
              {"version", kStateVersion}};
}

// A clock long before the fixture's times, so that an end a damage shortened still counts as to come.
class DamagedState : public ::testing::Test {
 protected:
  std::shared_ptr<platform::TestClock> clock_ = std::make_shared<platform::TestClock>(1'000'000);
  tallowen::test::ScopedClock clock_guard_{clock_};
};

struct Entry {
  json value;
  std::size_t begin = 0;  // where its bytes lie in the file
  std::size_t end = 0;
};

struct Outcome {
  std::vector<json> entries;  // what the service holds after the restore, as it writes it
  std::size_t logged_lost = 0;       // what the log says was left out
};

Outcome read_back(std::string_view text) {
  const auto loaded = read_state_text(text, "state.json");
  if (!loaded || !loaded->state) return {};
  const Restored restored(*loaded->state);
  return {restored.entries(), loaded->lost_entries + restored.skipped.size()};
}

// The same without the restore, for the sweeps: the entries of the lists read that the restore keeps (it reads
// each one as these checks do), and the count of the others added to what the reader left out.
Outcome read_lists(std::string_view text) {
  const auto loaded = read_state_text(text, "state.json");
  if (!loaded || !loaded->state) return {};
  Outcome outcome{{}, loaded->lost_entries};
  const struct {
    const char* section;
    const char* list;
    bool (*reads)(const json&);
  } lists[] = {{"accounts", "accounts", &Accounts::reads_as_saved_account},
               {"accounts", "tokens", &Accounts::reads_as_saved_sign_in},
               {"feedback", "requests", &FeedbackBoard::reads_as_saved_request},
               {"rooms", "rooms", &StudyRooms::reads_as_saved_room}};
  const json& state = *loaded->state;
  for (const auto& list : lists) {
    if (!state.contains(list.section) || !state[list.section].contains(list.list)) continue;
    for (const json& entry : state[list.section][list.list]) {
      if (list.reads(entry)) outcome.entries.push_back(entry);
      else ++outcome.logged_lost;
    }
  }
  return outcome;
}

TEST_F(DamagedState, AByteNotUtf8InTheFifthAccountsNameCostsThatAccountAlone) {
  const std::string text = state_text(fixture_state());
  std::string damaged = text;
  damaged[text.find("Person 4") + 3] = '\xff';
  const Outcome outcome = read_back(damaged);
  const Outcome whole = read_back(text);
  ASSERT_EQ(whole.entries.size(), 22u);
  std::vector<json> expected = whole.entries;
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(outcome.entries, expected);
  EXPECT_EQ(outcome.logged_lost, 1u);
  const auto loaded = read_state_text(damaged, "state.json");
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->lost, ::testing::ElementsAre(::testing::MatchesRegex(
                                "state.json damaged at byte [0-9]+ \\(line 1, column [0-9]+\\): account 4 left out: .*")));
}

// Where each entry's bytes lie in the file.
std::vector<Entry> entries_of(const std::string& text, const Outcome& whole) {
  std::vector<Entry> entries;
  for (const json& entry : whole.entries) {
    const std::string bytes = entry.dump();
    entries.push_back({entry, text.find(bytes), text.find(bytes) + bytes.size()});
  }
  return entries;
}

// What a damage cost that it should not have: an intact entry lost, or a count in the log that is not the count
// of entries gone (an entry read with a changed value is not gone; a byte added between two entries may make a
// piece of its own, so its count is not checked).
std::vector<std::string> faults_of(const std::vector<Entry>& entries, const tallowen::test::ByteDamage& damage) {
  const Outcome outcome = read_lists(damage.text);
  std::vector<std::string> faults;
  for (const Entry& entry : entries) {
    const bool kept = std::find(outcome.entries.begin(), outcome.entries.end(), entry.value) != outcome.entries.end();
    if (!kept && damage.leaves_intact(entry.begin, entry.end))
      faults.push_back(fmt::format("{}: lost {}", damage.describe(), entry.value.dump().substr(0, 40)));
  }
  const std::size_t gone = entries.size() - std::min(entries.size(), outcome.entries.size());
  if (damage.exact_count() && outcome.logged_lost != gone)
    faults.push_back(fmt::format("{}: {} entr(ies) gone, the log says {}", damage.describe(), gone, outcome.logged_lost));
  return faults;
}

TEST_F(DamagedState, EachByteDamagedInTurnCostsAtMostTheEntryItFallsIn) {
  const std::string text = state_text(fixture_state());
  const std::vector<Entry> entries = entries_of(text, read_back(text));
  ASSERT_EQ(entries.size(), 22u);
  std::vector<std::string> faults;
  std::size_t damages = 0;
  tallowen::test::for_each_byte_damage(text, [&](const tallowen::test::ByteDamage& damage) {
    ++damages;
    if (faults.size() < 10) for (std::string& fault : faults_of(entries, damage)) faults.push_back(std::move(fault));
  });
  EXPECT_THAT(faults, ::testing::IsEmpty());
  std::cout << "state.json of " << text.size() << " bytes: " << damages << " damaged files (each byte in turn)\n";
}

// What the damage looked like in the field: fifty files, each with one byte replaced by a random one.
TEST_F(DamagedState, FiftyFilesWithOneRandomByteEachLoseNoIntactEntry) {
  const std::string text = state_text(fixture_state());
  const std::vector<Entry> entries = entries_of(text, read_back(text));
  std::vector<std::string> faults;
  tallowen::test::for_each_random_byte_damage(text, 50, [&](const tallowen::test::ByteDamage& damage) {
    for (std::string& fault : faults_of(entries, damage)) faults.push_back(std::move(fault));
  });
  EXPECT_THAT(faults, ::testing::IsEmpty());
}

// A key of a section written with a byte changed, in a file that still parses: its entries are read under the
// key meant, and the file counts as damaged (a copy is kept); a key that is nothing like one of ours is left out,
// and what it held is counted as lost.
TEST_F(DamagedState, ADamagedSectionKeyIsNoticed) {
  const std::string text = state_text(fixture_state());
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  const struct {
    const char* name;
    std::string text;
    std::size_t entries;  // of the 22
    std::size_t lost;
  } table[] = {
      {"as written", text, 22, 0},
      {"the sign-ins' key with a byte changed", replaced(R"("tokens":)", R"("tokenz":)"), 22, 0},
      {"the rooms' section key with a byte missing", replaced(R"("rooms":{)", R"("room":{)"), 22, 0},
      {"the version's key with a byte added", replaced(R"("version":)", R"("versions":)"), 22, 0},
      {"the sign-ins under a key of another kind", replaced(R"("tokens":)", R"("grants":)"), 12, 10},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto loaded = read_state_text(row.text, "state.json");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->damaged, row.text != text);
    EXPECT_EQ(loaded->lost_entries, row.lost);
    EXPECT_EQ(read_back(row.text).entries.size(), row.entries);
  }
}

}  // namespace
}  // namespace tallowen::account_service

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "blocker_env.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;
using tallowen::test::BlockerEnvironment;
using tallowen::test::read_file;
using tallowen::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes the orders as the service does.
tallowen::Status persist_enforcement(std::vector<AppEnforceEntry> orders) {
  StoreCell cell;
  cell.store.entries = std::move(orders);
  ++cell.store.revision;
  return save_orders(cell);
}

class StateFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return env_.program_data() / "tallowen-enforce.json"; }
  std::filesystem::path temp_path() const { return env_.program_data() / "tallowen-enforce.json.tmp"; }

  // The copies of damaged state files kept beside it (tallowen-enforce.json.bad-<UTC time>), oldest first.
  std::vector<std::filesystem::path> damaged_copies() const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(env_.program_data())) {
      if (entry.path().filename().string().starts_with("tallowen-enforce.json.bad-")) copies.push_back(entry.path());
    }
    std::ranges::sort(copies, [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
    });
    return copies;
  }
  // The one copy kept so far.
  std::filesystem::path damaged_copy() const {
    const std::vector<std::filesystem::path> copies = damaged_copies();
    EXPECT_EQ(copies.size(), 1u);
    return copies.empty() ? std::filesystem::path() : copies.front();
  }

  BlockerEnvironment env_;
};

TEST_F(StateFile, PersistThenLoadIsTheIdentity) {
  const std::vector<AppEnforceEntry> orders = {
      {{"game.exe", "Chat"}, {"https://news.com", "b\xC3\xA4r.de"}, 5, kNoEndMs, 7, true},
      {{}, {}, 0, 1, 0, false},
      {{"game.exe"}, {"quote\"and\\back"}, 18'446'744'073'709'551'614u, kNoEndMs, kNoEndMs, false},
      {{"dup.exe"}, {}, 9, 10, 7, true},
  };
  ASSERT_TRUE(persist_enforcement(orders).has_value());
  EXPECT_EQ(load_enforcement().entries, orders);
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_THAT(env_.log_messages(), IsEmpty());

  ASSERT_TRUE(persist_enforcement({}).has_value());
  EXPECT_EQ(read_file(path()), R"({"version":2,"entries":[]})");
  EXPECT_THAT(load_enforcement().entries, IsEmpty());
}

TEST_F(StateFile, TheFileIsCompactWithEveryKeyInOrder) {
  ASSERT_TRUE(persist_enforcement(std::vector<AppEnforceEntry>{{{"a.exe"}, {"a.com"}, 1, 2, 3, true}}).has_value());
  EXPECT_EQ(read_file(path()), R"({"version":2,"entries":[{"executables":["a.exe"],"sites":["a.com"],"from_ms":1,)"
                               R"("until_ms":2,"id":3,"hard":true}]})");
}

TEST_F(StateFile, AWholeFileLoadsWithoutAWordWhateverItsVersion) {
  const struct {
    const char* name;
    std::string text;
    std::vector<AppEnforceEntry> orders;
  } table[] = {
      {"a future version", R"({"version":7,"entries":[{"executables":["a.exe"],"until_ms":5}]})",
       {{{"a.exe"}, {}, 0, 5, 0, false}}},
      {"keys in any order, unknown keys skipped",
       R"({"extra":[1],"entries":[{"until_ms":5,"executables":[],"note":null}],"version":2})",
       {{{}, {}, 0, 5, 0, false}}},
      {"an empty legacy list", "[]", {}},
      {"the sender kept", R"({"version":2,"entries":[{"executables":[],"until_ms":5,"uid":1000}]})",
       {{{}, {}, 0, 5, 0, false, 1000}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    write_file(path(), row.text);
    const LoadedOrders loaded = load_enforcement();
    EXPECT_EQ(loaded.entries, row.orders);
    EXPECT_FALSE(loaded.damaged);
  }
  std::filesystem::remove(path());
  EXPECT_THAT(load_enforcement().entries, IsEmpty());
  EXPECT_THAT(env_.log_messages(), IsEmpty());
  EXPECT_THAT(damaged_copies(), IsEmpty());
}

TEST_F(StateFile, ADamagedFileKeepsEveryReadableOrderAndItsBytesAsBad) {
  const std::string good = R"({"executables":["a.exe"],"until_ms":5})";
  const std::string lock = R"({"executables":["lock.exe"],"sites":["lock.com"],"until_ms":9,"id":4,"hard":true,"uid":1000})";
  const AppEnforceEntry good_order{{"a.exe"}, {}, 0, 5, 0, false};
  const AppEnforceEntry lock_order{{"lock.exe"}, {"lock.com"}, 0, 9, 4, true, 1000};
  const struct {
    const char* name;
    std::string text;
    std::vector<AppEnforceEntry> orders;
    std::size_t unreadable;  // orders logged as unreadable
  } table[] = {
      {"an open brace alone", "{", {}, 0},
      {"an empty file", "", {}, 0},
      {"the version missing", R"({"entries":[)" + good + "]}", {good_order}, 0},
      {"a duplicate key", R"({"version":2,"version":2,"entries":[)" + lock + "]}", {lock_order}, 0},
      {"an order without its end between two good ones",
       R"({"version":2,"entries":[)" + lock + R"(,{"executables":[]},)" + good + "]}", {lock_order, good_order}, 1},
      {"an order that is not UTF-8", "{\"version\":2,\"entries\":[{\"executables\":[\"\xFF\"],\"until_ms\":5}," + lock + "]}",
       {lock_order}, 1},
      {"a NUL tail", R"({"version":2,"entries":[)" + good + "]}" + std::string(1, '\0') + "junk", {good_order}, 0},
      {"cut off inside the third order",
       R"({"version":2,"entries":[)" + good + "," + lock + R"(,{"executables":["c.e)", {good_order, lock_order}, 1},
      {"a number among the orders", R"({"version":2,"entries":[)" + lock + ",17," + good + "]}",
       {lock_order, good_order}, 1},
      {"a legacy list with a bad order: the readable one made hard", R"([{"until_ms":"soon"},)" + good + "]",
       {{{"a.exe"}, {}, 0, 5, 0, true}}, 1},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::size_t lines_before = env_.log_messages().size();
    for (const std::filesystem::path& copy : damaged_copies()) std::filesystem::remove(copy);
    write_file(path(), row.text);
    const LoadedOrders loaded = load_enforcement();
    EXPECT_EQ(loaded.entries, row.orders);
    EXPECT_TRUE(loaded.damaged);
    EXPECT_EQ(read_file(damaged_copy()), row.text);
    const std::vector<std::string> all = env_.log_messages();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("migrated "); }),
                lines.end());
    ASSERT_EQ(lines.size(), 1 + row.unreadable);
    EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format("state file {} is damaged (", path().string())));
    EXPECT_THAT(lines[0], ::testing::EndsWith(fmt::format("{} of {} order(s) read, the damaged file is kept as {}",
                                                          row.orders.size(), row.orders.size() + row.unreadable,
                                                          damaged_copy().string())));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::MatchesRegex("state file order [0-9]+ \\(byte [0-9]+\\) unreadable: .+"));
    }
  }
}

TEST_F(StateFile, ABadOrderIsLoggedWithItsPlaceAndTheReadersError) {
  const std::string text = R"({"version":2,"entries":[{"executables":["a.exe"],"until_ms":5},{"executables":[]}]})";
  write_file(path(), text);
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{{{"a.exe"}, {}, 0, 5, 0, false}}));
  EXPECT_THAT(env_.log_messages(),
              ElementsAre(fmt::format("state file {} is damaged (missing field `until_ms` at line 1 column 81): 1 "
                                      "of 2 order(s) read, the damaged file is kept as {}",
                                      path().string(), damaged_copy().string()),
                          "state file order 1 (byte 63) unreadable: missing field `until_ms` at line 1 column 18"));
}

TEST_F(StateFile, TheReadableOrdersAreWrittenBackAndTheBadCopyStays) {
  const std::string text = R"({"version":2,"entries":[{"executables":["a.exe"],"until_ms":5,"hard":true},{"x":)";
  write_file(path(), text);
  LoadedOrders loaded = load_enforcement();
  StoreCell cell;
  cell.store.reset(std::move(loaded.entries), !loaded.damaged);
  ASSERT_TRUE(cell.store.unsaved());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(cell.store.unsaved());
  EXPECT_EQ(read_file(path()), R"({"version":2,"entries":[{"executables":["a.exe"],"sites":[],"from_ms":0,)"
                               R"("until_ms":5,"id":0,"hard":true}]})");
  EXPECT_EQ(read_file(damaged_copy()), text);
  EXPECT_FALSE(load_enforcement().damaged);
}

// A second damage is kept beside the first, never over it.
TEST_F(StateFile, EachDamagedFileIsKeptUnderANameOfItsOwn) {
  const std::string first = R"({"version":2,"entries":[{"executables":["a.exe"],"until_ms":5},{"x":)";
  const std::string second = R"({"version":2,"entries":[{"executables":["b.exe"],"until_ms":6},{"y":)";
  for (const std::string& text : {first, second}) {
    write_file(path(), text);
    EXPECT_TRUE(load_enforcement().damaged);
  }
  const std::vector<std::filesystem::path> copies = damaged_copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(read_file(copies[0]), first);
  EXPECT_EQ(read_file(copies[1]), second);
  for (const std::filesystem::path& copy : copies) {
    EXPECT_THAT(copy.filename().string(), ::testing::MatchesRegex(R"(tallowen-enforce\.json\.bad-[0-9]{8}T[0-9]{6}Z(-2)?)"));
  }
}

TEST_F(StateFile, TheLegacyArrayLoadsWithEndedOrdersMadeHard) {
  write_file(path(), R"([{"executables":["a.exe"],"until_ms":5}])");
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{{{"a.exe"}, {}, 0, 5, 0, true}}));
  EXPECT_THAT(env_.log_messages(), ElementsAre("migrated 1 legacy enforcement entr(ies) → hard"));

  // An open-ended legacy order stays soft but is counted; the file is only rewritten by the next persist.
  const std::string legacy = R"([{"executables":[],"until_ms":18446744073709551615,"id":3},)"
                             R"({"executables":["b.exe"],"sites":["b.com"],"from_ms":1,"until_ms":9,"id":4}])";
  write_file(path(), legacy);
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{{{}, {}, 0, kNoEndMs, 3, false},
                                                                      {{"b.exe"}, {"b.com"}, 1, 9, 4, true}}));
  EXPECT_EQ(env_.log_messages().back(), "migrated 2 legacy enforcement entr(ies) → hard");
  EXPECT_EQ(read_file(path()), legacy);
}

// A store holding one order that the state file does not hold yet.
void change_orders(StoreCell& cell, std::vector<AppEnforceEntry> orders) {
  cell.store.entries = std::move(orders);
  ++cell.store.revision;
}

TEST_F(StateFile, AFailedWriteIsLoggedOncePerCauseAndRetriedUntilTheFileHoldsTheOrders) {
  ASSERT_TRUE(persist_enforcement(std::vector<AppEnforceEntry>{{{"old.exe"}, {}, 0, 5, 1, false}}).has_value());
  const std::string old_file = read_file(path());
  StoreCell cell;
  change_orders(cell, {{{"new.exe"}, {}, 0, 5, 1, false}});
  // The temporary file cannot be created where a folder stands in its place.
  std::filesystem::create_directories(temp_path() / "held");
  for (int write = 0; write < 3; ++write) {
    const tallowen::Status saved = save_orders(cell);
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error(), HasSubstr("(os error 21)"));
  }
  EXPECT_TRUE(cell.store.unsaved());
  EXPECT_EQ(read_file(path()), old_file);
  const auto messages = env_.log_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("persist enforcement (tmp write) failed: "));
  EXPECT_THAT(messages[0], HasSubstr("(os error 21)"));

  std::filesystem::remove_all(temp_path());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(cell.store.unsaved());
  EXPECT_EQ(load_enforcement().entries, cell.store.entries);
  EXPECT_EQ(env_.log_messages().back(), "persist enforcement recovered: the state file holds every order");
  // Nothing changed since: nothing is written.
  std::filesystem::remove(path());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(StateFile, AFailedRenameIsLoggedAndTheTemporaryFileRemoved) {
  // A folder that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(path() / "held");
  StoreCell cell;
  change_orders(cell, {{{"new.exe"}, {}, 0, 5, 1, false}});
  EXPECT_FALSE(save_orders(cell).has_value());
  const auto messages = env_.log_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("persist enforcement (rename) failed: rename "));
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

}  // namespace
}  // namespace tallowen::blocker

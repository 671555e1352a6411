#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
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

// Writes the orders as the service does, each sender's in its own file.
tallowen::Status persist_enforcement(std::vector<AppEnforceEntry> orders) {
  StoreCell cell;
  cell.store.reset(std::move(orders), false);
  return save_orders(cell);
}

// The file's identity: a write replaces the file, so a file not written keeps its own.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class StateFile : public ::testing::Test {
 protected:
  // The single state file of older versions.
  std::filesystem::path path() const { return env_.program_data() / "tallowen-enforce.json"; }
  // Root's file, which holds the orders without a sender.
  std::filesystem::path root_path() const { return sender_file_path(0); }
  std::filesystem::path temp_path() const { return enforce_folder_path() / "0.json.tmp"; }

  // The copies of damaged state files kept beside `file` (<name>.bad-<UTC time>), oldest first.
  std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file) const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".bad-")) {
        copies.push_back(entry.path());
      }
    }
    std::ranges::sort(copies, [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
    });
    return copies;
  }
  std::vector<std::filesystem::path> damaged_copies() const { return damaged_copies(path()); }
  // The one copy kept so far.
  std::filesystem::path damaged_copy() const {
    const std::vector<std::filesystem::path> copies = damaged_copies();
    EXPECT_EQ(copies.size(), 1u);
    return copies.empty() ? std::filesystem::path() : copies.front();
  }

  // Loads `text` as a damaged state file: the orders read are `orders` and the file is kept as it was. Answers the
  // log lines of that load (the migration's left out).
  std::vector<std::string> load_damaged(const std::string& text, const std::vector<AppEnforceEntry>& orders) {
    const std::size_t lines_before = env_.log_messages().size();
    for (const std::filesystem::path& copy : damaged_copies()) std::filesystem::remove(copy);
    write_file(path(), text);
    const LoadedOrders loaded = load_enforcement();
    EXPECT_EQ(loaded.entries, orders);
    EXPECT_TRUE(loaded.damaged);
    EXPECT_EQ(read_file(damaged_copy()), text);
    const std::vector<std::string> all = env_.log_messages();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("migrated "); });
    return lines;
  }

  BlockerEnvironment env_;
};

TEST_F(StateFile, PersistThenLoadIsTheIdentity) {
  const std::vector<AppEnforceEntry> orders = {
      {{"game.exe", "Chat"}, {"https://news.com", "b\xC3\xA4r.de"}, 5, kNoEndMs, 7, true, 0},
      {{}, {}, 0, 1, 0, false, 0},
      {{"game.exe"}, {"quote\"and\\back"}, 18'446'744'073'709'551'614u, kNoEndMs, kNoEndMs, false, 0},
      {{"dup.exe"}, {}, 9, 10, 7, true, 0},
  };
  StoreCell cell;
  cell.store.reset(orders, false);
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_EQ(load_enforcement().entries, orders);
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_THAT(env_.log_messages(), IsEmpty());

  // Once every order ended the file holds none.
  cell.store.remove_ended(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_EQ(read_file(root_path()), R"({"version":2,"entries":[]})");
  EXPECT_THAT(load_enforcement().entries, IsEmpty());
}

TEST_F(StateFile, TheFileIsCompactWithEveryKeyInOrder) {
  ASSERT_TRUE(persist_enforcement(std::vector<AppEnforceEntry>{{{"a.exe"}, {"a.com"}, 1, 2, 3, true}}).has_value());
  EXPECT_EQ(read_file(root_path()), R"({"version":2,"entries":[{"executables":["a.exe"],"sites":["a.com"],"from_ms":1,)"
                                    R"("until_ms":2,"id":3,"hard":true}]})");
}

// Each write is made of the text the sender's SetApps made: each sender's file holds its orders as they stand,
// after another sender's change and after the tick removed an order too (a sender's text then out of date). A
// sender's change writes its own file alone.
TEST_F(StateFile, EveryWriteHoldsTheStoresOrdersAsTheyStand) {
  constexpr uint64_t kOrdersNow = 1'800'000'000'000;
  StoreCell cell;
  const auto file_is_the_store = [&] {
    ASSERT_TRUE(save_orders(cell).has_value());
    std::lock_guard lock(cell.mutex);
    for (const uint32_t sender : {1000u, 1001u}) {
      std::vector<AppEnforceEntry> own;
      std::ranges::copy_if(cell.store.entries, std::back_inserter(own),
                           [&](const AppEnforceEntry& order) { return order.uid == sender; });
      EXPECT_EQ(read_file(sender_file_path(sender)),
                records::write_text(EnforceFile{EnforceFile::kEnforceFileVersion, own}));
    }
    std::vector<AppEnforceEntry> by_sender = cell.store.entries;
    std::ranges::stable_sort(by_sender, {}, [](const AppEnforceEntry& order) { return order.uid; });
    EXPECT_EQ(load_enforcement().entries, by_sender);
  };
  const auto set = [&](uint32_t sender, std::vector<AppEnforceEntry> orders) {
    auto admitted = admit_orders(std::move(orders), sender, kOrdersNow, std::nullopt);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    ASSERT_TRUE(set_sender_orders(cell, std::move(admitted->orders), sender, kOrdersNow, std::nullopt).has_value());
  };
  set(1000, {{{"a.exe"}, {}, 0, kOrdersNow + 60'000, 1, false}, {{"b.exe"}, {}, 0, kOrdersNow + 120'000, 2, false}});
  set(1001, {{{"c.exe"}, {}, 0, kOrdersNow + 60'000, 3, false}});
  file_is_the_store();
  const ino_t first_senders_file = inode_of(sender_file_path(1000));
  set(1001, {{{"d.exe"}, {}, 0, kOrdersNow + 120'000, 4, false}});
  file_is_the_store();
  EXPECT_EQ(inode_of(sender_file_path(1000)), first_senders_file);
  {
    // The tick removes an ended order of the first sender.
    std::lock_guard lock(cell.mutex);
    ASSERT_EQ(cell.store.remove_ended(kOrdersNow + 60'000), 1u);
  }
  file_is_the_store();
  set(1000, {});
  file_is_the_store();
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
       R"({"extra":[1],"entries":[{"until_ms":5,"executables":[],"note":null,"hard":false,"id":0,"from_ms":0,"sites":[]}],"version":2})",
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
      {"the version missing", R"({"entries":[)" + good + "]}", {good_order}, 0},
      {"a duplicate key", R"({"version":2,"version":2,"entries":[)" + lock + "]}", {lock_order}, 0},
      {"an order without its end between two good ones",
       R"({"version":2,"entries":[)" + lock + R"(,{"executables":[]},)" + good + "]}", {lock_order, good_order}, 1},
      {"an order that is not UTF-8", "{\"version\":2,\"entries\":[{\"executables\":[\"\xFF\"],\"until_ms\":5}," + lock + "]}",
       {lock_order}, 1},
      {"a NUL tail", R"({"version":2,"entries":[)" + good + "]}" + std::string(1, '\0') + "junk", {good_order}, 0},
      {"a number among the orders", R"({"version":2,"entries":[)" + lock + ",17," + good + "]}",
       {lock_order, good_order}, 1},
      {"a legacy list with a bad order: the readable one made hard", R"([{"until_ms":"soon"},)" + good + "]",
       {{{"a.exe"}, {}, 0, 5, 0, true}}, 1},
      // A byte changed in the name of "hard": the lock is not read as a soft order.
      {"a hard lock whose key \"hard\" is damaged",
       R"({"version":2,"entries":[)" + good + R"(,{"executables":["lock.exe"],"sites":[],"from_ms":0,"until_ms":9,"id":4,"har:":true}]})",
       {good_order}, 1},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> lines = load_damaged(row.text, row.orders);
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

// A file cut short says where it ends and counts only the orders it holds: what followed the last order read is
// lost, and how many orders that was cannot be known. The reader says what it ended inside.
TEST_F(StateFile, AFileCutShortSaysItEndsEarlyAndCountsOnlyTheOrdersInIt) {
  const std::string good = R"({"executables":["a.exe"],"until_ms":5})";
  const std::string lock = R"({"executables":["lock.exe"],"sites":["lock.com"],"until_ms":9,"id":4,"hard":true,"uid":1000})";
  const std::string third = R"({"executables":["c.exe"],"until_ms":12345})";
  const std::string head = R"({"version":2,"entries":[)";
  const std::string whole = head + good + "," + lock + "," + third + "]}";
  const AppEnforceEntry good_order{{"a.exe"}, {}, 0, 5, 0, false};
  const AppEnforceEntry lock_order{{"lock.exe"}, {"lock.com"}, 0, 9, 4, true, 1000};
  const AppEnforceEntry third_order{{"c.exe"}, {}, 0, 12345, 0, false};
  const std::size_t third_at = whole.find(third);
  const auto cut_after = [&](std::string_view part) { return whole.substr(0, whole.find(part) + part.size()); };
  const std::string read_on = "and what followed the last order read is lost";
  const std::string none_read = "before any order could be read";
  const struct {
    const char* name;
    std::string text;
    std::string damage;  // the reader's error for the whole text
    std::string ends;    // what the line says of the end
    std::vector<AppEnforceEntry> orders;
    std::vector<std::string> unreadable;  // the lines of the orders seen and not read
  } table[] = {
      {"inside a string of the third order", cut_after(R"(["c.e)"), "EOF while parsing a string", read_on,
       {good_order, lock_order},
       {fmt::format("state file order 2 (byte {}) unreadable: EOF while parsing a string at line 1 column 20",
                    third_at)}},
      {"inside a number", cut_after(R"("until_ms":123)"), "EOF while parsing a value", read_on,
       {good_order, lock_order},
       {fmt::format("state file order 2 (byte {}) unreadable: EOF while parsing a value at line 1 column 39",
                    third_at)}},
      {"between two orders", cut_after(lock + ","), "EOF while parsing a value", read_on, {good_order, lock_order}, {}},
      {"right after an order", cut_after(lock), "EOF while parsing a value", read_on, {good_order, lock_order}, {}},
      {"after the list, before the last brace", whole.substr(0, whole.size() - 1), "EOF while parsing a value",
       read_on, {good_order, lock_order, third_order}, {}},
      {"inside the first order's first key", head + R"({"execu)", "EOF while parsing a string", none_read, {},
       {fmt::format("state file order 0 (byte {}) unreadable: EOF while parsing a string at line 1 column 7",
                    head.size())}},
      {"before the list", R"({"version":2,"entr)", "EOF while parsing a string", none_read, {}, {}},
      {"an open brace alone", "{", "EOF while parsing a value", none_read, {}, {}},
      {"an empty file", "", "EOF while parsing a value", none_read, {}, {}},
      {"a legacy list inside its second order", "[" + good + R"(,{"executables":["x)", "EOF while parsing a string",
       read_on, {{{"a.exe"}, {}, 0, 5, 0, true}},
       {fmt::format("state file order 1 (byte {}) unreadable: EOF while parsing a string at line 1 column 18",
                    good.size() + 2)}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> lines = load_damaged(row.text, row.orders);
    std::vector<std::string> expected{fmt::format(
        "state file {} is damaged ({} at line 1 column {}): it ends early, at byte {}, {}: {} order(s) read, {} "
        "unreadable, the damaged file is kept as {}",
        path().string(), row.damage, std::max<std::size_t>(row.text.size(), 1), row.text.size(), row.ends,
        row.orders.size(), row.unreadable.size(), damaged_copy().string())};
    expected.insert(expected.end(), row.unreadable.begin(), row.unreadable.end());
    EXPECT_EQ(lines, expected);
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
  EXPECT_TRUE(loaded.migrated);
  StoreCell cell;
  cell.store.reset(std::move(loaded.entries), !loaded.damaged && !loaded.migrated);
  cell.store.single_file = loaded.migrated;
  ASSERT_TRUE(cell.store.unsaved());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(cell.store.unsaved());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(read_file(root_path()), R"({"version":2,"entries":[{"executables":["a.exe"],"sites":[],"from_ms":0,)"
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

// A store holding orders that the state files do not hold yet.
void change_orders(StoreCell& cell, std::vector<AppEnforceEntry> orders) { cell.store.reset(std::move(orders), false); }

TEST_F(StateFile, AFailedWriteIsLoggedOncePerCauseAndRetriedUntilTheFileHoldsTheOrders) {
  ASSERT_TRUE(persist_enforcement(std::vector<AppEnforceEntry>{{{"old.exe"}, {}, 0, 5, 1, false}}).has_value());
  const std::string old_file = read_file(root_path());
  StoreCell cell;
  change_orders(cell, {{{"new.exe"}, {}, 0, 5, 1, false, 0}});
  // The temporary file cannot be created where a folder stands in its place.
  std::filesystem::create_directories(temp_path() / "held");
  for (int write = 0; write < 3; ++write) {
    const tallowen::Status saved = save_orders(cell);
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error(), HasSubstr("(os error 21)"));
  }
  EXPECT_TRUE(cell.store.unsaved());
  EXPECT_EQ(read_file(root_path()), old_file);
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
  std::filesystem::remove(root_path());
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_path()));
}

TEST_F(StateFile, AFailedRenameIsLoggedAndTheTemporaryFileRemoved) {
  // A folder that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(root_path() / "held");
  std::filesystem::permissions(enforce_folder_path(), std::filesystem::perms::owner_all);
  StoreCell cell;
  change_orders(cell, {{{"new.exe"}, {}, 0, 5, 1, false}});
  EXPECT_FALSE(save_orders(cell).has_value());
  const auto messages = env_.log_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("persist enforcement (rename) failed: rename "));
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_TRUE(std::filesystem::is_directory(root_path()));
}

// ---- the senders' own files ----

// The single file of older versions: each sender's orders move into its own file (those without a sender into
// root's), then the single file goes; the next start reads the same orders from the senders' files.
TEST_F(StateFile, TheSingleFileOfOlderVersionsMovesIntoEachSendersOwnFile) {
  const AppEnforceEntry unowned{{"root.exe"}, {}, 0, 5, 1, true};
  const AppEnforceEntry first{{"a.exe"}, {"a.com"}, 0, 6, 2, true, 1000};
  const AppEnforceEntry second{{"b.exe"}, {}, 0, 7, 3, false, 1001};
  write_file(path(), records::write_text(EnforceFile{2, {first, unowned, second}}));
  LoadedOrders loaded = load_enforcement();
  EXPECT_TRUE(loaded.migrated);
  EXPECT_FALSE(loaded.damaged);
  give_unowned_orders_to_root(loaded.entries);
  StoreCell cell;
  cell.store.reset(std::move(loaded.entries), false);
  cell.store.single_file = true;
  ASSERT_TRUE(save_orders(cell).has_value());

  AppEnforceEntry roots = unowned;
  roots.uid = 0;
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(read_file(sender_file_path(0)), records::write_text(EnforceFile{2, {roots}}));
  EXPECT_EQ(read_file(sender_file_path(1000)), records::write_text(EnforceFile{2, {first}}));
  EXPECT_EQ(read_file(sender_file_path(1001)), records::write_text(EnforceFile{2, {second}}));
  const LoadedOrders again = load_enforcement();
  EXPECT_FALSE(again.migrated);
  EXPECT_EQ(again.entries, (std::vector<AppEnforceEntry>{roots, first, second}));
  EXPECT_THAT(env_.log_messages(), IsEmpty());
}

// A stop in the middle of the move: a sender that already has its own file is read from it alone, the others
// from the single file, which then goes.
TEST_F(StateFile, AfterAStopInTheMiddleOfTheMoveASendersOwnFileWins) {
  const AppEnforceEntry first{{"a.exe"}, {}, 0, 6, 2, true, 1000};
  const AppEnforceEntry second{{"b.exe"}, {}, 0, 7, 3, false, 1001};
  const AppEnforceEntry newer{{"new.exe"}, {}, 0, 8, 4, false, 1000};
  write_file(path(), records::write_text(EnforceFile{2, {first, second}}));
  ASSERT_TRUE(persist_enforcement({newer}).has_value());
  LoadedOrders loaded = load_enforcement();
  EXPECT_TRUE(loaded.migrated);
  EXPECT_EQ(loaded.entries, (std::vector<AppEnforceEntry>{newer, second}));
  StoreCell cell;
  cell.store.reset(std::move(loaded.entries), false);
  cell.store.single_file = true;
  ASSERT_TRUE(save_orders(cell).has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{newer, second}));
}

// A damaged file of one sender costs that sender its unreadable orders alone: the other senders' orders load as
// they are, and the damaged file is kept beside it. A file's orders are its sender's, whatever they say.
TEST_F(StateFile, ADamagedSendersFileCostsOnlyThatSendersUnreadableOrders) {
  const AppEnforceEntry first{{"a.exe"}, {"a.com"}, 0, 6, 2, true, 1000};
  ASSERT_TRUE(persist_enforcement({first}).has_value());
  const std::string damaged =
      R"({"version":2,"entries":[{"executables":["b.exe"],"until_ms":7,"id":3,"uid":1000},{"executables":["c)";
  write_file(sender_file_path(1001), damaged);

  const LoadedOrders loaded = load_enforcement();
  EXPECT_FALSE(loaded.damaged);
  EXPECT_FALSE(loaded.migrated);
  const AppEnforceEntry second{{"b.exe"}, {}, 0, 7, 3, false, 1001};
  EXPECT_EQ(loaded.entries, (std::vector<AppEnforceEntry>{first, second}));
  const std::vector<std::filesystem::path> copies = damaged_copies(sender_file_path(1001));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), damaged);
  EXPECT_THAT(damaged_copies(sender_file_path(1000)), IsEmpty());
  const std::vector<std::string> lines = env_.log_messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format("state file {} is damaged (", sender_file_path(1001).string())));
  EXPECT_THAT(lines[0], ::testing::EndsWith(fmt::format("it ends early, at byte {}, and what followed the last order "
                                                        "read is lost: 1 order(s) read, 1 unreadable, the damaged "
                                                        "file is kept as {}",
                                                        damaged.size(), copies[0].string())));
  EXPECT_EQ(lines[2], fmt::format("state file {} written again with the 1 order(s) read", sender_file_path(1001).string()));
  // The file holds what was read, whole: the next start reads it without a word and keeps no second copy.
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{first, second}));
  EXPECT_EQ(env_.log_messages().size(), 3u);
  EXPECT_EQ(damaged_copies(sender_file_path(1001)).size(), 1u);
}

// A sender's file with nothing readable left is kept once and removed: five starts, one copy, one account of it.
TEST_F(StateFile, ASendersFileWithNothingReadableIsKeptOnceAndRemoved) {
  write_file(sender_file_path(1001), R"({"version":2,"entries":[{"executables":["c)");
  for (int start = 0; start < 5; ++start) {
    const LoadedOrders loaded = load_enforcement();
    EXPECT_THAT(loaded.entries, IsEmpty());
    EXPECT_FALSE(loaded.damaged);
  }
  EXPECT_EQ(damaged_copies(sender_file_path(1001)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sender_file_path(1001)));
  const std::vector<std::string> lines = env_.log_messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], fmt::format("state file {} removed: no order in it could be read", sender_file_path(1001).string()));
}

}  // namespace
}  // namespace tallowen::blocker

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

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

class StateFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return env_.program_data() / "tallowen-enforce.json"; }
  std::filesystem::path temp_path() const { return env_.program_data() / "tallowen-enforce.json.tmp"; }

  BlockerEnvironment env_;
};

TEST_F(StateFile, PersistThenLoadIsTheIdentity) {
  const std::vector<AppEnforceEntry> orders = {
      {{"game.exe", "Chat"}, {"https://news.com", "b\xC3\xA4r.de"}, 5, kNoEndMs, 7, true},
      {{}, {}, 0, 1, 0, false},
      {{"game.exe"}, {"quote\"and\\back"}, 18'446'744'073'709'551'614u, kNoEndMs, kNoEndMs, false},
      {{"dup.exe"}, {}, 9, 10, 7, true},
  };
  persist_enforcement(orders);
  EXPECT_EQ(load_enforcement(), orders);
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_THAT(env_.log_messages(), IsEmpty());

  persist_enforcement({});
  EXPECT_EQ(read_file(path()), R"({"version":2,"entries":[]})");
  EXPECT_THAT(load_enforcement(), IsEmpty());
}

TEST_F(StateFile, TheFileIsCompactWithEveryKeyInOrder) {
  persist_enforcement(std::vector<AppEnforceEntry>{{{"a.exe"}, {"a.com"}, 1, 2, 3, true}});
  EXPECT_EQ(read_file(path()), R"({"version":2,"entries":[{"executables":["a.exe"],"sites":["a.com"],"from_ms":1,)"
                               R"("until_ms":2,"id":3,"hard":true}]})");
}

TEST_F(StateFile, LoadsWhatItCanAndNothingElseSilently) {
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
      {"an open brace alone", "{", {}},
      {"an empty file", "", {}},
      {"the version missing", R"({"entries":[]})", {}},
      {"a duplicate key", R"({"version":2,"version":2,"entries":[]})", {}},
      {"an order without its end", R"({"version":2,"entries":[{"executables":[]}]})", {}},
      {"not UTF-8", "{\"version\":2,\"entries\":[{\"executables\":[\"\xFF\"],\"until_ms\":5}]}", {}},
      {"an empty legacy list", "[]", {}},
      {"a NUL tail", std::string(R"({"version":2,"entries":[{"executables":[],"until_ms":5}]})") + '\0' + "junk", {}},
      {"the sender kept", R"({"version":2,"entries":[{"executables":[],"until_ms":5,"uid":1000}]})",
       {{{}, {}, 0, 5, 0, false, 1000}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    write_file(path(), row.text);
    EXPECT_EQ(load_enforcement(), row.orders);
  }
  std::filesystem::remove(path());
  EXPECT_THAT(load_enforcement(), IsEmpty());
  EXPECT_THAT(env_.log_messages(), IsEmpty());
}

TEST_F(StateFile, TheLegacyArrayLoadsWithEndedOrdersMadeHard) {
  write_file(path(), R"([{"executables":["a.exe"],"until_ms":5}])");
  EXPECT_EQ(load_enforcement(), (std::vector<AppEnforceEntry>{{{"a.exe"}, {}, 0, 5, 0, true}}));
  EXPECT_THAT(env_.log_messages(), ElementsAre("migrated 1 legacy enforcement entr(ies) → hard"));

  // An open-ended legacy order stays soft but is counted; the file is only rewritten by the next persist.
  const std::string legacy = R"([{"executables":[],"until_ms":18446744073709551615,"id":3},)"
                             R"({"executables":["b.exe"],"sites":["b.com"],"from_ms":1,"until_ms":9,"id":4}])";
  write_file(path(), legacy);
  EXPECT_EQ(load_enforcement(), (std::vector<AppEnforceEntry>{{{}, {}, 0, kNoEndMs, 3, false},
                                                              {{"b.exe"}, {"b.com"}, 1, 9, 4, true}}));
  EXPECT_EQ(env_.log_messages().back(), "migrated 2 legacy enforcement entr(ies) → hard");
  EXPECT_EQ(read_file(path()), legacy);
}

TEST_F(StateFile, AFailedWriteIsLoggedEveryTimeAndKeepsTheOldFile) {
  persist_enforcement(std::vector<AppEnforceEntry>{{{"old.exe"}, {}, 0, 5, 1, false}});
  const std::string old_file = read_file(path());
  // The temporary file cannot be created where a folder stands in its place.
  std::filesystem::create_directories(temp_path() / "held");
  for (int write = 0; write < 2; ++write) {
    persist_enforcement(std::vector<AppEnforceEntry>{{{"new.exe"}, {}, 0, 5, 1, false}});
  }
  const auto messages = env_.log_messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& message : messages) {
    EXPECT_THAT(message, ::testing::StartsWith("persist enforcement (tmp write) failed: "));
    EXPECT_THAT(message, HasSubstr("(os error 21)"));
  }
  EXPECT_EQ(read_file(path()), old_file);
}

TEST_F(StateFile, AFailedRenameIsLoggedAndTheTemporaryFileRemoved) {
  // A folder that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(path() / "held");
  persist_enforcement(std::vector<AppEnforceEntry>{{{"new.exe"}, {}, 0, 5, 1, false}});
  const auto messages = env_.log_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("persist enforcement (rename) failed: rename "));
  EXPECT_FALSE(std::filesystem::exists(temp_path()));
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

}  // namespace
}  // namespace tallowen::blocker

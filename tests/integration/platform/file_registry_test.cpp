// The registry emulated in a folder: names without regard to ASCII case, keys created with their parents, values
// kept with their types, whole-key deletion, batches of keys written whole or not at all, changes seen by every
// object over the folder, and injected faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using namespace tallowen::platform;
using Strings = std::vector<std::string>;

class FileRegistryTest : public ::testing::Test {
 protected:
  tallowen::test::TempDir dir;
  FileRegistry registry{dir.path()};
};

TEST_F(FileRegistryTest, KeysAndValuesIgnoreAsciiCaseAndKeepTheirOwn) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tallowen"));
  ASSERT_TRUE(registry.open_key("hkey_local_machine\\software"));
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\software\\TALLOWEN"));  // the same key, left as it is
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\Software").value(), Strings{"Tallowen"});

  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tallowen", "WildcardLayer", dword_value(1)));
  ASSERT_TRUE(registry.set_value("hkey_local_machine\\software\\tallowen", "WILDCARDLAYER", dword_value(0)));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tallowen", "wildcardlayer").value(), dword_value(0));

  // Another object over the same folder sees the change; the value name keeps the case it was first set with.
  const FileRegistry other(dir.path());
  EXPECT_EQ(other.query_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\TALLOWEN", "WildcardLayer").value(), dword_value(0));
  const auto file = tallowen::platform::read_file(dir.path() / "hkey_local_machine/software/tallowen/@key");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("value WildcardLayer 4 00000000\n"), std::string::npos);
  EXPECT_NE(file->find("name Tallowen\n"), std::string::npos);
}

TEST_F(FileRegistryTest, EnumerationIsSortedWithoutRegardToCase) {
  for (const char* name : {"b", "{C-1}", "A", "name.with dots", "é"}) {
    ASSERT_TRUE(registry.create_key(std::string("HKEY_LOCAL_MACHINE\\T\\") + name)) << name;
  }
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\T").value(), (Strings{"A", "b", "name.with dots", "{C-1}", "é"}));
}

TEST_F(FileRegistryTest, MissingKeysAndValues) {
  const auto open = registry.open_key("HKEY_LOCAL_MACHINE\\Nothing");
  ASSERT_FALSE(open);
  EXPECT_TRUE(is_missing(open.error()));
  EXPECT_TRUE(is_missing(registry.subkeys("HKEY_LOCAL_MACHINE\\Nothing").error()));
  EXPECT_TRUE(is_missing(registry.set_value("HKEY_LOCAL_MACHINE\\Nothing", "v", dword_value(1)).error()));
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\Key"));
  EXPECT_TRUE(is_missing(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "v").error()));
  EXPECT_TRUE(is_missing(registry.delete_value("HKEY_LOCAL_MACHINE\\Key", "v").error()));
  EXPECT_TRUE(is_missing(registry.delete_tree("HKEY_LOCAL_MACHINE\\Nothing").error()));
  EXPECT_TRUE(is_missing(registry.values("HKEY_LOCAL_MACHINE\\Nothing").error()));
  EXPECT_EQ(registry.values("HKEY_LOCAL_MACHINE\\Key").value(), std::vector<NamedRegistryValue>{});
}

TEST_F(FileRegistryTest, InvalidNamesAreRefused) {
  for (const char* key : {"", "HKEY_LOCAL_MACHINE\\\\x", "HKEY_LOCAL_MACHINE\\", "\\x"}) {
    const auto created = registry.create_key(key);
    ASSERT_FALSE(created) << key;
    EXPECT_EQ(created.error().code, EINVAL) << key;
  }
  EXPECT_FALSE(registry.create_key(std::string("HKEY_LOCAL_MACHINE\\") + std::string(256, 'k')));
  EXPECT_FALSE(registry.delete_tree("HKEY_LOCAL_MACHINE"));  // a hive stays
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\Key"));
  EXPECT_EQ(registry.set_value("HKEY_LOCAL_MACHINE\\Key", std::string("a\0b", 3), dword_value(1)).error().code, EINVAL);
}

TEST_F(FileRegistryTest, DeleteTreeRemovesTheKeyWithEverythingUnderIt) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\P\\Rule\\Sub"));
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\P\\Other"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Rule", "v", sz_value("x")));
  ASSERT_TRUE(registry.delete_tree("HKEY_LOCAL_MACHINE\\P\\RULE"));
  EXPECT_FALSE(registry.open_key("HKEY_LOCAL_MACHINE\\P\\Rule\\Sub"));
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), Strings{"Other"});
  // Nothing of it is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "hkey_local_machine/p"), {}), 2);

  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Other", "a", dword_value(1)));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Other", "b", dword_value(2)));
  ASSERT_TRUE(registry.delete_value("HKEY_LOCAL_MACHINE\\P\\Other", "A"));
  EXPECT_FALSE(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Other", "a"));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Other", "b").value(), dword_value(2));
}

TEST_F(FileRegistryTest, ADamagedKeyFileIsAnErrorNotAnEmptyKey) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\Key"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\Key", "v", dword_value(1)));
  tallowen::test::write_file(dir.path() / "hkey_local_machine/key/@key", "tallowen-registry-key 1\nname Key\nvalue v 4 zz\n");
  const auto read = registry.query_value("HKEY_LOCAL_MACHINE\\Key", "v");
  ASSERT_FALSE(read);
  EXPECT_FALSE(is_missing(read.error()));
  EXPECT_NE(read.error().text.find("invalid value data (line 3)"), std::string::npos) << read.error().text;
  // A write refuses to replace what it cannot read.
  EXPECT_FALSE(registry.set_value("HKEY_LOCAL_MACHINE\\Key", "w", dword_value(1)));
  // The key is still listed, under its folder's name.
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE").value(), Strings{"key"});
}

TEST_F(FileRegistryTest, InjectedFaultsChangeNothing) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\Key"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\Key", "v", dword_value(1)));
  std::vector<RegistryOp> seen;
  FileRegistry faulty(dir.path(), [&](const RegistryCall& call) -> std::optional<int> {
    seen.push_back(call.op);
    return EIO;
  });
  EXPECT_EQ(faulty.open_key("HKEY_LOCAL_MACHINE\\Key").error().text, "Input/output error (os error 5)");
  EXPECT_FALSE(faulty.create_key("HKEY_LOCAL_MACHINE\\New"));
  EXPECT_FALSE(faulty.subkeys("HKEY_LOCAL_MACHINE"));
  EXPECT_FALSE(faulty.query_value("HKEY_LOCAL_MACHINE\\Key", "v"));
  EXPECT_FALSE(faulty.set_value("HKEY_LOCAL_MACHINE\\Key", "v", dword_value(2)));
  EXPECT_FALSE(faulty.delete_value("HKEY_LOCAL_MACHINE\\Key", "v"));
  EXPECT_FALSE(faulty.delete_tree("HKEY_LOCAL_MACHINE\\Key"));
  EXPECT_FALSE(faulty.values("HKEY_LOCAL_MACHINE\\Key"));
  EXPECT_EQ(seen, (std::vector<RegistryOp>{RegistryOp::open, RegistryOp::create, RegistryOp::enumerate, RegistryOp::query,
                                           RegistryOp::set, RegistryOp::delete_value, RegistryOp::delete_tree,
                                           RegistryOp::enumerate_values}));
  EXPECT_FALSE(registry.open_key("HKEY_LOCAL_MACHINE\\New"));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "v").value(), dword_value(1));
}

TEST_F(FileRegistryTest, SeveralValuesAreSetWholeOrNotAtAll) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\Key"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\Key", "a", dword_value(1)));
  const NamedRegistryValue values[] = {{"A", dword_value(2)}, {"b", sz_value("x")}, {"c", dword_value(3)}};
  FileRegistry faulty(dir.path(), [](const RegistryCall& call) -> std::optional<int> {
    if (call.value_name == "b") return EACCES;
    return std::nullopt;
  });
  EXPECT_EQ(faulty.set_values("HKEY_LOCAL_MACHINE\\Key", values).error().code, EACCES);
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "a").value(), dword_value(1));
  EXPECT_FALSE(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "c"));

  ASSERT_TRUE(registry.set_values("HKEY_LOCAL_MACHINE\\Key", values));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "a").value(), dword_value(2));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\Key", "c").value(), dword_value(3));
  // The values keep the order they were first set in.
  EXPECT_EQ(registry.values("hkey_local_machine\\KEY").value(),
            (std::vector<NamedRegistryValue>{{"a", dword_value(2)}, {"b", sz_value("x")}, {"c", dword_value(3)}}));
  EXPECT_NE(tallowen::platform::read_file(dir.path() / "hkey_local_machine/key/@key")->find("value a 4 02000000\nvalue b 1 78000000\nvalue c"),
            std::string::npos);
}

// The names under the folder that no listing shows: what a batch left out of sight.
Strings hidden_leftovers(const std::filesystem::path& root) {
  Strings found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("@") && name != "@key") found.push_back(name);
  }
  return found;
}

TEST_F(FileRegistryTest, ABatchWritesNewAndExistingKeysWhole) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\P\\Old\\Sub"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Old", "a", dword_value(1)));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Old", "z", dword_value(9)));
  const std::vector<RegistryKeyValues> batch = {
      {"HKEY_LOCAL_MACHINE\\P\\New", {{"Name", sz_value("first")}, {"x", dword_value(1)}}},
      {"hkey_local_machine\\p\\OLD", {{"A", dword_value(2)}, {"b", sz_value("new")}}},
      {"HKEY_LOCAL_MACHINE\\P\\NEW", {{"x", dword_value(3)}}},  // the same key again: its later value wins
      {"HKEY_LOCAL_MACHINE\\Q\\R\\Deep", {{"v", sz_value("deep")}}},
  };
  ASSERT_TRUE(registry.write_keys(batch));

  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), (Strings{"New", "Old"}));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\New", "Name").value(), sz_value("first"));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\New", "x").value(), dword_value(3));
  // An existing key keeps its other values and its sub-keys.
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Old", "a").value(), dword_value(2));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Old", "b").value(), sz_value("new"));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Old", "z").value(), dword_value(9));
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P\\Old").value(), Strings{"Sub"});
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\Q\\R\\Deep", "v").value(), sz_value("deep"));
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE").value(), (Strings{"P", "Q"}));
  EXPECT_THAT(hidden_leftovers(dir.path()), ::testing::IsEmpty());
  EXPECT_TRUE(FileRegistry(dir.path() / "none").write_keys({}));  // an empty batch touches nothing
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// A batch refused anywhere, by a fault or an invalid name, leaves every key as it was and nothing out of sight.
struct RefusedBatch {
  const char* name;
  RegistryOp op;
  const char* key_end;
  const char* value_name;
  int code;
};

void PrintTo(const RefusedBatch& refused, std::ostream* os) { *os << refused.name; }

class ARefusedBatch : public FileRegistryTest, public ::testing::WithParamInterface<RefusedBatch> {};

TEST_P(ARefusedBatch, ChangesNothing) {
  ASSERT_TRUE(registry.create_key("HKEY_LOCAL_MACHINE\\P\\Old"));
  ASSERT_TRUE(registry.set_value("HKEY_LOCAL_MACHINE\\P\\Old", "a", dword_value(1)));
  const RefusedBatch refused = GetParam();
  FileRegistry faulty(dir.path(), [&](const RegistryCall& call) -> std::optional<int> {
    if (call.op == refused.op && call.key.ends_with(refused.key_end) && call.value_name == refused.value_name) {
      return refused.code;
    }
    return std::nullopt;
  });
  const std::vector<RegistryKeyValues> batch = {
      {"HKEY_LOCAL_MACHINE\\P\\First", {{"v", dword_value(1)}}},
      {"HKEY_LOCAL_MACHINE\\P\\Old", {{"a", dword_value(2)}, {"b", dword_value(3)}}},
      {"HKEY_LOCAL_MACHINE\\P\\Last", {{"v", dword_value(1)}, {std::string("bad\0name", 8), dword_value(1)}}},
  };
  const std::span<const RegistryKeyValues> written =
      refused.code == EINVAL ? std::span(batch) : std::span(batch).first(2);
  const auto result = faulty.write_keys(written);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, refused.code);
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), Strings{"Old"});
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Old", "a").value(), dword_value(1));
  EXPECT_FALSE(registry.query_value("HKEY_LOCAL_MACHINE\\P\\Old", "b"));
  EXPECT_THAT(hidden_leftovers(dir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ARefusedBatch,
    ::testing::Values(RefusedBatch{"first_key_not_created", RegistryOp::create, "First", "", EACCES},
                      RefusedBatch{"existing_key_value_refused", RegistryOp::set, "Old", "b", EIO},
                      RefusedBatch{"invalid_value_name_in_the_last_key", RegistryOp::open, "none", "", EINVAL}),
    [](const ::testing::TestParamInfo<RefusedBatch>& refused) { return std::string(refused.param.name); });

// Hidden names outside the registry's trash: the trash a batch deletion fills is freed on a thread of its own.
Strings leftovers_outside_trash(const std::filesystem::path& root) {
  Strings found;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("@trash-") || name.starts_with("@freeing-")) continue;
    for (const std::string& hidden : hidden_leftovers(entry.path())) found.push_back(hidden);
  }
  return found;
}

void fill_batch_fixture(FileRegistry& registry) {
  for (const char* key : {"HKEY_LOCAL_MACHINE\\P\\A\\Sub", "HKEY_LOCAL_MACHINE\\P\\B", "HKEY_LOCAL_MACHINE\\P\\C",
                          "HKEY_LOCAL_MACHINE\\P\\Ab"}) {
    ASSERT_TRUE(registry.create_key(key));
    ASSERT_TRUE(registry.set_value(key, "v", sz_value(key)));
  }
}

TEST_F(FileRegistryTest, ABatchDeletionRemovesWholeKeysAndNothingElse) {
  fill_batch_fixture(registry);
  const Strings batch = {"hkey_local_machine\\p\\a", "HKEY_LOCAL_MACHINE\\P\\C",
                         "HKEY_LOCAL_MACHINE\\P\\A\\SUB"};  // a key under another of the batch goes with it
  ASSERT_TRUE(registry.delete_trees(batch));
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), (Strings{"Ab", "B"}));
  EXPECT_FALSE(registry.open_key("HKEY_LOCAL_MACHINE\\P\\A\\Sub"));
  for (const char* kept : {"HKEY_LOCAL_MACHINE\\P\\B", "HKEY_LOCAL_MACHINE\\P\\Ab"}) {
    EXPECT_EQ(registry.query_value(kept, "v").value(), sz_value(kept));
  }
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE").value(), Strings{"P"});
  EXPECT_THAT(leftovers_outside_trash(dir.path()), ::testing::IsEmpty());
  EXPECT_TRUE(FileRegistry(dir.path() / "none").delete_trees({}));  // an empty batch touches nothing
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// A batch deletion refused anywhere, by a fault, a missing key or a hive, leaves every key whole.
struct RefusedDeletion {
  const char* name;
  const char* extra_key;
  int fault;  // made to fail on the key "...\C", or 0
  int code;
};

void PrintTo(const RefusedDeletion& refused, std::ostream* os) { *os << refused.name; }

class ARefusedDeletion : public FileRegistryTest, public ::testing::WithParamInterface<RefusedDeletion> {};

TEST_P(ARefusedDeletion, LeavesEveryKeyWhole) {
  fill_batch_fixture(registry);
  const RefusedDeletion refused = GetParam();
  FileRegistry faulty(dir.path(), [&](const RegistryCall& call) -> std::optional<int> {
    if (refused.fault != 0 && call.op == RegistryOp::delete_tree && call.key.ends_with("\\C")) return refused.fault;
    return std::nullopt;
  });
  Strings batch = {"HKEY_LOCAL_MACHINE\\P\\A", "HKEY_LOCAL_MACHINE\\P\\C"};
  if (*refused.extra_key != '\0') batch.emplace_back(refused.extra_key);
  const auto result = faulty.delete_trees(batch);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, refused.code);
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), (Strings{"A", "Ab", "B", "C"}));
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P\\A").value(), Strings{"Sub"});
  for (const char* key : {"HKEY_LOCAL_MACHINE\\P\\A\\Sub", "HKEY_LOCAL_MACHINE\\P\\C"}) {
    EXPECT_EQ(registry.query_value(key, "v").value(), sz_value(key)) << key;
  }
  EXPECT_THAT(hidden_leftovers(dir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ARefusedDeletion,
    ::testing::Values(RefusedDeletion{"fault_on_one_key", "", EIO, EIO},
                      RefusedDeletion{"missing_last_key", "HKEY_LOCAL_MACHINE\\P\\Gone", 0, ENOENT},
                      RefusedDeletion{"a_hive", "HKEY_LOCAL_MACHINE", 0, EINVAL}),
    [](const ::testing::TestParamInfo<RefusedDeletion>& refused) { return std::string(refused.param.name); });

TEST_F(FileRegistryTest, ATrashFolderLeftByAPreviousRunIsNeverReadAndIsFreed) {
  fill_batch_fixture(registry);
  // As a run stopped while freeing a batch leaves it: whole key folders under a hidden folder at the root.
  const std::filesystem::path trash = dir.path() / "@trash-1-0";
  std::filesystem::create_directories(trash / "0");
  std::filesystem::copy(dir.path() / "hkey_local_machine", trash / "0", std::filesystem::copy_options::recursive);
  tallowen::test::write_file(dir.path() / "@trash-1-1", "not a folder");
  std::filesystem::copy(trash, dir.path() / "@freeing-1-2", std::filesystem::copy_options::recursive);

  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE").value(), Strings{"P"});
  EXPECT_FALSE(registry.open_key("@trash-1-0\\0\\P"));
  EXPECT_FALSE(registry.open_key("@trash-1-0"));

  registry.empty_trash();
  EXPECT_FALSE(std::filesystem::exists(trash));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "@trash-1-1"));
  EXPECT_THAT(hidden_leftovers(dir.path()), ::testing::IsEmpty());
  EXPECT_EQ(registry.subkeys("HKEY_LOCAL_MACHINE\\P").value(), (Strings{"A", "Ab", "B", "C"}));
  EXPECT_EQ(registry.query_value("HKEY_LOCAL_MACHINE\\P\\A\\Sub", "v").value(), sz_value("HKEY_LOCAL_MACHINE\\P\\A\\Sub"));
}

TEST_F(FileRegistryTest, SystemRegistryLiesUnderTheSystemRoot) {
  tallowen::test::ScopedEnvironment env;
  env.set("TALLOWEN_SYSROOT", dir.path().string());
  EXPECT_EQ(system_registry_root(), dir.path() / "var/lib/tallowen/registry");
}

}  // namespace

// The command table's shape: 81 names, 12 on the main thread, 22 in the store's queue and 47 as tasks, exact
// names only, each with a handler.
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using tallowen::app::command_table;
using tallowen::app::find_command_spec;
using tallowen::app::Gate;
using tallowen::app::RunsOn;
using tallowen::app::Supplied;

TEST(CommandTable, HoldsEightyThreeDistinctNamesEachWithAHandler) {
  std::set<std::string_view> names;
  std::size_t main_thread = 0;
  std::size_t store_queue = 0;
  std::size_t shortest = 100;
  std::size_t longest = 0;
  for (const auto& spec : command_table()) {
    names.insert(spec.name);
    EXPECT_NE(spec.handler, nullptr) << spec.name;
    if (spec.runs_on == RunsOn::main) ++main_thread;
    if (spec.runs_on == RunsOn::store) ++store_queue;
    shortest = std::min(shortest, spec.name.size());
    longest = std::max(longest, spec.name.size());
  }
  EXPECT_EQ(command_table().size(), 83u);
  EXPECT_EQ(names.size(), 83u);
  EXPECT_EQ(main_thread, 12u);
  EXPECT_EQ(store_queue, 24u);
  EXPECT_EQ(command_table().size() - main_thread - store_queue, 47u);
  EXPECT_EQ(shortest, 7u);
  EXPECT_EQ(longest, 29u);
}

TEST(CommandTable, OnlyTheInboxRemovalTheSnapshotThePushRevisionAndTheServiceRetryHaveOptionalKeys) {
  for (const auto& spec : command_table()) {
    for (const auto& key : spec.keys) {
      const bool optional = (spec.name == "notification_inbox_remove" && key.key == "id") ||
                            (spec.name == "apply_account_snapshot" && key.key == "snapshot") ||
                            (spec.name == "sync_push" && key.key == "revision") ||
                            (spec.name == "account_service_status" && key.key == "retry");
      EXPECT_EQ(key.optional, optional) << spec.name;
    }
  }
}

TEST(CommandTable, RowsAsWritten) {
  const auto* history = find_command_spec("db_focus_history_period");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->runs_on, RunsOn::store);
  EXPECT_EQ(history->supplied, std::vector<Supplied>{Supplied::db});
  ASSERT_EQ(history->keys.size(), 4u);
  EXPECT_EQ(history->keys[0].key, "startMs");
  EXPECT_EQ(history->keys[3].key, "offset");

  const auto* update = find_command_spec("check_for_updates");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->runs_on, RunsOn::task);
  EXPECT_EQ(update->supplied, (std::vector<Supplied>{Supplied::app, Supplied::update, Supplied::session}));
  EXPECT_TRUE(update->keys.empty());

  const auto* push = find_command_spec("sync_push");
  ASSERT_NE(push, nullptr);
  std::vector<std::string_view> keys;
  for (const auto& key : push->keys) keys.push_back(key.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"blocklists", "sessions", "schedules", "expected", "revision"}));

  EXPECT_EQ(find_command_spec("Db_load"), nullptr);
  EXPECT_EQ(find_command_spec("db_loa"), nullptr);
  EXPECT_EQ(find_command_spec("site_blocking_available")->runs_on, RunsOn::main);
  EXPECT_EQ(find_command_spec("focus_invite_pending")->runs_on, RunsOn::main);
  EXPECT_EQ(find_command_spec("apply_account_snapshot")->supplied, std::vector<Supplied>{Supplied::app});
  EXPECT_EQ(find_command_spec("db_load")->gate, Gate::open);
  EXPECT_EQ(find_command_spec("pick_exe_file")->gate, Gate::open);
  EXPECT_EQ(find_command_spec("auth_logout")->gate, Gate::held);
  EXPECT_EQ(find_command_spec("get_sessions")->gate, Gate::held);
}

TEST(CommandTable, TheDataOwnerTheFileRevealAndTheShortcutQuestion) {
  struct Row {
    std::string_view name;
    std::vector<Supplied> supplied;
    std::vector<std::string_view> keys;
  };
  const Row rows[] = {
      {"db_get_data_owner", {Supplied::db}, {}},
      {"reveal_in_folder", {}, {"path"}},
      {"shortcuts_available", {Supplied::app}, {}},
  };
  for (const Row& row : rows) {
    const auto* spec = find_command_spec(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(spec->runs_on, row.name == "db_get_data_owner" ? RunsOn::store : RunsOn::main) << row.name;
    // None waits for start-up: each needs the database or the desktop alone.
    EXPECT_EQ(spec->gate, Gate::open) << row.name;
    EXPECT_EQ(spec->supplied, row.supplied) << row.name;
    std::vector<std::string_view> keys;
    for (const auto& key : spec->keys) keys.push_back(key.key);
    EXPECT_EQ(keys, row.keys) << row.name;
  }
  EXPECT_EQ(find_command_spec("reveal_in_Folder"), nullptr);
  EXPECT_EQ(find_command_spec("db_get_data_owners"), nullptr);
}

}  // namespace

// The saved study-room state against a real store: what loads as no room, what fails, which account a copy
// belongs to, and that a copy of an earlier sign-in or local data is never saved.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/request.hpp"
#include "rooms/state_store.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::rooms {
namespace {

class RoomStateStore : public ::testing::Test {
 protected:
  RoomStateStore() {
    auto opened = store::open_db_at(":memory:");
    if (!opened) throw std::runtime_error(opened.error());
    store = std::make_unique<store::Db>(std::move(*opened));
    sign_in("u1");
  }

  void sign_in(const std::string& user) {
    const records::AuthResponse signed_in{"tok-" + user, {user, user + "@example.test", true}};
    if (!cloud::store_sign_in(*store, signed_in, cloud::SIGN_IN_SEQUENCE.load()))
      throw std::runtime_error("sign-in failed");
    auto lock = store::lock_db(*store);
    (void)store::store_data_owner(lock.connection(), user);
  }

  void store_raw(const std::string& key, const std::string& text) {
    auto lock = store::lock_db(*store);
    ASSERT_TRUE(store::execute(lock.connection(),
                            "INSERT OR REPLACE INTO kv(key, value, updated_at) VALUES('" + key + "', '" + text + "', 0)"));
  }

  std::string stored_text(const std::string& account) {
    auto lock = store::lock_db(*store);
    return store::kv_get_json(lock.connection(), room_state_key(account)).dump();
  }

  tallowen::test::CloudTestEnv env;
  std::unique_ptr<store::Db> store;
};

TEST_F(RoomStateStore, LoadTable) {
  struct Row {
    const char* label;
    const char* stored;  // nullptr: nothing stored
    const char* error;   // nullptr: loads
  };
  const Row rows[] = {
      {"nothing stored", nullptr, nullptr},
      {"empty array", "[]", nullptr},
      {"array of three", "[1,2,3]", nullptr},
      {"not JSON", "{oops", nullptr},
      {"empty object", "{}", nullptr},
      {"without accountId", R"({"pendingLeave":true})", nullptr},
      {"own accountId", R"({"accountId":"u1"})", nullptr},
      {"another account", R"({"accountId":"u2"})", "Saved room belongs to another account."},
      {"stored null", "null", "Saved room could not be read. Please contact support."},
      {"stored string", R"("x")", "Saved room could not be read. Please contact support."},
      {"pendingLeave null", R"({"pendingLeave":null})", "Saved room could not be read. Please contact support."},
      {"localSessionId negative", R"({"localSessionId":-1})",
       "Saved room could not be read. Please contact support."},
      {"room with a wrong type", R"({"room":{"id":1}})", "Saved room could not be read. Please contact support."},
  };
  for (const Row& row : rows) {
    {
      auto lock = store::lock_db(*store);
      ASSERT_TRUE(store::execute(lock.connection(), "DELETE FROM kv WHERE key = 'friend_focus.v1.u1'"));
    }
    if (row.stored != nullptr) store_raw("friend_focus.v1.u1", row.stored);
    const auto state = load_room_state(*store, "u1");
    if (row.error == nullptr) {
      ASSERT_TRUE(state) << row.label << ": " << state.error();
      EXPECT_EQ(state->accountId, "u1") << row.label;
      EXPECT_EQ(state->generation, store::LOCAL_DATA_EPOCH.load()) << row.label;
    } else {
      ASSERT_FALSE(state) << row.label;
      EXPECT_EQ(state.error(), row.error) << row.label;
    }
  }
}

TEST_F(RoomStateStore, SaveStoresTheStateWholeWithSortedKeys) {
  auto state = load_room_state(*store, "u1");
  ASSERT_TRUE(state) << state.error();
  state->blocklistId = "b1";
  ASSERT_TRUE(save_room_state(*store, "u1", *state));
  EXPECT_EQ(stored_text("u1"), R"({"accountId":"u1","blocklistId":"b1","consumed":false,"error":null,)"
                               R"("localSessionId":null,"pendingLeave":false,"room":null})");
  const auto again = load_room_state(*store, "u1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->blocklistId, "b1");
}

TEST_F(RoomStateStore, StaleCopiesAreNeverSaved) {
  auto copy = load_room_state(*store, "u1");
  ASSERT_TRUE(copy) << copy.error();
  copy->blocklistId = "late";

  sign_in("u1");  // the same account again: the local data epoch moved
  auto saved = save_room_state(*store, "u1", *copy);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Your account changed. Reopen the room.");
  EXPECT_EQ(stored_text("u1"), "[]");

  auto fresh = load_room_state(*store, "u1");
  ASSERT_TRUE(fresh);
  sign_in("u2");
  fresh->generation = store::LOCAL_DATA_EPOCH.load();  // even a current epoch cannot write for another row
  EXPECT_EQ(save_room_state(*store, "u1", *fresh).error(), "Your account changed. Reopen the room.");
  EXPECT_EQ(stored_text("u1"), "[]");
}

TEST_F(RoomStateStore, AccountChecks) {
  EXPECT_EQ(room_account_id(*store).value(), "u1");
  auto state = load_room_state(*store, "u1");
  ASSERT_TRUE(state);
  EXPECT_TRUE(is_room_account_current(*store, "u1", state->generation));
  EXPECT_TRUE(ensure_room_account(*store, "u1", *state));
  EXPECT_FALSE(is_room_account_current(*store, "u2", state->generation));
  EXPECT_FALSE(is_room_account_current(*store, "u1", state->generation + 1));
  {
    auto lock = store::lock_db(*store);
    ASSERT_TRUE(store::store_data_owner(lock.connection(), "u2"));
  }
  EXPECT_EQ(ensure_room_account(*store, "u1", *state).error(),
            "Your account changed or is still loading. Reopen the room.");
  cloud::delete_cloud_token();
  EXPECT_EQ(room_account_id(*store).error(), "Sign in to focus with friends.");
}

}  // namespace
}  // namespace tallowen::rooms

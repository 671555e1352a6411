// The notification inbox: one account's notices in the store, de-duplicated against what is there and what the
// user removed, capped at 100 notices and 200 removed ids, refused for another owner, and announced only
// after the database lock is released.
#include <gtest/gtest.h>


#include "app/commands.hpp"
#include "app_env.hpp"
#include "runtime/notification_inbox.hpp"
#include "support/log_capture.hpp"

namespace tallowen::app::test {
namespace {

namespace runtime = tallowen::runtime;
using records::Notice;

class InboxTest : public AppTest {
 protected:
  InboxTest() {
    open_store();
    sign_in("u1");
  }

  Notice notice(const std::string& id) { return runtime::new_notice(id, "Title " + id, "Body " + id, "info"); }

  std::vector<std::string> item_ids() {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    std::vector<std::string> ids;
    for (const Notice& item : runtime::inbox_load(lock.connection(), "u1").items) ids.push_back(item.id);
    return ids;
  }
  std::vector<std::string> dismissed() {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    return runtime::inbox_load(lock.connection(), "u1").dismissed;
  }
  std::size_t change_events() {
    std::size_t count = 0;
    for (const runtime::EmittedEvent& event : shell.events()) {
      if (event.name == "notification-inbox-changed" && event.payload.is_null()) ++count;
    }
    return count;
  }

  Router router = build_router();
};

TEST_F(InboxTest, NewNoticeIsUnreadAndStampedNow) {
  const Notice made = runtime::new_notice("focus-invite:7", "T", "B", "warning");
  EXPECT_EQ(made.createdAtMs, 1768809600000);
  EXPECT_FALSE(made.read);
  EXPECT_FALSE(made.invite);
  EXPECT_EQ(made.severity, "warning");
}

TEST_F(InboxTest, ASecondNoticeWithTheSameIdIsDroppedYetAnnounced) {
  runtime::inbox_add(app, "u1", notice("a"));
  Notice again = notice("a");
  again.title = "changed";
  runtime::inbox_add(app, "u1", again);
  const auto listed = invoke(router, "notification_inbox_list", {{"owner", "u1"}});
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ(**listed, R"([{"id":"a","title":"Title a","body":"Body a","severity":"info","createdAtMs":1768809600000,)"
                      R"("read":false}])");
  EXPECT_EQ(change_events(), 2u);
}

TEST_F(InboxTest, ARemovedIdStaysOutWhileRemembered) {
  runtime::inbox_add(app, "u1", notice("a"));
  runtime::inbox_add(app, "u1", notice("b"));
  ASSERT_TRUE(invoke(router, "notification_inbox_remove", {{"owner", "u1"}, {"id", "a"}})->has_value());
  runtime::inbox_add(app, "u1", notice("a"));
  EXPECT_EQ(item_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(dismissed(), std::vector<std::string>{"a"});
}

TEST_F(InboxTest, NewestFirstAndAtMostOneHundred) {
  records::Inbox stored{"u1", {}, {}};
  for (int i = 98; i >= 0; --i) stored.items.push_back(notice(std::to_string(i)));  // newest first
  set_kv("notification_inbox", records::inbox_to_value(stored));
  runtime::inbox_add(app, "u1", notice("99"));
  EXPECT_EQ(item_ids().size(), 100u);
  EXPECT_EQ(item_ids().back(), "0");
  runtime::inbox_add(app, "u1", notice("new"));
  const auto ids = item_ids();
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "new");
  EXPECT_EQ(ids[1], "99");
  EXPECT_EQ(ids.back(), "1");  // the oldest went
}

TEST_F(InboxTest, RemovingAllKeepsTheTwoHundredMostRecentDismissedIds) {
  records::Inbox stored{"u1", {}, {}};
  for (int i = 0; i < 150; ++i) stored.dismissed.push_back("old" + std::to_string(i));
  for (int i = 0; i < 100; ++i) stored.items.push_back(notice("n" + std::to_string(i)));
  set_kv("notification_inbox", records::inbox_to_value(stored));

  ASSERT_TRUE(invoke(router, "notification_inbox_remove", {{"owner", "u1"}, {"id", nullptr}})->has_value());
  EXPECT_TRUE(item_ids().empty());
  const auto kept = dismissed();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "old50");  // the 50 oldest earlier ids were dropped
  EXPECT_EQ(kept[99], "old149");
  EXPECT_EQ(kept[100], "n0");  // removed ids follow in item order
  EXPECT_EQ(kept.back(), "n99");
}

TEST_F(InboxTest, AnUnknownIdRemovesNothingButSavesAndAnnounces) {
  runtime::inbox_add(app, "u1", notice("a"));
  const auto before = change_events();
  ASSERT_TRUE(invoke(router, "notification_inbox_remove", {{"owner", "u1"}, {"id", "zzz"}})->has_value());
  EXPECT_EQ(item_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(dismissed().empty());
  EXPECT_EQ(change_events(), before + 1);
}

TEST_F(InboxTest, AnotherOwnerIsRefusedAndLeavesTheStoredInbox) {
  runtime::inbox_add(app, "u1", notice("a"));
  const nlohmann::json stored = kv("notification_inbox");
  const auto events_before = change_events();

  for (const char* command : {"notification_inbox_list", "notification_inbox_read", "notification_inbox_remove"}) {
    const auto reply = invoke(router, command, {{"owner", "u2"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_of(*reply), "account_changed") << command;
  }
  tallowen::test::LogCapture log;
  runtime::inbox_add(app, "u2", notice("b"));  // silently refused
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(kv("notification_inbox"), stored);
  EXPECT_EQ(change_events(), events_before);

  // Signed out: every owner is refused.
  sign_out();
  EXPECT_EQ(error_of(*invoke(router, "notification_inbox_list", {{"owner", "u1"}})), "account_changed");
}

TEST_F(InboxTest, AnotherAccountsStoredInboxReadsEmptyAndStaysUntilSaved) {
  runtime::inbox_add(app, "u1", notice("a"));
  const nlohmann::json stored = kv("notification_inbox");
  sign_in("u2");  // the account row now names u2
  const auto listed = invoke(router, "notification_inbox_list", {{"owner", "u2"}});
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ(**listed, "[]");
  EXPECT_EQ(kv("notification_inbox"), stored);
  // Marking read saves an empty inbox for the new owner.
  ASSERT_TRUE(invoke(router, "notification_inbox_read", {{"owner", "u2"}})->has_value());
  EXPECT_EQ(
      kv("notification_inbox"),
      (nlohmann::json{{"owner", "u2"}, {"items", nlohmann::json::array()}, {"dismissed", nlohmann::json::array()}}));
}

TEST_F(InboxTest, MarkReadMarksEveryNoticeWithoutAnEvent) {
  ASSERT_TRUE(invoke(router, "notification_inbox_read", {{"owner", "u1"}})->has_value());  // nothing stored yet
  EXPECT_EQ(kv("notification_inbox")["owner"], "u1");
  runtime::inbox_add(app, "u1", notice("a"));
  runtime::inbox_add(app, "u1", notice("b"));
  const auto events = change_events();
  ASSERT_TRUE(invoke(router, "notification_inbox_read", {{"owner", "u1"}})->has_value());
  EXPECT_EQ(change_events(), events);
  const nlohmann::json stored = kv("notification_inbox");
  ASSERT_EQ(stored["items"].size(), 2u);
  for (const auto& item : stored["items"]) EXPECT_EQ(item["read"], true);
}

TEST_F(InboxTest, AnUnreadableStoredValueReadsEmptyAndIsReplaced) {
  set_kv("notification_inbox", {{"owner", "u1"}, {"items", "not a list"}, {"dismissed", nlohmann::json::array()}});
  EXPECT_EQ(**invoke(router, "notification_inbox_list", {{"owner", "u1"}}), "[]");
  runtime::inbox_add(app, "u1", notice("a"));
  EXPECT_EQ(item_ids(), std::vector<std::string>{"a"});
  // The array form is read too, and an invitation travels with its notice.
  Notice invited = notice("i");
  invited.invite = nlohmann::json{{"id", "7"}};
  set_kv("notification_inbox",
         nlohmann::json::array({"u1", {records::notice_to_value(invited)}, nlohmann::json::array()}));
  EXPECT_EQ(**invoke(router, "notification_inbox_list", {{"owner", "u1"}}),
            R"([{"id":"i","title":"Title i","body":"Body i","severity":"info","createdAtMs":1768809600000,)"
            R"("read":false,"invite":{"id":"7"}}])");
}

TEST_F(InboxTest, TheEventIsEmittedAfterTheDatabaseLockIsReleased) {
  std::vector<bool> lock_free_at_emit;
  shell.on_emit([&](std::string_view) {
    auto& state = app.state<store::Db>()->state();
    std::lock_guard turns(state.turns_mutex);
    lock_free_at_emit.push_back(!state.held);
  });
  runtime::inbox_add(app, "u1", notice("a"));
  runtime::inbox_add(app, "u1", notice("a"));  // dropped as known, still announced
  ASSERT_TRUE(invoke(router, "notification_inbox_remove", {{"owner", "u1"}, {"id", "a"}})->has_value());
  EXPECT_EQ(lock_free_at_emit, (std::vector<bool>{true, true, true}));
}

TEST_F(InboxTest, AFailedSaveIsLoggedAndNotAnnounced) {
  tallowen::test::LogCapture log;
  {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    ASSERT_TRUE(store::execute(lock.connection(),
                            "CREATE TRIGGER refuse_inbox BEFORE INSERT ON kv WHEN NEW.key = 'notification_inbox' "
                            "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  }
  runtime::inbox_add(app, "u1", notice("a"));
  EXPECT_EQ(change_events(), 0u);
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::runtime"),
            std::vector<std::string>{"notification inbox save failed: disk says no"});
  EXPECT_EQ(error_of(*invoke(router, "notification_inbox_remove", {{"owner", "u1"}})), "disk says no");
  EXPECT_EQ(change_events(), 0u);
}

}  // namespace
}  // namespace tallowen::app::test

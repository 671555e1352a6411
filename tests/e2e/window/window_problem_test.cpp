// A damaged database at start: the application starts with a fresh one, holding what could still be read, and the
// window says once what happened, in English and in French; dismissed, the notice is gone for good. Screenshots
// under <build>/artifacts/web1/.
#include <gtest/gtest.h>

#include "store/database.hpp"
#include "store/kv.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;

TEST_F(RealWindow, ADamagedDatabaseIsSetAsideAndTheWindowSaysSoOnce) {
  const std::filesystem::path data = home_.path() / "data" / std::string(config::kIdentifier);
  write_file(data / "tallowen.db", std::string(4096, 'g'));
  {
    auto window = launch();
    ASSERT_TRUE(window);
    auto notice = window->wait_for("[role='dialog']", 30s, "Tallowen started with fresh local data");
    ASSERT_TRUE(notice) << notice.error();
    auto said = window->wait_for("[role='dialog'] p", 5s, "come back from your account at the next sync");
    EXPECT_TRUE(said) << said.error();
    shot(*window, "database-set-aside");

    // Still waiting when the interface turns French.
    ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
    auto french = window->wait_for("[role='dialog']", 30s, "Tallowen a démarré avec des données locales neuves");
    ASSERT_TRUE(french) << french.error();
    shot(*window, "database-set-aside-french");
    ASSERT_TRUE(ok(window->click_css(xpath_button("D\u2019accord"))));
    EXPECT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-testid='window-problem']\");", 10s)));
  }
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    kept = kept || entry.path().filename().string().starts_with("tallowen.db.bad-");
  EXPECT_TRUE(kept);
  // Dismissed for good: the next start has nothing to tell.
  auto store = store::open_db_in(data);
  ASSERT_TRUE(store) << store.error();
  const store::DbLock lock = store::lock_db(*store);
  EXPECT_EQ(store::kv_get_json(lock.connection(), "database_reset_notice"), nlohmann::json::array());
}

// A database cut short keeps the events of its pages before the cut, and the window says how many it kept.
TEST_F(RealWindow, ADamagedDatabaseKeepsWhatCanBeReadAndTheWindowSaysHowMuch) {
  const std::filesystem::path data = home_.path() / "data" / std::string(config::kIdentifier);
  {
    auto store = store::open_db_in(data);
    ASSERT_TRUE(store) << store.error();
    const store::DbLock lock = store::lock_db(*store);
    ASSERT_TRUE(store::execute(lock.connection(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                               "hard_lock, local_day) SELECT 'session ' || i, i, i + 1, 60, 1, 0, 1 FROM n"));
  }
  const std::string whole = read_file(data / "tallowen.db");
  write_file(data / "tallowen.db", whole.substr(0, whole.size() / 4096 * 3 / 4 * 4096));
  auto window = launch();
  ASSERT_TRUE(window);
  auto notice = window->wait_for("[role='dialog'] p", 30s, "focus sessions of your history");
  ASSERT_TRUE(notice) << notice.error();
  shot(*window, "database-rows-kept");
}

}  // namespace
}  // namespace tallowen::test

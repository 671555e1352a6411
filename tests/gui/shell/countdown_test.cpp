// The window title's countdown in the real window, on a desktop without a tray host: it counts down while a
// session runs and gives the title back when the session is ended early and when one completes.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/title_countdown.hpp"
#include "cloud/request.hpp"
#include "gui/shell/shell_fixture.hpp"
#include "platform/clock.hpp"
#include "session/loops.hpp"
#include "session/session.hpp"
#include "store/kv.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;

class CountdownTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The session engine's blocker socket lives under this root, never the machine's.
    environment_.set("TALLOWEN_SYSROOT", (session_.dir() / "root").string());
    clock_guard_.emplace(clock_);
  }
  void TearDown() override { clock_guard_.reset(); }

  // The window, the signed-in owner of the local data, the session engine with its tick, and the countdown.
  void start_application() {
    assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
    build_shell(assets_->table());
    {
      const tallowen::store::DbLock lock = tallowen::store::lock_db(*app_->state<tallowen::store::Db>());
      ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "user-1", "one@example.test"));
      ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), "user-1"));
    }
    app_->manage(tallowen::session::kSessionStateName, tallowen::session::new_session_state());
    const tallowen::session::SessionState sessions = *app_->state<tallowen::session::SessionState>();
    tallowen::session::spawn_session_loops(*app_, sessions);
    app_->spawn_loop("title_countdown_loop", [app = app_.get(), sessions](std::stop_token stop) {
      tallowen::app::title_countdown_loop(*app, sessions, std::move(stop));
    });
    open_window();
  }

  std::string title() const { return gtk_window_get_title(shell_->main_window()); }

  // Starts a session of the given length through the page, as the Start Focus dialog does; answers its id.
  json start_session(int seconds) {
    const json args = {
        {"input", {{"name", "Deep"}, {"total_seconds", seconds}, {"executables", {"game.exe"}}, {"hard_lock", false}}},
        {"expected", {{"userId", "user-1"}, {"generation", tallowen::cloud::AUTH_GENERATION.load()}}}};
    auto started = js(fmt::format("return (await window.__invoke('start_session', {})).id;", args.dump()));
    EXPECT_TRUE(started) << started.error();
    return started.value_or(json());
  }

  std::unique_ptr<TestAssets> assets_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(1'768'809'600'000);
  ScopedEnvironment environment_;
  std::optional<ScopedClock> clock_guard_;
};

TEST_F(CountdownTest, WithoutATrayTheTitleStopsCountingWhenASessionIsEndedEarlyAndWhenOneCompletes) {
  start_application();
  ASSERT_FALSE(shell_->tray_exists());
  EXPECT_EQ(title(), "Tallowen");

  const json early = start_session(600);
  ASSERT_TRUE(run_until([&] { return title() == "Tallowen \u2014 10:00 left"; })) << title();
  auto stopped = js(fmt::format("return await window.__invoke('stop_session', {{id: {}}});", early.dump()));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(run_until([&] { return title() == "Tallowen"; })) << title();

  start_session(60);
  ASSERT_TRUE(run_until([&] { return title() == "Tallowen \u2014 01:00 left"; })) << title();
  clock_->advance_ms(61'000);
  ASSERT_TRUE(run_until([&] { return title() == "Tallowen"; })) << title();
  // The session ended by completing, not by a stop.
  auto sessions = js("return await window.__invoke('get_sessions');");
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u) << sessions->dump();
  EXPECT_EQ((*sessions)[0].at("phase"), "completed");
  EXPECT_EQ((*sessions)[0].at("active"), false);
}

}  // namespace
}  // namespace tallowen::test

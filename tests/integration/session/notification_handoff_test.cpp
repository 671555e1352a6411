// A notification server that never answers must not stall the session engine: notices are handed to the
// shell's main thread, and the tick and the session commands go on while that thread is stuck showing one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "integration/session/engine_env.hpp"
#include "platform/fake/process_table.hpp"
#include "session/tick.hpp"

namespace {

using namespace tallowen::session;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;

// A liveness bound, far above what a pass or a command takes; nothing here waits for it unless it hangs.
constexpr std::chrono::seconds kAnswerWithin{5};

class NotificationHandOff : public tallowen::test::EngineTest {
 protected:
  NotificationHandOff() {
    settings({{"nHalf", true}});
    shell_.hold_notifications();
    // The shell's event loop on a thread of its own: it shows what is handed over, and blocks on the first.
    event_loop_ = std::thread([this] { shell_.run_event_loop(); });
  }
  ~NotificationHandOff() override {
    shell_.release_notifications();
    shell_.request_exit(0);
    event_loop_.join();
  }

  // Runs the work on a thread other than the shell's main thread; false when it did not end in time.
  template <class Work>
  bool ends_in_time(Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    const bool ended = done.wait_for(kAnswerWithin) == std::future_status::ready;
    if (ended) done.get();
    return ended;
  }

  tallowen::platform::FakeProcessTable processes_;
  SessionTicker ticker_{app_, state_, processes_, [] { return std::vector<tallowen::friction::RedirectRecord>{}; }};
  std::thread event_loop_;
};

TEST_F(NotificationHandOff, TheTickAndTheCommandsGoOnWhileTheServerDoesNotAnswer) {
  sign_in();
  seed({make_session("Focus", 600, {}, {"example.com"})});

  // The halfway pass hands over two notices; the first one is stuck in the server.
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 300'000));
  ASSERT_TRUE(ends_in_time([&] { ticker_.run_pass(); }));
  for (int i = 0; i < 500 && shell_.waiting_shows() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shell_.waiting_shows(), 1u);

  // Later passes, the completion notice among them, and the session commands still answer.
  for (const uint64_t offset_s : {301, 302, 600, 601}) {
    clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + offset_s * 1000));
    EXPECT_TRUE(ends_in_time([&] { ticker_.run_pass(); })) << "pass at " << offset_s << " s";
  }
  EXPECT_TRUE(ends_in_time([&] {
    auto started = start_focus_session(app_, state_, input("Next", 900, {"game.exe"}), scope());
    EXPECT_TRUE(started.has_value()) << started.error();
  }));
  EXPECT_TRUE(ends_in_time([&] { EXPECT_TRUE(get_sessions(app_, state_, nlohmann::json::object())); }));
  EXPECT_TRUE(shell_.notifications().empty());

  // Once the server answers, every notice is shown, in the order handed over.
  shell_.release_notifications();
  for (int i = 0; i < 500 && shell_.notifications().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(notification_titles(),
            (std::vector<std::string>{"Halfway there", "5 minutes left", "Session complete", "Focus started"}));
}

}  // namespace

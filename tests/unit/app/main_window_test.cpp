// The main window and tray behaviour the shell hooks drive: create once then show, restore and focus; hide on
// close while the tray exists, and without it ask once; the tray's click and menu; the second start.
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "support/log_capture.hpp"

namespace {

using tallowen::runtime::App;
using tallowen::runtime::RecordingShell;
using tallowen::runtime::TrayClick;
using Calls = std::vector<std::string>;

class MainWindowHooks : public ::testing::Test {
 protected:
  void SetUp() override { TearDown(); }
  void TearDown() override {
    tallowen::runtime::TRAY_READY = false;
    tallowen::runtime::APP_EXITING = false;
    tallowen::app::TRAY_COMING = false;
    tallowen::app::CLOSE_WAITS_FOR_TRAY = false;
    tallowen::app::CLOSE_WITHOUT_TRAY = tallowen::app::CloseWithoutTray::ask;
  }
  RecordingShell shell;
  App app{shell, {}};
};

TEST_F(MainWindowHooks, CreatedOnceThenShownRestoredAndFocused) {
  tallowen::app::show_main_window(app);
  tallowen::app::show_main_window(app);
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window", "show_window", "unminimize_window", "focus_window",
                                  "show_window", "unminimize_window", "focus_window"}));
  const auto spec = shell.window_spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->label, "main");
  EXPECT_EQ(spec->page, "index.html");
  EXPECT_EQ(std::tuple(spec->width, spec->height, spec->min_width, spec->min_height),
            std::tuple(1440u, 900u, 1080u, 700u));
  EXPECT_FALSE(spec->decorations);
  EXPECT_FALSE(spec->visible);
}

TEST_F(MainWindowHooks, FailedCreationIsLoggedAndTriedAgainNextTime) {
  tallowen::test::LogCapture log;
  shell.fail("create_main_window", "no display");
  tallowen::app::show_main_window(app);
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window"}));
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app"),
            (Calls{"create main window failed: no display"}));
}

TEST_F(MainWindowHooks, ShowStepsFailIndependently) {
  shell.fail("show_window", "x");
  shell.fail("unminimize_window", "y");
  tallowen::app::show_main_window(app);
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window", "show_window", "unminimize_window", "focus_window"}));
}

TEST_F(MainWindowHooks, WhileTheTrayIsComingACloseHidesTheWindowAndWaitsForTheTraysAnswer) {
  tallowen::app::TRAY_COMING = true;
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.calls(), (Calls{"hide_window"}));
  EXPECT_TRUE(tallowen::app::CLOSE_WAITS_FOR_TRAY);
  EXPECT_TRUE(shell.events().empty()) << "nothing is asked while the tray may still come";

  // Shown again (a second start, say): the held-back close is taken back.
  tallowen::app::show_main_window(app);
  EXPECT_FALSE(tallowen::app::CLOSE_WAITS_FOR_TRAY);

  tallowen::runtime::TRAY_READY = true;
  tallowen::app::TRAY_COMING = false;
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_FALSE(tallowen::app::CLOSE_WAITS_FOR_TRAY);
}

TEST_F(MainWindowHooks, TheTraysAnswerTurnsAHeldBackCloseIntoTheQuestionOnlyWithoutATray) {
  tallowen::test::LogCapture log;
  tallowen::app::TRAY_COMING = true;
  tallowen::app::CLOSE_WAITS_FOR_TRAY = true;
  tallowen::app::tray_answered(app, {});
  EXPECT_TRUE(tallowen::runtime::TRAY_READY);
  EXPECT_FALSE(tallowen::app::TRAY_COMING);
  EXPECT_FALSE(tallowen::app::CLOSE_WAITS_FOR_TRAY);
  EXPECT_TRUE(shell.calls().empty()) << "the window stays hidden in the tray";

  tallowen::runtime::TRAY_READY = false;
  tallowen::app::TRAY_COMING = true;
  tallowen::app::tray_answered(app, tallowen::fail("no tray host"));
  EXPECT_FALSE(tallowen::runtime::TRAY_READY);
  EXPECT_TRUE(shell.calls().empty());  // nothing was closed
  EXPECT_TRUE(shell.events().empty());

  tallowen::app::TRAY_COMING = true;
  tallowen::app::CLOSE_WAITS_FOR_TRAY = true;
  tallowen::app::tray_answered(app, tallowen::fail("no tray host"));
  EXPECT_FALSE(tallowen::app::CLOSE_WAITS_FOR_TRAY);
  EXPECT_FALSE(shell.requested_exit());
  // The window comes back (made here: this shell had none) with the question a close without a tray asks.
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window", "show_window", "unminimize_window", "focus_window"}));
  EXPECT_EQ(shell.events(), (std::vector<tallowen::runtime::EmittedEvent>{{"close-without-tray", nullptr}}));
  EXPECT_EQ(tallowen::app::CLOSE_WITHOUT_TRAY.load(), tallowen::app::CloseWithoutTray::asking);
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app"),
            (Calls{"tray init failed; window will close normally: no tray host",
                   "tray init failed; window will close normally: no tray host"}));
}

TEST_F(MainWindowHooks, ATrayHostThatComesLaterTakesOverClosesAndOneThatLeavesBringsTheQuestionBack) {
  tallowen::test::LogCapture log;
  tallowen::app::TRAY_COMING = true;
  tallowen::app::tray_answered(app, tallowen::fail("no tray host answered within 5 s"));
  EXPECT_FALSE(tallowen::runtime::TRAY_READY);
  ASSERT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.events().size(), 1u) << "asked while no host is there";
  EXPECT_EQ(tallowen::app::window_close_answer(app, {{"choice", "stay"}}), "null");

  tallowen::app::tray_answered(app, {});
  EXPECT_TRUE(tallowen::runtime::TRAY_READY);
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.calls(), (Calls{"hide_window"}));
  EXPECT_EQ(shell.events().size(), 1u) << "not asked while a host shows the tray";

  tallowen::app::tray_answered(app, tallowen::fail("no tray host (StatusNotifierWatcher) on the session bus"));
  EXPECT_FALSE(tallowen::runtime::TRAY_READY);
  EXPECT_EQ(shell.calls(), (Calls{"hide_window"})) << "a host that leaves does not show the window";
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app"),
            (Calls{"tray init failed; window will close normally: no tray host answered within 5 s",
                   "the tray host went away: no tray host (StatusNotifierWatcher) on the session bus"}));
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::info, "tallowen::app"),
            (Calls{"a tray host came: the tray icon shows"}));
}

TEST_F(MainWindowHooks, WithTheTrayACloseHidesTheWindowWithoutAsking) {
  tallowen::runtime::TRAY_READY = true;
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.calls(), (Calls{"hide_window", "hide_window"}));
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(MainWindowHooks, WithoutATrayTheFirstCloseAsksAndASecondOneWhileAskingGoesAhead) {
  EXPECT_TRUE(tallowen::app::on_close_requested(app)) << "the first close waits for the answer";
  EXPECT_EQ(shell.events(), (std::vector<tallowen::runtime::EmittedEvent>{{"close-without-tray", nullptr}}));
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_FALSE(tallowen::app::on_close_requested(app)) << "closing again while asked closes for real";
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(MainWindowHooks, KeepRunningHidesTheWindowNowAndAtEveryLaterClose) {
  ASSERT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(tallowen::app::window_close_answer(app, {{"choice", "background"}}), "null");
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.calls(), (Calls{"hide_window", "hide_window"}));
  EXPECT_EQ(shell.events().size(), 1u) << "asked once";
  EXPECT_FALSE(shell.requested_exit());
  EXPECT_FALSE(tallowen::runtime::APP_EXITING);
}

TEST_F(MainWindowHooks, QuitEndsTheApplicationAsTheTrayMenuDoes) {
  ASSERT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(tallowen::app::window_close_answer(app, {{"choice", "quit"}}), "null");
  EXPECT_EQ(shell.requested_exit(), 0);
  EXPECT_TRUE(tallowen::runtime::APP_EXITING);
  EXPECT_EQ(shell.calls(), (Calls{"request_exit"})) << "the window is not hidden first";
}

TEST_F(MainWindowHooks, StayKeepsTheWindowAndTheNextCloseAsksAgain) {
  ASSERT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(tallowen::app::window_close_answer(app, {{"choice", "stay"}}), "null");
  EXPECT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(shell.events().size(), 2u);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_FALSE(shell.requested_exit());
}

TEST_F(MainWindowHooks, AnUnknownOrMissingChoiceIsRefusedAndChangesNothing) {
  ASSERT_TRUE(tallowen::app::on_close_requested(app));
  EXPECT_EQ(tallowen::app::window_close_answer(app, {{"choice", "later"}}).error(),
            "window_close_answer: unknown choice \"later\"");
  EXPECT_FALSE(tallowen::app::window_close_answer(app, nlohmann::json::object()));
  EXPECT_FALSE(tallowen::app::on_close_requested(app)) << "still asking";
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(MainWindowHooks, TrayAndSecondStart) {
  std::vector<tallowen::Status> answers;
  tallowen::app::build_tray(app, [&](tallowen::Status answer) { answers.push_back(answer); });
  shell.run_pending_main_work();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]);
  const auto tray = shell.tray_spec();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Tallowen");
  EXPECT_EQ(tray->menu,
            (std::vector<tallowen::runtime::TrayMenuItem>{{"show", "Open Tallowen"}, {"quit", "Quit Tallowen"}}));
  EXPECT_EQ(tallowen::app::main_tray_spec(tallowen::platform::Language::fr).menu,
            (std::vector<tallowen::runtime::TrayMenuItem>{{"show", "Ouvrir Tallowen"}, {"quit", "Quitter Tallowen"}}));
  EXPECT_EQ(tallowen::app::main_window_spec().title, "Tallowen");
  EXPECT_FALSE(tray->menu_on_left_click);

  tallowen::app::on_tray_click(app, TrayClick::other);
  tallowen::app::on_tray_menu(app, "unknown");
  EXPECT_EQ(shell.calls(), (Calls{"create_tray"}));
  tallowen::app::on_tray_click(app, TrayClick::left_up);
  tallowen::app::on_tray_menu(app, "show");
  tallowen::app::on_second_instance(app, {"--autostart"}, "/");
  EXPECT_EQ(shell.calls().size(), 1u + 4u + 3u + 3u);
  EXPECT_FALSE(tallowen::runtime::APP_EXITING);
  tallowen::app::on_tray_menu(app, "quit");
  EXPECT_TRUE(tallowen::runtime::APP_EXITING);
  EXPECT_EQ(shell.requested_exit(), 0);
}

}  // namespace

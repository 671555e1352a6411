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
  void SetUp() override {
    tallowen::runtime::TRAY_READY = false;
    tallowen::runtime::APP_EXITING = false;
    tallowen::app::CLOSE_WITHOUT_TRAY = tallowen::app::CloseWithoutTray::ask;
  }
  void TearDown() override {
    tallowen::runtime::TRAY_READY = false;
    tallowen::runtime::APP_EXITING = false;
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
  ASSERT_TRUE(tallowen::app::build_tray(app));
  const auto tray = shell.tray_spec();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Tallowen");
  EXPECT_EQ(tray->menu,
            (std::vector<tallowen::runtime::TrayMenuItem>{{"show", "Open Tallowen"}, {"quit", "Quit Tallowen"}}));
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

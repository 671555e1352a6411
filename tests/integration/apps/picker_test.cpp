#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "apps/commands.hpp"
#include "apps/picker.hpp"
#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::apps {
namespace {

namespace fs = std::filesystem;
using tallowen::test::TempDir;
using Answer = tallowen::Result<std::optional<fs::path>>;

class Picker : public ::testing::Test {
 protected:
  Picker() {
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_DATA_DIRS", (home_.path() / "shared").string());
    env_.set("HOME", home_.path().string());
    program_ = home_.path() / "Focus-Breaker";
    fs::copy_file("/bin/sleep", program_);
    script_ = home_.path() / "launcher";
    tallowen::test::write_file(script_, "#!/bin/sh\nexit 0\n");
    fs::permissions(script_, fs::perms::owner_all);
    plain_ = home_.path() / "notes.txt";
    tallowen::test::write_file(plain_, "hello\n");
  }

  std::optional<records::InstalledApp> pick(Answer answer) {
    shell_.answer_file_dialogs({std::move(answer)});
    auto picked = pick_app_exe(shell_, language_);
    EXPECT_TRUE(picked.has_value()) << picked.error();
    return picked.value_or(std::nullopt);
  }

  TempDir home_;
  tallowen::test::ScopedEnvironment env_;
  runtime::RecordingShell shell_;
  fs::path program_, script_, plain_;
  platform::Language language_ = platform::Language::en;
};

TEST_F(Picker, AnswersTheChosenProgramAndNothingForCancelScriptsOrOtherFiles) {
  EXPECT_EQ(pick(program_), (records::InstalledApp{"focus-breaker.exe", "Focus-Breaker", program_.string(), {}}));
  EXPECT_EQ(pick(std::nullopt), std::nullopt);
  EXPECT_EQ(pick(script_), std::nullopt);
  EXPECT_EQ(pick(plain_), std::nullopt);
  EXPECT_EQ(pick(home_.path()), std::nullopt);
  EXPECT_EQ(pick(home_.path() / "missing"), std::nullopt);
  ASSERT_EQ(shell_.file_dialogs().size(), 6u);
  const runtime::FileDialogSpec spec = shell_.file_dialogs().front();
  EXPECT_EQ(spec.title, "Choose a program to block");
  EXPECT_EQ(spec.filter_name, "Programs");
  EXPECT_TRUE(spec.programs_only);
  // In French the dialog says so in French.
  language_ = platform::Language::fr;
  EXPECT_EQ(pick(program_)->id, "focus-breaker.exe");
  EXPECT_EQ(shell_.file_dialogs().back().title, "Choisis un programme à bloquer");
  EXPECT_EQ(shell_.file_dialogs().back().filter_name, "Programmes");
}

TEST_F(Picker, ThePickedProgramGetsTheIconOfItsName) {
  const fs::path icons = home_.path() / "shared" / "icons" / "hicolor";
  fs::create_directories(icons / "32x32" / "apps");
  tallowen::test::write_file(icons / "index.theme", "[Icon Theme]\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\n");
  fs::copy_file(tallowen::test::fixture_path("apps/system/icons/hicolor/48x48/apps/sample-editor.png"),
                icons / "32x32" / "apps" / "Focus-Breaker.png");
  const auto picked = pick(program_);
  ASSERT_TRUE(picked.has_value());
  ASSERT_TRUE(picked->icon.has_value());
  EXPECT_TRUE(picked->icon->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

TEST_F(Picker, TheCommandWaitsForTheDialogOnTheMainThread) {
  runtime::App app(shell_, {});
  shell_.answer_file_dialogs({Answer(program_), Answer(std::nullopt), tallowen::fail("no display")});
  for (const std::string& expected :
       {R"({"id":"focus-breaker.exe","name":"Focus-Breaker","path":")" + program_.string() + R"(","icon":null})",
        std::string("null"), std::string("file picker task failed: no display")}) {
    std::future<tallowen::Result<std::string>> reply =
        std::async(std::launch::async, [&app] { return pick_exe_file(app, nlohmann::json::object()); });
    // The dialog runs only when this (main) thread runs the queued work.
    shell_.wait_for_main_work();
    EXPECT_EQ(shell_.run_pending_main_work(), 1u);
    const tallowen::Result<std::string> answer = reply.get();
    EXPECT_EQ(answer.has_value() ? *answer : answer.error(), expected);
  }
}

}  // namespace
}  // namespace tallowen::apps

// `run` before start-up touches anything: the plugin order and hooks, the start-up thread with its 8 MiB stack,
// and the exits before setup (a context or a shell that cannot be built, another instance).
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "app/startup.hpp"

namespace {

using tallowen::runtime::App;
using tallowen::runtime::AppContext;
using tallowen::runtime::Plugin;
using tallowen::runtime::RecordingShell;

std::size_t current_stack_size() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(StartupThread, HasAnEightMebibyteStackAndIsJoined) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(tallowen::app::run_on_thread_with_stack(tallowen::app::kStartupThreadStackBytes, [&] {
    stack = current_stack_size();
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, 8'388'608u);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(StartupThread, AStackTheSystemRefusesFails) {
  bool ran = false;
  auto started = tallowen::app::run_on_thread_with_stack(1, [&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().ends_with("(os error 22)")) << started.error();
  EXPECT_FALSE(ran);
}

TEST(Run, CompiledInContextBuilds) {
  auto context = tallowen::app::build_app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "tallowen");
  EXPECT_EQ(context->version, "0.3.53");
}

TEST(Run, AContextThatCannotBeBuiltEndsWith101BeforeTheShellIsBuilt) {
  RecordingShell shell;
  App app(shell, {});
  bool on_startup_thread = false;
  const std::thread::id main_thread = std::this_thread::get_id();
  testing::internal::CaptureStderr();
  const int code = tallowen::app::run(app, [&]() -> tallowen::Result<AppContext> {
    on_startup_thread = std::this_thread::get_id() != main_thread;
    return tallowen::fail("version is not semver");
  });
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(on_startup_thread);
  EXPECT_EQ(stderr_text, "tallowen: building the application context failed: version is not semver\n");
  EXPECT_TRUE(shell.calls().empty());
}

TEST(Run, AThrowingContextBuilderIsAFailureToo) {
  RecordingShell shell;
  App app(shell, {});
  testing::internal::CaptureStderr();
  const int code = tallowen::app::run(app, []() -> tallowen::Result<AppContext> { throw std::runtime_error("bad"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tallowen: building the application context failed: bad\n");
  EXPECT_EQ(code, 101);
}

TEST(Run, APluginThatFailsEndsWith101WithoutSetup) {
  RecordingShell shell;
  shell.fail("build", "single instance lock unavailable");
  App app(shell, {});
  testing::internal::CaptureStderr();
  const int code = tallowen::app::run(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tallowen: error while building the application: single instance lock unavailable\n");
  EXPECT_EQ(code, 101);
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"build"});
  EXPECT_TRUE(app.managed_states().empty());
}

TEST(Run, ASecondInstanceHandsOverAndEndsWithZero) {
  RecordingShell shell;
  shell.act_as_second_instance();
  App app(shell, {"--autostart"});
  EXPECT_EQ(tallowen::app::run(app), 0);
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"build"});
  EXPECT_TRUE(app.managed_states().empty());

  // The assembly the shell saw: the five plugins in order, the one launcher argument, the hooks.
  const auto assembly = shell.assembly();
  ASSERT_TRUE(assembly);
  EXPECT_EQ(assembly->plugins, (std::vector<Plugin>{Plugin::updater, Plugin::notifications, Plugin::autostart,
                                                    Plugin::global_shortcuts, Plugin::single_instance}));
  EXPECT_EQ(assembly->autostart_arguments, std::vector<std::string>{"--autostart"});
  EXPECT_TRUE(assembly->hooks.invoke);
  EXPECT_TRUE(assembly->hooks.on_close_requested);
  EXPECT_TRUE(assembly->hooks.on_second_instance);
  EXPECT_TRUE(assembly->hooks.on_tray_click);
  EXPECT_TRUE(assembly->hooks.on_tray_menu);
  EXPECT_EQ(assembly->context.product_name, "tallowen");
}

}  // namespace

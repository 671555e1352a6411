// The main window's life with the tray and the rest of the desktop: closing hides it while a tray host shows the
// tray (or, during start-up, the tray is coming) and, without one, asks the page whether to keep running hidden
// or to quit; a host that comes later takes the tray; the tray menu (or a middle click on the icon) shows and
// quits, in the interface language; a second start hands over to the first instance, and the page's local
// storage outlives the process.
#include <gtk/gtk.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "gui/shell/shell_fixture.hpp"
#include "gui/shell/tray_host.hpp"
#include "app/startup.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;

class LifecycleTest : public ShellFixture {
 protected:
  void build_with_bridge_page(std::vector<std::string> arguments = {}) {
    assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
    build_shell(assets_->table(), std::move(arguments));
  }

  bool window_visible() { return shell_->window_visible().value_or(false); }

  // Builds the tray and waits for its host's answer (none when it never came).
  std::optional<Status> build_tray() {
    auto answer = std::make_shared<std::optional<Status>>();
    tallowen::app::build_tray(*app_, [answer](Status given) { *answer = std::move(given); });
    run_until([&] { return answer->has_value(); });
    return *answer;
  }

  // The stand-in tray host started, then the shell with the tray it took (skipped without dbus-daemon).
  void build_with_tray_host(FakeTrayHost& host) {
    if (!DesktopSession::bus_program_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(session_.has_session_bus()) << "the private session bus did not start: " << session_.bus_error();
    ASSERT_TRUE(host.start()) << "the stand-in tray host did not start";
    build_with_bridge_page();
    const auto tray = build_tray();
    ASSERT_TRUE(tray && *tray);
  }

  // Waits until the page was asked, once, what a close without a tray should do (each look runs the loop).
  bool asked() {
    const auto deadline = std::chrono::steady_clock::now() + kOutsideDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = js("return window.__events.filter((event) => event[0] === 'close-without-tray').length;");
      if (events && *events == 1) return true;
    }
    return false;
  }

  // Runs the event loop to its end, as the program does; a stuck loop ends with 99 after the deadline.
  int run_to_exit() {
    const guint guard = g_timeout_add_seconds(
        static_cast<guint>(kOutsideDeadline.count()),
        [](gpointer shell) -> gboolean {
          static_cast<tallowen::shell::GtkShell*>(shell)->request_exit(99);
          return G_SOURCE_REMOVE;
        },
        shell_.get());
    const int code = shell_->run_event_loop();
    g_source_remove(guard);
    return code;
  }

  std::unique_ptr<TestAssets> assets_;
};

TEST_F(LifecycleTest, WithoutATrayHostTheTraySaysSoAndStays) {
  build_with_bridge_page();
  const auto tray = build_tray();
  ASSERT_TRUE(tray);
  ASSERT_FALSE(*tray);
  EXPECT_TRUE(tray->error().starts_with("no tray host")) << tray->error();
  EXPECT_TRUE(shell_->tray_exists()) << "kept for a host that comes later";
}

TEST_F(LifecycleTest, ATrayHostThatAppearsTenSecondsAfterTheStartReceivesTheItemAndClosesThenHide) {
  if (!DesktopSession::bus_program_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(session_.has_session_bus()) << "the private session bus did not start: " << session_.bus_error();
  const auto started = std::chrono::steady_clock::now();
  build_with_bridge_page();
  // As start-up builds it: every answer of the host goes to the application.
  std::vector<Status> answers;
  tallowen::app::TRAY_COMING.store(true);
  tallowen::app::build_tray(*app_, [&](Status answer) {
    answers.push_back(answer);
    tallowen::app::tray_answered(*app_, answer);
  });
  open_window();
  ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
  EXPECT_FALSE(answers[0]);
  EXPECT_FALSE(tallowen::runtime::TRAY_READY.load());

  // No host yet: a close asks the page, and the user stays.
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(asked());
  ASSERT_TRUE(js("return await window.__invoke('window_close_answer', {choice: 'stay'});"));

  // The panel comes 10 s after the start.
  run_until([&] { return std::chrono::steady_clock::now() - started >= std::chrono::seconds(10); });
  FakeTrayHost host;
  ASSERT_TRUE(host.start()) << "the stand-in tray host did not start";
  ASSERT_TRUE(run_until([&] { return host.item().has_value() && answers.size() == 2; }));
  EXPECT_TRUE(answers[1]);
  EXPECT_TRUE(tallowen::runtime::TRAY_READY.load());
  const auto entries = host.menu_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Open Tallowen");

  // Now a close hides the window without asking, and the host's menu brings it back.
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(run_until([&] { return !window_visible(); }));
  ASSERT_TRUE(host.click(entries[0].first));
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  auto asked_count = js("return window.__events.filter((event) => event[0] === 'close-without-tray').length;");
  ASSERT_TRUE(asked_count) << asked_count.error();
  EXPECT_EQ(*asked_count, 1);
}

TEST_F(LifecycleTest, TheTrayMenuFollowsTheInterfaceLanguageAtOnce) {
  FakeTrayHost host;
  ASSERT_NO_FATAL_FAILURE(build_with_tray_host(host));
  if (IsSkipped()) return;
  open_window();
  const auto labels = [&] {
    std::vector<std::string> texts;
    for (const auto& [id, label] : host.menu_entries()) texts.push_back(label);
    return texts;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Open Tallowen", "Quit Tallowen"}));

  const std::vector<std::string> french{"Ouvrir Tallowen", "Quitter Tallowen"};
  ASSERT_TRUE(js("return await window.__invoke('set_interface_language', {language: 'fr'});"));
  EXPECT_TRUE(run_until([&] { return labels() == french; }));
  const std::vector<std::string> english{"Open Tallowen", "Quit Tallowen"};
  ASSERT_TRUE(js("return await window.__invoke('set_interface_language', {language: 'en'});"));
  EXPECT_TRUE(run_until([&] { return labels() == english; }));
}

TEST_F(LifecycleTest, CloseRequestsHideTheWindowWhileTheTrayIsUpAndTheMenuShowsAndQuits) {
  FakeTrayHost host;
  ASSERT_NO_FATAL_FAILURE(build_with_tray_host(host));
  if (IsSkipped()) return;
  tallowen::runtime::TRAY_READY.store(true);  // as start-up does once the tray is built
  ASSERT_TRUE(host.item().has_value());
  // The icon is the application's PNG render, given by file.
  const auto icon = host.item_text("IconName");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->ends_with("/tallowen-64.png") && std::filesystem::is_regular_file(*icon)) << *icon;
  open_window();
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  ASSERT_TRUE(js("window.__marker = 'same page'; return true;"));

  // The window manager's close hides the window; the page stays alive.
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(run_until([&] { return !window_visible(); }));
  EXPECT_TRUE(shell_->main_window_exists());

  const auto entries = host.menu_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Open Tallowen");
  EXPECT_EQ(entries[1].second, "Quit Tallowen");

  // "Open Tallowen" brings back the same page.
  ASSERT_TRUE(host.click(entries[0].first));
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  auto marker = js("return window.__marker;");
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(*marker, "same page");

  // The page's own close button hides it too.
  auto closed = js("return await window.__send({token: window.__TALLOWEN__.token, kind: 'window', action: 'close'});");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(run_until([&] { return !window_visible(); }));
  EXPECT_TRUE(shell_->main_window_exists());

  // The host opens the menu on a left click; a middle click on the icon shows the window.
  ASSERT_TRUE(host.secondary_activate());
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  marker = js("return window.__marker;");
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(*marker, "same page");

  // "Quit Tallowen" ends the event loop with 0.
  ASSERT_TRUE(host.click(entries[1].first));
  EXPECT_EQ(run_to_exit(), 0);
  EXPECT_TRUE(tallowen::runtime::APP_EXITING.load());
}

TEST_F(LifecycleTest, ACloseDuringStartUpHidesTheWindowWhenATrayHostIsThereAndTheApplicationRuns) {
  FakeTrayHost host;
  host.hold_registrations();  // the host answers the tray only once the window was closed
  if (!DesktopSession::bus_program_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(session_.has_session_bus()) << "the private session bus did not start: " << session_.bus_error();
  ASSERT_TRUE(host.start()) << "the stand-in tray host did not start";

  // The whole start-up as the program runs it; the test acts from the event loop it runs on.
  tallowen::shell::GtkShell shell;
  tallowen::runtime::App app(shell, {});
  struct Watch {
    tallowen::shell::GtkShell& shell;
    FakeTrayHost& host;
    bool closed = false;
    bool hidden = false;
    bool tray_ready_when_hidden = true;
    bool hidden_with_tray = false;
    bool exists_with_tray = false;
    bool done = false;
  } watch{shell, host};
  const guint poll = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto& w = *static_cast<Watch*>(data);
        GtkWindow* window = w.shell.main_window();
        if (!w.closed) {
          if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
          // The window manager's close, while start-up has not heard from the tray host.
          gtk_window_close(window);
          w.closed = true;
          return G_SOURCE_CONTINUE;
        }
        if (!w.hidden) {
          if (window == nullptr || gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
          w.hidden = true;
          w.tray_ready_when_hidden = tallowen::runtime::TRAY_READY.load();
          w.host.release_registrations();
          return G_SOURCE_CONTINUE;
        }
        if (!tallowen::runtime::TRAY_READY.load()) return G_SOURCE_CONTINUE;
        w.exists_with_tray = window != nullptr;
        w.hidden_with_tray = window != nullptr && !gtk_widget_get_visible(GTK_WIDGET(window));
        w.shell.request_exit(5);  // the application ran on until here
        w.done = true;
        return G_SOURCE_REMOVE;
      },
      &watch);
  const guint guard = g_timeout_add_seconds(
      static_cast<guint>(kOutsideDeadline.count()),
      [](gpointer data) -> gboolean {
        static_cast<tallowen::shell::GtkShell*>(data)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &shell);

  EXPECT_EQ(tallowen::app::run(app), 5);
  g_source_remove(guard);
  if (!watch.done) g_source_remove(poll);
  ASSERT_TRUE(watch.closed);
  ASSERT_TRUE(watch.hidden);
  EXPECT_FALSE(watch.tray_ready_when_hidden);
  EXPECT_TRUE(watch.exists_with_tray);
  EXPECT_TRUE(watch.hidden_with_tray);
  EXPECT_TRUE(host.item().has_value());
  EXPECT_FALSE(tallowen::runtime::APP_EXITING.load());
}

TEST_F(LifecycleTest, WithoutATrayTheFirstCloseAsksThePageAndQuitEndsTheApplication) {
  build_with_bridge_page();
  open_window();
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(asked());
  EXPECT_TRUE(window_visible()) << "the window stays until the user answers";
  auto answered = js("return await window.__invoke('window_close_answer', {choice: 'quit'});");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(run_to_exit(), 0);
  EXPECT_TRUE(tallowen::runtime::APP_EXITING.load());
}

TEST_F(LifecycleTest, WithoutATrayAnUnansweredQuestionLetsASecondCloseEndTheApplication) {
  build_with_bridge_page();
  open_window();
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(asked());
  gtk_window_close(shell_->main_window());
  EXPECT_EQ(run_to_exit(), 0);
  EXPECT_FALSE(shell_->main_window_exists());
  EXPECT_FALSE(tallowen::runtime::APP_EXITING.load());
}

TEST_F(LifecycleTest, WithoutATrayKeepRunningHidesTheWindowAndTheNextStartShowsIt) {
  build_with_bridge_page();
  open_window();
  ASSERT_TRUE(run_until([&] { return window_visible(); }));
  ASSERT_TRUE(js("window.__marker = 'same page'; return true;"));
  gtk_window_close(shell_->main_window());
  ASSERT_TRUE(asked());
  auto answered = js("return await window.__invoke('window_close_answer', {choice: 'background'});");
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(run_until([&] { return !window_visible(); }));
  EXPECT_TRUE(shell_->main_window_exists());

  // The real program, started again: it hands over, and the same page shows.
  ChildProcess::Options options;
  options.unset_env = {"DISPLAY"};
  auto second = ChildProcess::spawn({built_program("tallowen").string()}, options);
  ASSERT_TRUE(second) << second.error();
  std::optional<int> code;
  ASSERT_TRUE(run_until([&] {
    if (!code) code = (*second)->exit_code();
    return code.has_value() && window_visible();
  }));
  EXPECT_EQ(code, 0);
  auto marker = js("return window.__marker;");
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(*marker, "same page");
  EXPECT_FALSE(tallowen::runtime::APP_EXITING.load());
}

TEST_F(LifecycleTest, ASecondStartExitsWithZeroAndShowsTheFirstInstancesWindow) {
  build_with_bridge_page();
  ASSERT_TRUE(shell_->create_main_window(tallowen::app::main_window_spec()));
  ASSERT_FALSE(window_visible());

  // The real program, started again without a display: it hands over and ends.
  ChildProcess::Options options;
  options.unset_env = {"DISPLAY"};
  auto second = ChildProcess::spawn({built_program("tallowen").string(), "--autostart"}, options);
  ASSERT_TRUE(second) << second.error();
  std::optional<int> code;
  ASSERT_TRUE(run_until([&] {
    if (!code) code = (*second)->exit_code();
    return code.has_value() && window_visible();
  }));
  EXPECT_EQ(code, 0);
}

// ---- local storage across a restart: two runs of a child program on the same data folder ----------------

constexpr const char* kPhase = "TALLOWEN_TEST_STORAGE_PHASE";
constexpr const char* kValue = "TALLOWEN_TEST_STORAGE_VALUE";

// The processes whose parent is this process (after the children ended, the web view's helpers of a child
// program are handed to this process, which reaps them).
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
      children.insert(std::stoi(name));
  }
  return children;
}

TEST_F(LifecycleTest, LocalStorageSurvivesARestart) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The children from before are not the phases': the desktop's servers, and the helpers that this program's own
  // web views (of earlier tests) keep for the life of the process.
  const std::set<pid_t> shared = children_of_this_process();
  const std::string value = fmt::format("kept-{}", std::random_device{}());

  for (const char* phase : {"write", "read"}) {
    SCOPED_TRACE(phase);
    ChildProcess::Options options;
    options.set_env = {{kPhase, phase}, {kValue, value}};
    auto child = ChildProcess::spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=LocalStorageChild.DISABLED_RunsOnePhase"},
                                     options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ((*child)->wait_for_exit(kOutsideDeadline), 0);
    // The next run starts only once every helper process of this one has ended.
    ASSERT_TRUE(run_until([&] {
      std::set<pid_t> left = children_of_this_process();
      for (pid_t pid : left) {
        int status = 0;
        if (!shared.contains(pid)) ::waitpid(pid, &status, WNOHANG);
      }
      left = children_of_this_process();
      return std::ranges::all_of(left, [&](pid_t pid) { return shared.contains(pid); });
    }));
  }
}

// One run of the application's window on the desktop and folders of the parent test: "write" stores the
// value in the page's local storage and quits the way the program does; "read" checks that it is there.
TEST(LocalStorageChild, DISABLED_RunsOnePhase) {
  const char* phase = std::getenv(kPhase);
  const char* value = std::getenv(kValue);
  ASSERT_NE(phase, nullptr);
  ASSERT_NE(value, nullptr);
  TestAssets assets({{"/index.html", read_file(fixture_path("shell/bridge_page.html"))}});
  tallowen::shell::GtkShell shell;
  tallowen::runtime::App app(shell, {});
  tallowen::app::Router router;
  tallowen::runtime::Assembly assembly = tallowen::app::assemble(app, router);
  assembly.context = tallowen::runtime::AppContext{"tallowen", "app.tallowen.desktop", "0.3.53", assets.table()};
  auto built = shell.build(assembly);
  ASSERT_TRUE(built) << built.error();
  tallowen::app::show_main_window(app);
  ASSERT_TRUE(wait_for_app_page(shell.web_view()));
  if (std::string(phase) == "write") {
    ASSERT_TRUE(call_js(shell.web_view(),
                        fmt::format("localStorage.setItem('tallowen.test', {}); return true;", json(value).dump())));
    shell.request_exit(0);
    tallowen::app::end_process(shell.run_event_loop());
  }
  auto stored = call_js(shell.web_view(), "return localStorage.getItem('tallowen.test');");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, value);
  // Leave like the program does (no teardown under live helper threads).
  std::fflush(stdout);
  tallowen::app::end_process(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace tallowen::test

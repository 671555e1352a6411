// The real front end against the real backend: the desktop program's window with the embedded front end
// (start-up as the program runs it, a screenshot of the window kept as a test artifact), and the same front
// end in headless Chromium through the loopback test host, driven by the front end's Playwright test.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "runtime/app.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "store/database.hpp"
#include "e2e/shell/web_test_host.hpp"
#include "shell/gtk_shell.hpp"
#include "support/desktop_session.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_harness.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;

// The answers of the commands the page called, by command name (the first answer of each).
class CommandLog {
 public:
  tallowen::runtime::ShellHooks wrap(tallowen::runtime::ShellHooks hooks) {
    auto route = hooks.invoke;
    hooks.invoke = [this, route](tallowen::runtime::Invocation invocation) {
      auto resolve = std::move(invocation.resolve);
      invocation.resolve = [this, name = invocation.command, resolve](tallowen::runtime::CommandReply reply) {
        {
          std::lock_guard lock(mutex_);
          if (!answers_.contains(name)) answers_.emplace(name, reply);
        }
        resolve(std::move(reply));
      };
      return route(std::move(invocation));
    };
    return hooks;
  }
  std::optional<tallowen::runtime::CommandReply> answer(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(name);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, tallowen::runtime::CommandReply> answers_;
};

// A snapshot of what the web view shows (webkit_web_view_get_snapshot), or null. The state is shared with the
// callback, which may come after this call gave up waiting.
cairo_surface_t* snapshot(WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    ~Shot() {
      if (surface != nullptr) cairo_surface_destroy(surface);
    }
  };
  const auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        const std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(user_data));
        (*held)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  run_until([&] { return shot->done; });
  return std::exchange(shot->surface, nullptr);
}

// How many different colours the image holds (counting stops at a few).
std::size_t colours(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < height && seen.size() < 4; y += 3) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width && seen.size() < 4; x += 3) seen.insert(row[x] & 0x00ffffffu);
  }
  return seen.size();
}

TEST(FrontEnd, TheProgramShowsTheEmbeddedFrontEndWhichAsksTheBackendForTheAccount) {
  if (tallowen::runtime::embedded_assets().empty()) GTEST_SKIP() << "no front end was embedded (web/dist missing)";
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  DesktopSession session;
  const std::optional<std::string> why = session.start();
  ASSERT_FALSE(why) << "no desktop session: " << why.value_or("");

  // Start-up exactly as `run` does it, with the answers of the page's commands recorded.
  tallowen::shell::GtkShell shell;
  tallowen::runtime::App app(shell, {});
  const tallowen::app::Router router = tallowen::app::build_router();
  tallowen::app::StartupGate gate(router);
  tallowen::runtime::Assembly assembly = tallowen::app::assemble(app, router, gate);
  CommandLog commands;
  assembly.hooks = commands.wrap(assembly.hooks);
  auto context = tallowen::app::build_app_context();
  ASSERT_TRUE(context) << context.error();
  assembly.context = *context;
  auto built = shell.build(assembly);
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(tallowen::app::setup(app, gate));

  ASSERT_NE(shell.web_view(), nullptr) << "start-up opened the main window";
  ASSERT_TRUE(wait_for_app_page(shell.web_view()));
  ASSERT_TRUE(run_until([&] { return commands.answer("auth_status").has_value(); }));
  const auto status = *commands.answer("auth_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json::parse(*status).at("authenticated"), false);
  ASSERT_TRUE(run_until([&] {
    auto rendered = call_js(shell.web_view(), "return document.getElementById('root').childElementCount > 0;");
    return rendered && *rendered == true;
  }));

  // The first frames may still be blank: take snapshots until the page shows more than one colour.
  cairo_surface_t* picture = nullptr;
  ASSERT_TRUE(run_until([&] {
    if (picture != nullptr) cairo_surface_destroy(picture);
    picture = snapshot(shell.web_view());
    return picture != nullptr && colours(picture) > 1;
  }));
  EXPECT_EQ(cairo_image_surface_get_width(picture), 1440);
  EXPECT_EQ(cairo_image_surface_get_height(picture), 900);
  const std::filesystem::path artifact = build_path("artifacts/shell/main-window.png");
  std::filesystem::create_directories(artifact.parent_path());
  EXPECT_EQ(cairo_surface_write_to_png(picture, artifact.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(picture);

  // The login entry that start-up wrote starts this program with "--autostart".
  const std::string entry = read_file(session.dir() / "config" / "autostart" / "tallowen.desktop");
  EXPECT_NE(entry.find(" --autostart\n"), std::string::npos) << entry;

  shell.request_exit(0);
  EXPECT_EQ(shell.run_event_loop(), 0);
}

TEST(FrontEnd, PlaywrightDrivesTheFrontEndInChromiumAgainstTheBackend) {
  if (tallowen::runtime::embedded_assets().empty()) GTEST_SKIP() << "no front end was embedded (web/dist missing)";
  const auto node = find_program("node");
  const std::filesystem::path web = source_path("web");
  const std::filesystem::path chromium = "/usr/bin/chromium";
  if (!node || !std::filesystem::exists(chromium) || !std::filesystem::exists(web / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "needs node, " << chromium << " and web/node_modules (npm ci in web/)";

  TempDir dir;
  tallowen::test::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", (dir / "data").string());
  environment.set("XDG_STATE_HOME", (dir / "state").string());
  environment.set("HOME", (dir / "home").string());

  WebTestHost host;
  tallowen::runtime::App app(host, {});
  auto store = tallowen::store::open_db();
  ASSERT_TRUE(store) << store.error();
  app.manage("tallowen::store::Db", *store);
  const tallowen::app::Router router = tallowen::app::build_router();
  tallowen::runtime::Assembly assembly = tallowen::app::assemble(app, router);
  assembly.context = tallowen::runtime::AppContext{"tallowen", "app.tallowen.desktop", "0.3.53",
                                              tallowen::runtime::embedded_assets()};
  auto built = host.build(assembly);
  ASSERT_TRUE(built) << built.error();

  ChildProcess::Options options;
  options.set_env = {{"TALLOWEN_E2E_URL", host.url()}, {"TALLOWEN_CHROMIUM", chromium.string()}};
  auto runner = ChildProcess::spawn({node->string(), "--test", (web / "e2e" / "shell.test.mjs").string()}, options);
  ASSERT_TRUE(runner) << runner.error();
  // The backend's main thread serves the page's commands until the browser test ends.
  std::optional<int> code;
  std::thread watcher([&] {
    code = (*runner)->wait_for_exit(std::chrono::minutes(5));
    host.request_exit(0);
  });
  host.run_event_loop();
  watcher.join();
  EXPECT_EQ(code, 0) << "the Playwright test failed (its report is above)";
}

}  // namespace
}  // namespace tallowen::test

// The main window under Xvfb: its frame and size, the page's bridge to the command router, events from other
// threads, who may use the bridge, and where the page may go.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "shell/bridge.hpp"
#include "support/log_capture.hpp"
#include "gui/shell/shell_fixture.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;

// Drives a real GTK window and its web page, then checks the result from three sides: the
// properties on the X window, the answers of script run in the page, and the commands that got as
// far as the router. Six of the eight tests begin with open_bridge_page(); the other two build the
// shell themselves because they need the window before it is shown or before its page has loaded.
// Events and replies arrive only while the main loop runs on the test's thread, so tests wait with
// run_until() or inside js() instead of sleeping.
class MainWindowTest : public ShellFixture {
 protected:
  void open_bridge_page() {
    assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
    build_shell(assets_->table());
    // A failed ASSERT in build_shell() returns from that function only, so without this check
    // open_window() would go on with a half-built shell. The tests repeat the check for the same
    // reason.
    if (HasFatalFailure()) return;
    open_window();
  }

  // The values of a 32-bit X property of the main window's X window, as GDK hands them over (C longs).
  std::vector<long> x_property(const char* name, const char* type) {
    // The window must be realized by now, because GTK has no GdkWindow to return before that.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_->main_window()));
    GdkAtom actual_type{};
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    std::vector<long> values;
    // GDK takes the 64 as bytes of the property, so at most 16 values of 32 bits come back. That
    // covers every index the tests read and cuts the long icon property short. A property that is
    // missing or not 32-bit gives an empty vector.
    if (gdk_property_get(window, gdk_atom_intern(name, FALSE), gdk_atom_intern(type, FALSE), 0, 64, FALSE,
                         &actual_type, &format, &length, &data) &&
        format == 32) {
      const auto* longs = reinterpret_cast<const long*>(data);
      // The length GDK returns counts bytes of C longs, not items: with 8-byte longs, 16 values
      // are reported as 128.
      values.assign(longs, longs + static_cast<std::size_t>(length) / sizeof(long));
    }
    // The buffer belongs to the caller, and g_free() accepts the null left when nothing was read.
    g_free(data);
    return values;
  }

  // build_shell() receives the table as a span, which owns nothing, so the assets must live on
  // after open_bridge_page() returns.
  std::unique_ptr<TestAssets> assets_;
};

TEST_F(MainWindowTest, OpensFramelessAt1440By900WithAMinimumOf1080By700) {
  open_bridge_page();
  GtkWindow* window = shell_->main_window();
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));
  GdkWindow* x_window = gtk_widget_get_window(GTK_WIDGET(window));
  // The size reaches GDK through events after mapping, so it is polled; the message prints the
  // last size seen if it never settles.
  ASSERT_TRUE(run_until(
      [&] { return gdk_window_get_width(x_window) == 1440 && gdk_window_get_height(x_window) == 900; }))
      << gdk_window_get_width(x_window) << " x " << gdk_window_get_height(x_window);

  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_STREQ(gtk_window_get_title(window), tallowen::app::main_window_spec().title.c_str());
  // What the window manager reads: no decorations (Motif hints) and the minimum size (normal hints).
  const std::vector<long> motif = x_property("_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
  // The fields are flags, functions, decorations. Bit 2 of the flags says that the third field
  // counts; without it a zero there would mean nothing.
  ASSERT_GE(motif.size(), 3u);
  EXPECT_NE(motif[0] & 2, 0) << "the decorations field is set";
  EXPECT_EQ(motif[2], 0) << "no decorations";
  const std::vector<long> hints = x_property("WM_NORMAL_HINTS", "WM_SIZE_HINTS");
  ASSERT_GE(hints.size(), 7u);
  // WM_NORMAL_HINTS holds the flags, then x, y, width and height, then the minimum width and
  // height, hence indexes 5 and 6. Bit 4 of the flags makes those two valid.
  EXPECT_NE(hints[0] & (1 << 4), 0) << "the minimum size is set";
  EXPECT_EQ(hints[5], 1080);
  EXPECT_EQ(hints[6], 700);
}

TEST_F(MainWindowTest, WindowsTakeTheApplicationsPngIcon) {
  open_bridge_page();
  std::vector<int> sizes;
  GList* icons = gtk_window_get_default_icon_list();
  for (GList* icon = icons; icon != nullptr; icon = icon->next) {
    auto* pixbuf = GDK_PIXBUF(icon->data);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    sizes.push_back(gdk_pixbuf_get_width(pixbuf));
  }
  // The caller owns the list but not the pixbufs in it, so only the list is freed.
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  // What the window manager reads: the first icon of _NET_WM_ICON is the smallest render.
  const std::vector<long> icon = x_property("_NET_WM_ICON", "CARDINAL");
  ASSERT_GE(icon.size(), 2u);
  // Each icon in the property is its width, its height and then its pixels, so the first two
  // values are the size of the first icon.
  EXPECT_EQ(std::vector<long>(icon.begin(), icon.begin() + 2), (std::vector<long>{16, 16}));
}

TEST_F(MainWindowTest, TheWindowIsHiddenUntilShown) {
  assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
  build_shell(assets_->table());
  // Calls the creation step directly, since open_window() would also show the window.
  ASSERT_TRUE(shell_->create_main_window(tallowen::app::main_window_spec()));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell_->main_window())));
  EXPECT_EQ(shell_->window_visible(), false);
  ASSERT_TRUE(shell_->show_window());
  EXPECT_EQ(shell_->window_visible(), true);
}

TEST_F(MainWindowTest, CommandsRoundTripThroughTheRouter) {
  open_bridge_page();
  ASSERT_FALSE(HasFatalFailure());

  auto status = js("return await window.__invoke('auth_status');");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->is_object()) << status->dump();
  EXPECT_EQ(status->at("authenticated"), false);

  // The rejection is caught in the page so that its type can be checked: the error arrives as a
  // plain string, not as an Error object.
  auto unknown = js("try { await window.__invoke('x'); return {resolved: true}; }"
                    " catch (error) { return {type: typeof error, text: error}; }");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, (json{{"type", "string"}, {"text", "Command x not found"}}));

  // __send returns the whole reply, with "ok" beside the value, where __invoke resolves to the
  // value alone.
  auto version = js("return await window.__send({token: window.__TALLOWEN__.token, kind: 'app_version'});");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, (json{{"ok", true}, {"value", "0.3.53"}}));

  // The unknown "x" is listed because the fixture records a command before routing it. The version
  // request is absent, so it was answered without the router.
  EXPECT_EQ(invoked(), (std::vector<std::string>{"auth_status", "x"}));
}

TEST_F(MainWindowTest, EventsFromAWorkerThreadReachTheListenerUntilItUnsubscribes) {
  open_bridge_page();
  ASSERT_FALSE(HasFatalFailure());
  // Both listeners are in place before anything is emitted. The second removes itself on the first
  // tick and settles __ticked, which the next script awaits.
  ASSERT_TRUE(js("window.__seen = [];"
                 "window.__off = window.__listen('tick', (payload) => window.__seen.push(payload));"
                 "window.__ticked = new Promise((resolve) => {"
                 "  const off = window.__listen('tick', () => { off(); resolve(); });"
                 "});"
                 "return true;"));

  // The main thread is blocked in join() here, so emit() must return without waiting for the main
  // loop, or the test would hang.
  std::thread([&] { shell_->emit("tick", json{{"n", 1}}); }).join();
  auto first = js("await window.__ticked; window.__off();"
                  "window.__done = new Promise((resolve) => window.__listen('done', resolve));"
                  "return window.__seen;");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json::array({json{{"n", 1}}}));

  // After unsubscribing the next tick reaches the page (it arrives before "done") but not the listener.
  std::thread([&] {
    shell_->emit("tick", json{{"n", 2}});
    shell_->emit("done", json::object());
  }).join();
  // "done" is emitted after the second tick, so once it has arrived a missing tick in __seen means
  // the listener was gone, not that the event was late.
  auto after = js("await window.__done; return {seen: window.__seen, delivered: window.__events};");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at("seen"), json::array({json{{"n", 1}}}));
  EXPECT_EQ(after->at("delivered"), json::array({json::array({"tick", json{{"n", 1}}}),
                                                 json::array({"tick", json{{"n", 2}}}),
                                                 json::array({"done", json::object()})}));
}

TEST_F(MainWindowTest, EventsEmittedBeforeThePageLoadedWaitForIt) {
  // A page that never takes the events over: what came before it stays in the start script's list.
  assets_ = std::make_unique<TestAssets>(
      std::map<std::string, std::string>{{"/index.html", "<!doctype html><p id=\"marker\">late listener</p>"}});
  build_shell(assets_->table());
  ASSERT_FALSE(HasFatalFailure());
  // As the start-up does: the window starts loading, then the rest of the start emits on the main thread.
  tallowen::app::show_main_window(*app_);
  ASSERT_NE(shell_->web_view(), nullptr);
  shell_->emit("session-event", json{{"kind", "redirected"}, {"count", 1}});
  shell_->emit("update-event", json{{"stage", "available"}});
  ASSERT_TRUE(wait_for_app_page(shell_->web_view()));
  std::thread([&] { shell_->emit("shortcut", "start_focus"); }).join();

  // The worker's event reaches the page once the main loop runs (here, while the page waits for it).
  auto early = js("const early = window.__tallowenEarlyEvents;"
                  "for (let i = 0; i < 3000 && early.length < 3; i += 1) await new Promise((r) => setTimeout(r, 10));"
                  "return early;");
  // The script gives up after 3000 waits of 10 ms, about 30 seconds, and returns what it has, so a
  // lost event fails the comparison below instead of hanging.
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, json::array({json::array({"session-event", json{{"kind", "redirected"}, {"count", 1}}}),
                                 json::array({"update-event", json{{"stage", "available"}}}),
                                 json::array({"shortcut", "start_focus"})}));
}

TEST_F(MainWindowTest, MessagesWithoutTheTokenOrFromAFrameAreRefused) {
  open_bridge_page();
  ASSERT_FALSE(HasFatalFailure());
  const json refused = {{"ok", false}, {"error", std::string(tallowen::shell::kBridgeRefused)}};

  auto without_token = js("return await window.__send({kind: 'invoke', command: 'auth_status', args: {}});");
  ASSERT_TRUE(without_token) << without_token.error();
  EXPECT_EQ(*without_token, refused);

  auto wrong_token = js("return await window.__send({token: 'f'.repeat(64), kind: 'invoke', command: 'auth_status'});");
  ASSERT_TRUE(wrong_token) << wrong_token.error();
  EXPECT_EQ(*wrong_token, refused);

  // Window actions need the token as well; the visibility check at the end shows that this close
  // had no effect.
  auto window_without_token = js("return await window.__send({kind: 'window', action: 'close'});");
  ASSERT_TRUE(window_without_token) << window_without_token.error();
  EXPECT_EQ(*window_without_token, refused);

  auto from_frame = js("return await window.__askFromFrame();");
  ASSERT_TRUE(from_frame) << from_frame.error();
  // The frame neither finds the token in its own window nor gets a different answer when it sends
  // a message.
  EXPECT_EQ(*from_frame, (json{{"sawToken", false}, {"reply", refused}}));

  EXPECT_TRUE(invoked().empty()) << "no refused message reached the router";
  EXPECT_EQ(shell_->window_visible(), true);
}

// A loopback page server that counts what it is asked for.
class OutsideServer {
 public:
  OutsideServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.set_content("<p>outside</p>", "text/html");
    });
    // Binding happens before the thread starts, so port() is known once the constructor returns. A
    // failed bind leaves a port of zero or less, which also ends the wait below.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost and the join below would never end.
    run_until([this] { return port_ <= 0 || server_.is_running(); });
  }
  ~OutsideServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  // Raised on the server's threads and read on the test's thread, hence atomic.
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MainWindowTest, NavigationAwayFromTheApplicationIsRefused) {
  open_bridge_page();
  ASSERT_FALSE(HasFatalFailure());
  OutsideServer outside;
  ASSERT_GT(outside.port(), 0);
  const std::string page_uri = webkit_web_view_get_uri(shell_->web_view());

  struct Case {
    std::string target;
    std::string logged;
    bool page_kept;  // refused before leaving; otherwise the application's page is loaded again at once
  };
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}/", outside.port()),
       fmt::format("refused navigation to http://127.0.0.1:{}", outside.port()), true},
      {"tallowen://other/index.html", "refused navigation to tallowen://other", true},
      {"about:blank", "refused navigation to about:", false},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.target);
    // A fresh capture for each case keeps an earlier warning from satisfying this one.
    LogCapture log;
    ASSERT_TRUE(js(fmt::format("window.__marker = 'still here'; location.href = {}; return true;",
                               json(step.target).dump())));
    // The script returns before the navigation is decided. Waiting for the warning first keeps the
    // page check below from passing on the page as it was before the attempt.
    ASSERT_TRUE(run_until([&] {
      const auto warnings = log.messages(platform::LogLevel::warn, "tallowen::shell");
      return std::ranges::find(warnings, step.logged) != warnings.end();
    }));
    ASSERT_TRUE(wait_for_app_page(shell_->web_view()));
    auto state = js("return {marker: window.__marker ?? null, at: location.href, token: !!window.__TALLOWEN__};");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->at("at"), page_uri);
    EXPECT_EQ(state->at("token"), true);
    // A property set on the window is lost when its document is replaced, so a surviving marker
    // proves the page was never left.
    if (step.page_kept) {
      EXPECT_EQ(state->at("marker"), "still here");
    }
  }
  EXPECT_EQ(outside.requests(), 0) << "the refused address was never asked for";
}

}  // namespace
}  // namespace tallowen::test

// The executable picker in the real program: the page asks for `pick_exe_file`, the program shows the GTK
// file dialog on the private X server, and the test answers the dialog with key presses synthesised through
// XTest (a typed location and Enter, or Escape). The page gets the chosen program's record, or null. And the
// installed-applications list with an SVG icon, rendered outside the window's process.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/window/x_clipboard.hpp"
#include "support/real_window.hpp"
#include "support/x_keys.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDialogTitle = "Choose a program to block";

// One client of the test's X server: finds the program's top-level windows by title and gives one the keyboard
// focus (keys are typed through XKeys).
class XDesk {
 public:
  explicit XDesk(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)), primary_(display, "PRIMARY") {}
  ~XDesk() { xcb_disconnect(connection_); }
  XDesk(const XDesk&) = delete;
  XDesk& operator=(const XDesk&) = delete;

  bool connected() const { return xcb_connection_has_error(connection_) == 0; }

  // The viewable top-level window whose title is `title`, waited for up to the limit.
  std::optional<xcb_window_t> wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto window = find_window(title)) return window;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  bool window_shown(const std::string& title) { return find_window(title).has_value(); }

  // Whether the window is no longer viewable (unmapped or destroyed) within the limit.
  bool wait_for_window_gone(xcb_window_t window, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr), &free);
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Gives the window the keyboard focus. A round trip follows: the server has moved the focus before keys sent on
  // another connection reach it.
  void focus(xcb_window_t window) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> synced(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), &free);
  }

  // The text of the PRIMARY selection (what is selected in the focused entry), asked of its owner: why there is
  // none when no one owns it or the owner does not answer within the limit.
  Result<std::string> primary_text(std::chrono::milliseconds limit) { return primary_.read("UTF8_STRING", limit); }

 private:
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr), &free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::string property_text(xcb_window_t window, xcb_atom_t property) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                               nullptr),
        &free);
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  // No window manager runs on the test's server: the program's top-level windows are the root's children.
  std::optional<xcb_window_t> find_window(const std::string& title) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr), &free);
    if (!tree) return std::nullopt;
    const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]), nullptr),
          &free);
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (property_text(children[i], net_wm_name) == title || property_text(children[i], XCB_ATOM_WM_NAME) == title) {
        return children[i];
      }
    }
    return std::nullopt;
  }

  xcb_connection_t* connection_;
  XClipboard primary_;
};

class AppPickerWindow : public RealWindow {
 protected:
  AppPickerWindow() { artifacts_ = "apps"; }

  void SetUp() override {
    RealWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    desk_ = std::make_unique<XDesk>(xvfb_->display());
    keys_ = std::make_unique<XKeys>(xvfb_->display());
    ASSERT_TRUE(desk_->connected() && keys_->connected()) << "no connection to " << xvfb_->display();
  }

  // Asks the program for the picker from the page, without waiting for the answer.
  void open_picker(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute(
        "window.__picked = undefined;"
        "window.webkit.messageHandlers.tallowen.postMessage({ token: window.__TALLOWEN__.token, kind: 'invoke',"
        "  command: 'pick_exe_file', args: {} }).then((reply) => { window.__picked = JSON.parse(reply); });"
        "return true;")));
  }

  // The dialog, shown and holding the keyboard focus.
  xcb_window_t focused_dialog() {
    const auto dialog = desk_->wait_for_window(kDialogTitle, 60s);
    EXPECT_TRUE(dialog) << "the file dialog did not show";
    if (!dialog) return XCB_WINDOW_NONE;
    desk_->focus(*dialog);
    return *dialog;
  }

  // What the dialog's focused entry holds, read back by selecting all of it (the selection goes to PRIMARY).
  // The dialog is given the keyboard again first: the program's main window can take it back meanwhile. The
  // answer comes once the dialog has taken every key typed before.
  Result<std::string> entry_text(xcb_window_t dialog, std::chrono::milliseconds limit) {
    desk_->focus(dialog);
    if (!keys_->press({kKeyControl, 'a'})) return fail("Control+A has no key");
    return desk_->primary_text(limit);
  }

  // Types the file's location into the dialog's location entry and opens it. A typed slash opens the entry
  // holding "/" (in the entry, it replaces the selected text). Keys that reach the entry before it is realized
  // are lost, and a stream of them keeps the dialog from laying it out: the rest of the location is typed once
  // the entry reads back "/", and Enter is pressed once it reads back the whole location.
  void choose(const fs::path& file) {
    const xcb_window_t dialog = focused_dialog();
    ASSERT_NE(dialog, XCB_WINDOW_NONE);
    const std::string location = file.string();
    ASSERT_TRUE(location.starts_with('/'));
    Result<std::string> held = fail("nothing read");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      desk_->focus(dialog);
      ASSERT_TRUE(keys_->press({kKeyControl, 'a'}));
      ASSERT_TRUE(keys_->type("/"));
      // Read back every 200 ms, which leaves the dialog time to lay the entry out; the slash is typed again
      // after 5 s (it may have gone to the main window).
      const auto retype_at = std::min(deadline, std::chrono::steady_clock::now() + 5s);
      while ((held = entry_text(dialog, 5s)) != "/" && std::chrono::steady_clock::now() < retype_at) {
        std::this_thread::sleep_for(200ms);
      }
      if (held != "/") continue;
      // The read-back left the slash selected: the rest goes after it. A loaded dialog takes seconds over the
      // keys (it completes the location at each one), and its answer comes after them.
      ASSERT_TRUE(keys_->press({kKeyEnd}));
      ASSERT_TRUE(keys_->type(location.substr(1))) << "a character of " << file << " has no key";
      held = entry_text(dialog, 30s);
      if (held == location) {
        desk_->focus(dialog);
        ASSERT_TRUE(keys_->press({kKeyReturn}));
        EXPECT_TRUE(desk_->wait_for_window_gone(dialog, 30s)) << "the dialog stayed open on " << location;
        return;
      }
    }
    FAIL() << "the location entry never held " << location << " (last read: " << (held ? *held : held.error())
           << ")";
  }

  // Closes the dialog with Escape (pressed again while it stays open).
  void cancel() {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const xcb_window_t dialog = focused_dialog();
      ASSERT_NE(dialog, XCB_WINDOW_NONE);
      ASSERT_TRUE(keys_->press({kKeyEscape}));
      if (desk_->wait_for_window_gone(dialog, 10s)) return;
    }
    FAIL() << "the dialog did not close on Escape";
  }

  // The page's reply to the picker once the dialog closed.
  json picked(WebDriverSession& window) {
    auto answered = window.wait_until("return window.__picked !== undefined;", 60s);
    EXPECT_TRUE(answered) << answered.error();
    if (!answered) return nullptr;
    auto reply = window.execute("return window.__picked;");
    EXPECT_TRUE(reply) << reply.error();
    EXPECT_FALSE(desk_->window_shown(kDialogTitle)) << "the dialog stayed open";
    return reply.value_or(nullptr);
  }

  std::unique_ptr<XDesk> desk_;
  std::unique_ptr<XKeys> keys_;
};

TEST_F(AppPickerWindow, TheRealDialogGivesTheChosenProgramAndNothingOnCancelOrForAScript) {
  const fs::path folder = home_ / "home" / "tools";
  fs::create_directories(folder);
  const fs::path program = folder / "Focus-Breaker";
  fs::copy_file("/bin/sleep", program);
  const fs::path script = folder / "launcher";
  write_file(script, "#!/bin/sh\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);

  auto window = launch();
  ASSERT_TRUE(window);

  // A native program: its record, named by its file name, its id ending in ".exe".
  ASSERT_NO_FATAL_FAILURE(open_picker(*window));
  ASSERT_NO_FATAL_FAILURE(choose(program));
  EXPECT_EQ(picked(*window), json({{"ok", true},
                                   {"value",
                                    {{"id", "focus-breaker.exe"},
                                     {"name", "Focus-Breaker"},
                                     {"path", program.string()},
                                     {"icon", nullptr}}}}));

  // Cancel: nothing picked.
  ASSERT_NO_FATAL_FAILURE(open_picker(*window));
  ASSERT_NO_FATAL_FAILURE(cancel());
  EXPECT_EQ(picked(*window), json({{"ok", true}, {"value", nullptr}}));

  // A script is not a program the blocker can tell by name: nothing picked.
  ASSERT_NO_FATAL_FAILURE(open_picker(*window));
  ASSERT_NO_FATAL_FAILURE(choose(script));
  EXPECT_EQ(picked(*window), json({{"ok", true}, {"value", nullptr}}));
}

// The installed-applications list in the real program, over the fixture's desktop entries: the painter's only
// icon is an SVG, rendered in the program's icon helper child, never in the window's own process.
class InstalledAppsWindow : public RealWindow {
 protected:
  InstalledAppsWindow() {
    artifacts_ = "apps";
    // The system's folders stay (GLib's settings schemas live there).
    program_env_ = {{"XDG_DATA_DIRS", fixture_path("apps/system").string() + ":/usr/local/share:/usr/share"},
                    {"PATH", fixture_path("apps/bin").string() + ":/usr/bin:/bin"}};
  }

  // The running `tallowen` program below the driver.
  std::optional<pid_t> program_pid() {
    std::vector<pid_t> pending{driver_->pid()};
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        int parent_of = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent_of) != 2 ||
            parent_of != parent)
          continue;
        const pid_t pid = std::stoi(name);
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == program_) return pid;
        pending.push_back(pid);
      }
    }
    return std::nullopt;
  }
};

TEST_F(InstalledAppsWindow, AnSvgIconIsRenderedOutsideTheWindowsProcess) {
  auto window = launch();
  ASSERT_TRUE(window);
  const auto listed = invoke_through_page(*window, "list_installed_apps");
  ASSERT_TRUE(listed) << listed.error();
  const json& apps = *listed;
  const auto painter = std::ranges::find_if(apps, [](const json& app) { return app.at("id") == "sample-painter.exe"; });
  ASSERT_NE(painter, apps.end()) << apps.dump();
  ASSERT_TRUE(painter->at("icon").is_string());
  EXPECT_TRUE(painter->at("icon").get<std::string>().starts_with("data:image/png;base64,"));

  const auto pid = program_pid();
  ASSERT_TRUE(pid) << "the program's process was not found below the driver";
  const std::string maps = read_file(fmt::format("/proc/{}/maps", *pid));
  EXPECT_NE(maps.find("libgtk-3"), std::string::npos);  // the right process
  EXPECT_EQ(maps.find("librsvg"), std::string::npos);
  EXPECT_EQ(maps.find("libpixbufloader-svg"), std::string::npos);
}

}  // namespace
}  // namespace tallowen::test

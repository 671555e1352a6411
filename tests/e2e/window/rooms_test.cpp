// The study room page through real windows: routed from the shell and the home screen's launcher, in English and
// French; then three desktop applications of three accounts in one room. Screenshots, light and dark, go to
// <build>/artifacts/rooms/.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <optional>

#include "e2e/blocker/blocker_harness.hpp"
#include "platform/clock.hpp"
#include "records/rooms.hpp"
#include "rooms/state_store.hpp"
#include "store/database.hpp"
#include "support/dummy_process.hpp"
#include "support/fake_notification_server.hpp"
#include "support/real_window.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RoomWindow : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "rooms";
    RealWindow::SetUp();
  }

  void go_to(WebDriverSession& window, const std::string& route) {
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
  }

  // The page reloaded in `language`; the sign-in of this run stays.
  void switch_language(WebDriverSession& window, const std::string& language) {
    ASSERT_TRUE(ok(window.execute(fmt::format("localStorage.setItem('orvane.lang.v1', '{}'); location.reload(); return true;", language))));
    ASSERT_TRUE(ok(window.wait_for(".app-root", 30s)));
  }

  // Screenshots in the light and the dark theme; the page stays light afterwards.
  void shots(WebDriverSession& window, const std::string& step) {
    shot(window, step + "-light");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }
};

TEST_F(RoomWindow, TheStudyRoomPageIsRoutedAndReadsInBothLanguagesAndThemes) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ada.room@example.test"));

  ASSERT_NO_FATAL_FAILURE(go_to(*window, "/study-room"));
  ASSERT_TRUE(ok(window->wait_for(".sr-page", 30s, "Focus with friends")));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Create a room")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "entry-en"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Join with a code"))));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 10s, "Preview room")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "join-en"));

  ASSERT_NO_FATAL_FAILURE(switch_language(*window, "fr"));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Cr\u00e9er une salle")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "entry-fr"));
  ASSERT_NO_FATAL_FAILURE(switch_language(*window, "en"));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Create a room")));
}

// The machine's time moved by a shift the test sets: the local account service in this process reads it.
class ShiftedClock final : public platform::Clock {
 public:
  int64_t wall_ms() const override { return system_.wall_ms() + shift_ms_.load(); }
  int64_t monotonic_ns() const override { return system_.monotonic_ns(); }
  platform::LocalTime local_time(int64_t epoch_ms) const override { return system_.local_time(epoch_ms); }
  void shift(std::chrono::milliseconds by) { shift_ms_.store(by.count()); }

 private:
  platform::SystemClock system_;
  std::atomic<int64_t> shift_ms_{0};
};

// The shortest room the page allows lasts 15 minutes; the test keeps 150 s of it by starting the room with the
// service's clock set back by the rest, so the shared end comes 150 s after the real start.
constexpr auto kRoomMinutes = std::chrono::minutes(15);
constexpr auto kRoomRuns = std::chrono::seconds(150);

// Three desktop applications of three accounts (A: Ada, the host; B: Bo; C: Cy), each a real window of its own
// WebKitWebDriver with its own HOME, against the one local account service of the fixture. Each desktop is a
// machine of its own: its own temporary system root and blocker service, which holds that desktop's orders
// alone (one service for all three would hold them as one sender's, each SetApps replacing the others' and
// taking their uncollected hits along). Only B's blocklist names the blocked program, so B's service or B's
// own kill pass ends it, and B's evidence loop collects the hit. C alone talks to a session bus, where a
// stand-in notification server records the alerts it shows.
class RoomWindows : public RoomWindow {
 protected:
  struct Desktop {
    std::string name;
    std::filesystem::path home;
    std::unique_ptr<WebDriverSession> window;
  };

  void SetUp() override {
    const std::array<std::string, 3> machine_ids = {"0123456789abcdef0123456789abcdef", "1123456789abcdef0123456789abcdef",
                                                    "2123456789abcdef0123456789abcdef"};
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      write_file(machines_[i].root() / "etc" / "machine-id", machine_ids[i] + "\n");
      blockers_[i] = std::make_unique<ForegroundBlocker>(machines_[i]);
    }
    program_env_ = {{"TALLOWEN_SYSROOT", machines_[0].root().string()}};
    RoomWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock_guard_.emplace(clock_);

    auto bus = PrivateSessionBus::start(folders_.path() / "bus");
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    ASSERT_TRUE(notifications_.start(bus_->address()));
    for (const char* user : {"b", "c"}) make_user_folders(folders_.path() / user);
    auto b = start_driver(folders_.path() / "b", {{"TALLOWEN_SYSROOT", machines_[1].root().string()}});
    ASSERT_TRUE(b) << b.error();
    b_driver_ = std::move(*b);
    auto c = start_driver(folders_.path() / "c", {{"TALLOWEN_SYSROOT", machines_[2].root().string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                                  {"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(c) << c.error();
    c_driver_ = std::move(*c);
  }
  void TearDown() override {
    // A failed run shows what the three programs logged: the room's steps cross three programs and a service.
    if (HasFailure()) {
      for (const std::filesystem::path& folder : {home_.path(), folders_.path()}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
          if (entry.path().filename() != "tallowen.log") continue;
          std::fprintf(stderr, "---- %s\n%s\n", entry.path().c_str(), read_file(entry.path()).c_str());
        }
      }
      for (const BlockerSysroot& machine : machines_) {
        if (!std::filesystem::exists(machine.log_path())) continue;
        std::fprintf(stderr, "---- %s\n%s\n", machine.log_path().c_str(), read_file(machine.log_path()).c_str());
      }
    }
    clock_guard_.reset();
  }

  // One command through the page's own bridge: its value (the error fails the test).
  json value_of(WebDriverSession& window, const std::string& command, const json& args = json::object()) {
    auto value = invoke_through_page(window, command, args);
    EXPECT_TRUE(value) << command << ": " << value.error();
    return value.value_or(json());
  }

  // The desktop's one blocklist, naming one program, stored as the blocklist wizard would.
  void store_blocklist(Desktop& desktop, const std::string& program) {
    const json blocklist = {{"id", "bl_" + desktop.name}, {"name", desktop.name + "'s apps"},
                            {"count", "1 app blocked"},   {"color", "blue"},
                            {"appIds", json::array({program + ".exe"})},
                            {"sites", json::array()},     {"apps", json::array()}};
    auto saved = save_through_page(*desktop.window, "db_save_blocklists", {{"value", json::array({blocklist})}});
    ASSERT_TRUE(saved) << saved.error();
  }

  // Sets a prefilled field of the page as typing would (the page's own change handler runs).
  void fill(WebDriverSession& window, const std::string& css, const std::string& text) {
    ASSERT_TRUE(ok(window.wait_for(css)));
    ASSERT_TRUE(ok(window.execute(
        "const input = document.querySelector(arguments[0]);"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);"
        "input.dispatchEvent(new Event('input', { bubbles: true })); return true;",
        json::array({css, text}))));
  }

  // From the home screen through the launcher to the study room page.
  void open_room_page(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute("location.hash = '#/'; return true;")));
    ASSERT_TRUE(ok(window.click_css(".ov-friends-launcher")));
    ASSERT_TRUE(ok(window.wait_for(".sr-page", 30s)));
    ASSERT_TRUE(ok(window.wait_until("return !document.querySelector('.sr-page')?.textContent.includes('Loading your study room');", 30s)));
  }

  // Joins through the page: the code typed, the room previewed, the invitation accepted.
  void join(Desktop& desktop, const std::string& code) {
    WebDriverSession& window = *desktop.window;
    ASSERT_NO_FATAL_FAILURE(open_room_page(window));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Join with a code"))));
    ASSERT_NO_FATAL_FAILURE(fill(window, "[data-testid='sr-display-name']", desktop.name));
    ASSERT_TRUE(ok(window.type_css("[data-testid='sr-code']", code)));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Preview room"))));
    ASSERT_TRUE(ok(window.wait_for(".sr-invitation", 30s, "Maths")));
    ASSERT_TRUE(ok(window.click_css(".sr-invitation input[type='checkbox']")));
    ASSERT_NO_FATAL_FAILURE(shots(window, "invitation-" + desktop.name));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Join study room"))));
    ASSERT_TRUE(ok(window.wait_for(".sr-room", 30s, desktop.name + " (you)")));
  }

  // Chooses the desktop's blocklist on the page and gets ready.
  void get_ready(Desktop& desktop) {
    WebDriverSession& window = *desktop.window;
    const std::string id = "bl_" + desktop.name;
    ASSERT_TRUE(ok(window.wait_for(fmt::format("[data-testid='sr-blocklist'] option[value='{}']", id), 30s)));
    ASSERT_TRUE(ok(window.execute(
        "const select = document.querySelector(\"[data-testid='sr-blocklist']\"); select.value = arguments[0];"
        "select.dispatchEvent(new Event('change', { bubbles: true })); return true;",
        json::array({id}))));
    ASSERT_TRUE(ok(window.wait_until(
        "return !document.querySelector(\"[data-testid='sr-ready']\").disabled;", 30s)));
    ASSERT_TRUE(ok(window.click_css("[data-testid='sr-ready']")));
    ASSERT_TRUE(ok(window.wait_for("[data-testid='sr-ready']", 30s, "Not ready yet")));
  }

  // The names on the page's member list, in order.
  static std::string members_script(const std::vector<std::string>& names) {
    return fmt::format("const names = [...document.querySelectorAll('.sr-members .sr-member-name')]"
                       ".map((row) => row.firstChild.textContent.trim()); return JSON.stringify(names) === {};",
                       json(json(names).dump()).dump());
  }

  // Screenshots of the page in the light and dark theme, in English and then in French.
  void shots_in_both_languages(WebDriverSession& window, const std::string& step, const std::string& ready_css) {
    ASSERT_NO_FATAL_FAILURE(shots(window, step + "-en"));
    ASSERT_NO_FATAL_FAILURE(switch_language(window, "fr"));
    ASSERT_TRUE(ok(window.wait_for(ready_css, 30s)));
    ASSERT_NO_FATAL_FAILURE(shots(window, step + "-fr"));
    ASSERT_NO_FATAL_FAILURE(switch_language(window, "en"));
    ASSERT_TRUE(ok(window.wait_for(ready_css, 30s)));
  }

  // The desktop's week figures (db_stats).
  json stats(Desktop& desktop) { return value_of(*desktop.window, "db_stats"); }

  std::array<BlockerSysroot, 3> machines_;  // A's, B's and C's
  std::array<std::unique_ptr<ForegroundBlocker>, 3> blockers_;
  std::shared_ptr<ShiftedClock> clock_ = std::make_shared<ShiftedClock>();
  TempDir folders_;
  TempDir programs_;
  std::unique_ptr<PrivateSessionBus> bus_;
  FakeNotificationServer notifications_;
  WindowDriver b_driver_;
  WindowDriver c_driver_;
  std::optional<ScopedClock> clock_guard_;
};

TEST_F(RoomWindows, ThreeDesktopsShareARoomAnAttemptOnOneAlertsAnotherAndEachRecordsItsSession) {
  const std::string blocked = DummyProcess::unique_name();
  const std::string elsewhere = DummyProcess::unique_name();  // named by A's and C's lists, never started
  Desktop a{"Ada", home_.path(), launch()};
  Desktop b{"Bo", folders_.path() / "b", launch_on(b_driver_.port, folders_.path() / "b")};
  Desktop c{"Cy", folders_.path() / "c", launch_on(c_driver_.port, folders_.path() / "c")};
  ASSERT_TRUE(a.window && b.window && c.window);
  for (Desktop* desktop : {&a, &b, &c}) {
    std::string email = desktop->name;
    std::ranges::transform(email, email.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*desktop->window, email + ".room@example.test", desktop->name));
    ASSERT_NO_FATAL_FAILURE(store_blocklist(*desktop, desktop == &b ? blocked : elsewhere));
  }

  // A: the launcher on the home screen, then a room of the shortest duration the page allows.
  ASSERT_TRUE(ok(a.window->execute("location.reload(); return true;")));
  ASSERT_TRUE(ok(a.window->wait_for(".ov-friends-launcher", 60s, "Focus with Friends")));
  ASSERT_NO_FATAL_FAILURE(shots_in_both_languages(*a.window, "home-launcher", ".ov-friends-launcher"));
  ASSERT_NO_FATAL_FAILURE(open_room_page(*a.window));
  ASSERT_NO_FATAL_FAILURE(fill(*a.window, "[data-testid='sr-display-name']", a.name));
  ASSERT_NO_FATAL_FAILURE(fill(*a.window, "[data-testid='sr-room-name']", "Maths"));
  ASSERT_NO_FATAL_FAILURE(fill(*a.window, "[data-testid='sr-duration']", "15"));
  ASSERT_TRUE(ok(a.window->click_css(xpath_button("Create study room"))));
  auto code_box = a.window->wait_for("[data-testid='sr-invite-code']", 30s);
  ASSERT_TRUE(code_box) << code_box.error();
  const std::string code = a.window->text(*code_box).value_or("");
  ASSERT_EQ(code.size(), 8u) << code;
  ASSERT_NO_FATAL_FAILURE(shots_in_both_languages(*a.window, "waiting", "[data-testid='sr-invite-code']"));

  // B and C join by the code through their pages; each desktop chooses its own list and gets ready.
  ASSERT_NO_FATAL_FAILURE(join(b, code));
  ASSERT_NO_FATAL_FAILURE(join(c, code));
  for (Desktop* desktop : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(get_ready(*desktop));
  ASSERT_TRUE(ok(a.window->wait_until(members_script({"Ada", "Bo", "Cy"}), 30s)));
  ASSERT_TRUE(ok(a.window->wait_until("return document.querySelectorAll('.sr-members .sr-ready').length === 3;", 30s)));
  ASSERT_TRUE(ok(a.window->wait_until("return !document.querySelector('.sr-start').disabled;", 30s)));
  ASSERT_NO_FATAL_FAILURE(shots_in_both_languages(*a.window, "ready", ".sr-start:not([disabled])"));

  // A starts; every desktop runs the room's session over the same start and end.
  ASSERT_TRUE(ok(a.window->wait_until("return !document.querySelector('.sr-start').disabled;", 30s)));
  clock_->shift(-std::chrono::duration_cast<std::chrono::milliseconds>(kRoomMinutes - kRoomRuns));
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(ok(a.window->click_css(".sr-start")));
  const auto active = a.window->wait_for(".sr-badge-active", 30s);
  clock_->shift(std::chrono::milliseconds(0));
  ASSERT_TRUE(active) << active.error();
  std::vector<json> sessions;
  for (Desktop* desktop : {&a, &b, &c}) {
    const auto running = desktop->window->wait_for(".sr-badge-on", 30s, "Desktop focus session running");
    if (!running) shot(*desktop->window, "not-running-" + desktop->name);
    ASSERT_TRUE(running) << desktop->name << ": " << running.error();
    const json listed = value_of(*desktop->window, "get_sessions");
    ASSERT_EQ(listed.size(), 1u) << desktop->name << ": " << listed.dump();
    sessions.push_back(listed[0]);
  }
  for (const json& session : sessions) {
    EXPECT_EQ(session.value("friend_focus_room_id", ""), sessions[0].value("friend_focus_room_id", "x"));
    EXPECT_EQ(session.value("friend_focus_ends_at_ms", 0ull), sessions[0].value("friend_focus_ends_at_ms", 1ull));
  }

  // The blocked program started on B once B's session is past its start grace (3 s), in which no attempt is
  // reported, is ended; C is alerted within the watcher's pace (5 s) after B's report.
  const auto grace_over = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(sessions[1].value("started_at_ms", uint64_t{0}) + 3'500));
  std::this_thread::sleep_until(grace_over);
  DummyProcess program(programs_.path(), blocked);
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 5s, [&] { return program.ended(); }))
      << "the blocked program still runs";
  // B charges the kill to its session: its evidence loop collects the service's hit within about a second.
  json b_sessions;
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 10s, [&] {
    b_sessions = value_of(*b.window, "get_sessions");
    return b_sessions.size() == 1 && b_sessions[0].value("killed_total", 0) >= 1;
  })) << "B charged no kill: " << b_sessions.dump();
  const auto alerted = [&] {
    return std::ranges::any_of(notifications_.shown(), [](const FakeNotificationServer::Shown& shown) {
      return shown.summary == "Study room" && shown.body == "Bo was blocked from opening an app.";
    });
  };
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 20s, alerted)) << "C showed no study-room alert";
  const std::string c_user = value_of(*c.window, "auth_status").value("user_id", "");
  {
    auto store = tallowen::store::open_db_at((c.home / "data" / config::kIdentifier / "tallowen.db").string());
    ASSERT_TRUE(store) << store.error();
    const auto state = tallowen::rooms::load_room_state(*store, c_user);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->alerts.has_value());
    EXPECT_EQ(state->alerts->seen.size(), 1u);
  }
  ASSERT_NO_FATAL_FAILURE(shots_in_both_languages(*c.window, "active-alert", ".sr-badge-on"));

  // C leaves through its page; A and B see the departure. The page was just reloaded with a session running: once
  // it has read the session lock it collapses the sidebar (a 220 ms transition that moves the room's buttons), and a
  // click before that ends lands beside the button.
  ASSERT_TRUE(ok(c.window->wait_until("const nav = document.querySelector(\"nav[aria-label='Tallowen']\");"
                                      "return !!document.querySelector('.app-root.sidebar-collapsed') && !!nav &&"
                                      "       nav.getBoundingClientRect().width === 64;",
                                      30s)));
  ASSERT_TRUE(ok(c.window->click_css(xpath_button("Leave room"))));
  ASSERT_TRUE(ok(c.window->wait_for(".sr-entry", 30s)));
  for (Desktop* desktop : {&a, &b}) EXPECT_TRUE(ok(desktop->window->wait_until(members_script({"Ada", "Bo"}), 30s))) << desktop->name;
  const json c_stats = stats(c);
  EXPECT_EQ(c_stats.value("sessions_count", 0), 1) << c_stats.dump();
  EXPECT_EQ(c_stats.value("completed_count_week", 1), 0) << c_stats.dump();

  // The shared timer ends: A's and B's sessions complete and each records its focus event.
  const auto room_end = started_at + kRoomRuns + 60s;
  for (Desktop* desktop : {&a, &b}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(room_end - std::chrono::steady_clock::now());
    ASSERT_TRUE(ok(desktop->window->wait_for(".sr-badge-ended", std::max(left, std::chrono::milliseconds(5'000))))) << desktop->name;
  }
  ASSERT_NO_FATAL_FAILURE(shots_in_both_languages(*a.window, "ended", ".sr-badge-ended"));
  for (Desktop* desktop : {&a, &b}) {
    // The session completes at the end by the desktop's own tick (every half second).
    json figures;
    EXPECT_TRUE(before(std::chrono::steady_clock::now() + 10s, [&] {
      figures = stats(*desktop);
      return figures.value("completed_count_week", 0) == 1;
    })) << desktop->name << ": " << figures.dump();
    EXPECT_EQ(figures.value("sessions_count", 0), 1) << desktop->name << ": " << figures.dump();
  }
  ASSERT_TRUE(ok(a.window->click_css(xpath_button("Close room"))));
  ASSERT_TRUE(ok(a.window->wait_for(".sr-entry", 30s)));
}
}  // namespace
}  // namespace tallowen::test

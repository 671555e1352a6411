// The window never traps or robs its user, through the real window with the blocker service in a temporary
// system root: Start starts the duration its dialog shows, the profile's sign-out asks first, a deletion during
// a session never claims this computer's data gone, a wrong code is typed over, Escape closes only the innermost
// thing, the start-focus shortcut opens its dialog from another page, the focus page carries its sound card and
// board pill and no break line beyond its end, the share card's Copy reaches the desktop's clipboard and a failed
// copy says which file it saved, and a close without a tray asks first. Screenshots, English and French, light and dark, go to <build>/artifacts/web5/.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "e2e/window/blocker_window.hpp"
#include "e2e/window/x_clipboard.hpp"
#include "records/focus_event.hpp"
#include "store/focus_events.hpp"
#include "support/x_keys.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSafeguardsSite = "safeguards-blocked.example.com";

class Safeguards : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web5";
    BlockerWindow::SetUp();
  }

  tallowen::store::Db open_store() {
    std::filesystem::create_directories(database().parent_path());
    auto db = tallowen::store::open_db_at(database().string());
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // `count` finished sessions of the last days, in the store before the program starts.
  void seed_focus_history(int count) {
    auto db = open_store();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < count; ++i) {
      tallowen::records::FocusEventInput event;
      event.name = fmt::format("Reading {}", i);
      event.started_at_ms = static_cast<uint64_t>(now - (i + 1) * 3'600'000);
      event.ended_at_ms = event.started_at_ms + 1'500'000;
      event.planned_seconds = 1500;
      event.actual_seconds = 1500;
      event.completed = true;
      ASSERT_TRUE(ok(tallowen::store::record_focus_unscoped(db, event)));
    }
  }

  int64_t count_of(const std::string& sql) {
    auto db = open_store();
    auto lock = tallowen::store::lock_db(db);
    auto rows = tallowen::store::Statement::prepare(lock.connection(), sql);
    if (!rows || !rows->step()) return -1;
    return rows->column_i64(0).value_or(-1);
  }
  int64_t focus_history() { return count_of("SELECT count(*) FROM focus_events"); }
  int64_t stored_blocklists() { return count_of("SELECT count(*) FROM kv WHERE key = 'blocklists'"); }

  // Stores one blocklist blocking kSafeguardsSite through the page's bridge, then reloads so the home screen reads it.
  void seed_blocklist(WebDriverSession& window) {
    const json blocklist = {{"id", "bl_safeguards"}, {"name", "Evenings"}, {"count", "1 site blocked"},
                            {"bg", "#dce8f3"},       {"fg", "#5a7db8"},    {"label", "E"},
                            {"apps", json::array()}, {"color", "blue"},    {"appIds", json::array()},
                            {"sites", json::array({kSafeguardsSite})}};
    ASSERT_TRUE(ok(save_through_page(window, "db_save_blocklists", {{"value", json::array({blocklist})}})));
    ASSERT_TRUE(ok(window.execute("location.reload(); return true;")));
    ASSERT_NO_FATAL_FAILURE(wait_after_reload(window, "[data-home-blocklist='0']"));
  }

  // Waits for `css` on the page a reload brings; a query that lands while the old page unloads is repeated.
  void wait_after_reload(WebDriverSession& window, const std::string& css) {
    Result<std::string> found = std::unexpected(std::string("not tried"));
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
      found = window.wait_for(css, 5s);
      if (!found) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(found) << found.error();
  }

  // Starts a session on the stored blocklist's site through the page's bridge, as the start handler does.
  Result<json> start_through_page(WebDriverSession& window, int seconds, bool hard_lock, bool breaks) {
    const json input = {{"name", "Evenings"},         {"total_seconds", seconds}, {"executables", json::array()},
                        {"sites", json::array({kSafeguardsSite})}, {"hard_lock", hard_lock}, {"breaks_on", breaks},
                        {"break_len_seconds", 300},    {"break_every_seconds", 3600},
                        {"invite_device_ids", json::array()}};
    return invoke_through_page(window, "start_session", {{"input", input}, {"expected", page_account_scope(window)}});
  }

  json sessions(WebDriverSession& window) { return invoke_through_page(window, "get_sessions").value_or(json::array()); }

  bool a_session_runs(WebDriverSession& window) {
    for (const json& session : sessions(window)) {
      if (session.value("active", false) && session.value("phase", "") != "completed") return true;
    }
    return false;
  }

  void go_to(WebDriverSession& window, const std::string& route) {
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
  }

  // The current view in the light theme, then in the dark one; the page stays light. Opening animations end
  // first (the pulsing dot of a session runs for ever and is not waited for).
  void shots(WebDriverSession& window, const std::string& step) {
    EXPECT_TRUE(ok(window.wait_until(
        "return document.getAnimations().every(a => !(a instanceof CSSAnimation) || a.effect?.getTiming().iterations === Infinity ||"
        "  a.playState !== 'running');",
        5s)));
    shot(window, step + "-light");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }

  // Switches the interface to French through the Settings dialog, as a user does (no reload: the page keeps
  // its state).
  void switch_to_french(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("button[aria-label='Settings']")));
    ASSERT_TRUE(ok(window.wait_for(".set-dialog")));
    ASSERT_TRUE(ok(window.click_css("button.set-lang")));
    ASSERT_TRUE(ok(window.click_css("[data-lang='fr']")));
    ASSERT_TRUE(ok(window.wait_for("[data-tab='gen']", 10s, "Général")));
    ASSERT_TRUE(ok(window.click_css("button.set-close")));
    ASSERT_TRUE(ok(window.wait_until("return !document.querySelector('.set-dialog');", 10s)));
  }

  // Presses Escape as the keyboard does, in the element that has the focus.
  void press_escape(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute("(document.activeElement ?? document.body).setAttribute('data-escape-target', ''); return true;")));
    ASSERT_TRUE(ok(window.type_css("[data-escape-target]", "\uE00C")));
    ASSERT_TRUE(ok(window.execute("document.querySelector('[data-escape-target]')?.removeAttribute('data-escape-target'); return true;")));
  }

  Status click_in_page(WebDriverSession& window, const std::string& css) {
    auto clicked = window.execute("const e = document.querySelector(arguments[0]); e?.click(); return !!e;", json::array({css}));
    if (!clicked) return fail(clicked.error());
    if (*clicked != true) return fail("nothing matches " + css);
    return {};
  }

  bool shown(WebDriverSession& window, const std::string& css) { return window.find(css).value_or(std::nullopt).has_value(); }

  // The focus page of the running session, once the pager has read it.
  void wait_for_focus_page(WebDriverSession& window) {
    auto page = window.wait_for("[data-focus-page][data-phase='running']", 30s);
    ASSERT_TRUE(page) << page.error();
  }

  // The program started once more with this test's user folders: it hands over to the running one and ends.
  Result<int> start_again() {
    ChildProcess::Options environment;
    const auto home = home_.path();
    environment.set_env = {{"DISPLAY", xvfb_->display()},
                           {"HOME", (home / "home").string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_STATE_HOME", (home / "state").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
    environment.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"};
    for (const auto& [name, value] : program_env_) environment.set_env[name] = value;
    auto child = ChildProcess::spawn({program_.string()}, environment);
    if (!child) return fail(child.error());
    auto code = (*child)->wait_for_exit(60s);
    if (!code) return fail("the second start did not end");
    return *code;
  }
};

constexpr const char* kStartDialog = "[data-dialog='start-focus']";
constexpr const char* kEndDialog = "[role='dialog'][aria-label='End focus early?']";

// What the dialog's duration fields show (the typed value, else the placeholder), in seconds, and its line.
constexpr const char* kShownDuration =
    "const [h, m] = [...document.querySelectorAll(\"[data-dialog='start-focus'] .ov-scseg\")].map(f => f.value || f.placeholder);"
    "const line = document.querySelector(\"[data-dialog='start-focus'] [data-testid='default-duration']\");"
    "return { hours: h, minutes: m, seconds: Number(h) * 3600 + Number(m) * 60, line: line ? line.textContent : null };";

TEST_F(Safeguards, StartWithTheDefaultsStartsTheDurationTheDialogShows) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "dora@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  ASSERT_TRUE(ok(window->click_css("[data-action='start-focus']")));
  ASSERT_TRUE(ok(window->wait_for(kStartDialog)));
  auto shown_duration = window->execute(kShownDuration);
  ASSERT_TRUE(shown_duration) << shown_duration.error();
  const int64_t shown_seconds = shown_duration->at("seconds");
  EXPECT_EQ(shown_duration->at("line"), "No duration set: the session lasts 2 h.") << *shown_duration;
  ASSERT_NO_FATAL_FAILURE(shots(*window, "start-dialog-defaults"));

  ASSERT_TRUE(ok(window->click_css("[data-dialog='start-focus'] button[aria-label='Close']")));
  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->click_css("[data-action='start-focus']")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='start-focus'] [data-testid='default-duration']", 10s,
                                  "Sans durée indiquée, la session dure 2\u00a0h.")));
  auto french = window->execute(kShownDuration);
  ASSERT_TRUE(french) << french.error();
  EXPECT_EQ(french->at("seconds"), shown_seconds);
  ASSERT_NO_FATAL_FAILURE(shots(*window, "start-dialog-defaults-fr"));

  // One click on Start, the hard lock on as at first opening: exactly the shown duration, nothing more.
  ASSERT_TRUE(ok(window->click_css("[data-dialog='start-focus'] [data-action='start']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_focus_page(*window));
  const json started = sessions(*window);
  ASSERT_EQ(started.size(), 1u) << started.dump();
  EXPECT_EQ(started[0].value("total_seconds", -1), shown_seconds) << "the dialog showed " << *shown_duration;
  EXPECT_EQ(started[0].value("hard_lock", false), true);
  shot(*window, "started-fr");
}

TEST_F(Safeguards, TheProfileSignOutAsksFirstAndCancelKeepsTheHistory) {
  ASSERT_NO_FATAL_FAILURE(seed_focus_history(12));
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ezra@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  ASSERT_EQ(focus_history(), 12);

  go_to(*window, "/profile");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Log out & unpair this device"))));
  auto asked = window->wait_for("[role='alertdialog']", 10s, "Log out & unpair this device?");
  ASSERT_TRUE(asked) << "the sign-out did not ask first: " << asked.error();
  ASSERT_NO_FATAL_FAILURE(shots(*window, "profile-sign-out-question"));
  ASSERT_TRUE(ok(window->click_css("//div[@role='alertdialog']//button[normalize-space()='Cancel']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[role='alertdialog']\");", 10s)));
  EXPECT_TRUE(shown(*window, "[data-testid='profile-email']")) << "still signed in on the profile";
  EXPECT_FALSE(shown(*window, "[data-screen='sign-in']"));
  EXPECT_EQ(focus_history(), 12) << "Cancel keeps this computer's history";
  EXPECT_EQ(stored_blocklists(), 1);

  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->click_css("[data-testid='logout-unpair']")));
  ASSERT_TRUE(ok(window->wait_for("[role='alertdialog']", 10s, "Annuler")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "profile-sign-out-question-fr"));
  ASSERT_TRUE(ok(window->click_css("//div[@role='alertdialog']//button[normalize-space()='Annuler']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[role='alertdialog']\");", 10s)));
  EXPECT_EQ(focus_history(), 12);

  // Confirmed, the sign-out goes through and takes this computer's copy with it.
  ASSERT_TRUE(ok(window->click_css("[data-testid='logout-unpair']")));
  ASSERT_TRUE(ok(window->click_css("button.ov-signout-confirm")));
  ASSERT_TRUE(ok(window->wait_for("[data-screen='sign-in']", 30s)));
  EXPECT_EQ(focus_history(), 0);
}

TEST_F(Safeguards, ADeletionDuringASessionNeverClaimsDataGoneThatIsStillThere) {
  ASSERT_NO_FATAL_FAILURE(seed_focus_history(6));
  const std::string email = "fern@example.test";
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, email));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));

  // The dialog is opened with nothing running; a session starts while it is open (a schedule, another device).
  const auto delete_during_a_session = [&](const std::string& word, const std::string& word_label) -> int64_t {
    go_to(*window, "/profile");
    EXPECT_TRUE(ok(window->wait_for("[data-testid='delete-account']", 20s)));
    EXPECT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-testid='delete-account']\").disabled;", 20s)));
    EXPECT_TRUE(ok(window->click_css("[data-testid='delete-account']")));
    EXPECT_TRUE(ok(window->wait_for("#ov-delacct-word", 10s)));
    EXPECT_TRUE(ok(window->wait_for("label[for='ov-delacct-word']", 10s, word_label)));
    auto started = start_through_page(*window, 600, false, false);
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(ok(window->type_css("#ov-delacct-word", word)));
    EXPECT_TRUE(ok(window->click_css("[data-testid='delacct-confirm']")));
    EXPECT_TRUE(ok(window->wait_until(
        "return !!document.querySelector(\"[role='alertdialog'] [role='status'], [data-testid='delacct-refusal'], [role='alertdialog'] [role='alert']\");",
        30s)));
    return started ? started->value("id", int64_t{-1}) : -1;
  };

  const int64_t session = delete_during_a_session("DELETE", "Type DELETE to confirm");
  const std::string claim = window->execute("return document.querySelector(\"[role='alertdialog'] [role='status']\")?.textContent ?? '';")
                                .value_or(json("")).get<std::string>();
  const bool account_gone = service_->accounts().login({{"email", email}, {"password", kPassword}}).status != 200;
  const bool data_here = focus_history() > 0 || stored_blocklists() > 0;
  EXPECT_FALSE(claim == "Your account has been deleted." && data_here)
      << "the dialog says the account is deleted while this computer still holds its history and lists";
  EXPECT_FALSE(account_gone && data_here) << "the account went while this computer kept its data";
  auto refusal = window->wait_for("[data-testid='delacct-refusal']", 10s, "while a focus session is running");
  EXPECT_TRUE(refusal) << "the dialog does not say why nothing was deleted: " << claim;
  EXPECT_FALSE(account_gone);
  EXPECT_EQ(focus_history(), 6);
  EXPECT_TRUE(a_session_runs(*window));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "delete-during-session"));

  // While the session runs, each refused button of the profile says beside it why, the deletion with its own
  // refusal and the sign-out with its own.
  ASSERT_TRUE(ok(window->click_css("//div[@role='alertdialog']//button[normalize-space()='Cancel']")));
  const std::string reason_of =
      "const button = document.querySelector(arguments[0]);"
      "const reason = button && document.getElementById(button.getAttribute('aria-describedby') ?? '');"
      "return button && button.disabled && reason ? reason.textContent : null;";
  auto refused = window->wait_until(
      fmt::format("return [{0}, {1}].every((css) => {{ const button = document.querySelector(css);"
                  " return button?.disabled && !!document.getElementById(button.getAttribute('aria-describedby') ?? ''); }});",
                  json("[data-testid='delete-account']").dump(), json("[data-testid='logout-unpair']").dump()),
      20s);
  ASSERT_TRUE(refused) << "the profile's buttons do not say why they are refused: " << refused.error();
  EXPECT_EQ(window->execute(reason_of, json::array({"[data-testid='delete-account']"})).value_or(json()),
            "You can't delete your account while a focus session is running \u2014 end the session first.");
  EXPECT_EQ(window->execute(reason_of, json::array({"[data-testid='logout-unpair']"})).value_or(json()),
            "You can't sign out while a focus session is running \u2014 end the session first.");
  ASSERT_NO_FATAL_FAILURE(shots(*window, "profile-refusals-during-session"));

  // The same in French, once the session is over and the button is offered again.
  ASSERT_TRUE(ok(invoke_through_page(*window, "stop_session", {{"id", session}})));
  const int64_t history = focus_history();  // the stopped session joined it
  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  delete_during_a_session("SUPPRIMER", "Tape SUPPRIMER pour confirmer");
  EXPECT_TRUE(ok(window->wait_for("[data-testid='delacct-refusal']", 10s, "pendant une session de concentration")));
  EXPECT_EQ(service_->accounts().login({{"email", email}, {"password", kPassword}}).status, 200);
  EXPECT_EQ(focus_history(), history);
  ASSERT_NO_FATAL_FAILURE(shots(*window, "delete-during-session-fr"));
}

TEST_F(Safeguards, AWrongCodeThenTheRightCodeTypedFromTheFirstBoxVerifies) {
  const std::string email = "gail@example.test";
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(answer_onboarding(*window));
  ASSERT_TRUE(ok(window->type_css("[data-step='account'] input[type='email']", email)));
  ASSERT_TRUE(ok(window->type_css("[data-step='account'] input[type='password']", kPassword)));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Create my account"))));
  ASSERT_TRUE(ok(window->wait_for("[data-step='verify'] p", 30s, email)));
  std::string code = code_for(email);
  for (int tries = 0; tries < 300 && code.size() != 6; ++tries) {
    std::this_thread::sleep_for(100ms);
    code = code_for(email);
  }
  ASSERT_EQ(code.size(), 6u);
  // The same code with its last digit changed.
  const auto wrong = [&code] { return code.substr(0, 5) + static_cast<char>('0' + (code[5] - '0' + 1) % 10); };
  const std::string first_box = "[data-step='verify'] [role='group'] input:first-child";
  const std::string boxes = "return [...document.querySelectorAll(\"[data-step='verify'] [role='group'] input\")].map(i => i.value).join('');";

  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-label') === 'Digit 1 of 6';", 10s)));
  ASSERT_TRUE(ok(window->type_css(first_box, wrong())));
  auto refused = window->wait_for("[data-step='verify'] [role='alert']", 30s, "Incorrect or expired code");
  ASSERT_TRUE(refused) << "a wrong code reads as: "
                       << window->execute("return document.querySelector(\"[data-step='verify'] [role='alert']\").textContent;")
                              .value_or(json("?"));
  EXPECT_EQ(window->execute(boxes).value_or(json("?")), "") << "the refused code is cleared for a fresh try";
  shot(*window, "wrong-code");

  // After a restart in French the step comes back; a wrong code, then the right one typed from the first box.
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); location.reload(); return true;")));
  ASSERT_NO_FATAL_FAILURE(wait_after_reload(*window, "[data-stage-step='verify'][data-active='true']"));
  // This build's account service is the one on this computer: the heading says to enter the code (the e-mail
  // wording shows only until the page has the service's status).
  ASSERT_TRUE(ok(window->wait_for("[data-step='verify'] h1", 30s, "Saisis ton code de vérification")));
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-label') === 'Chiffre 1 sur 6';", 10s)));
  ASSERT_TRUE(ok(window->type_css(first_box, wrong())));
  ASSERT_TRUE(ok(window->wait_for("[data-step='verify'] [role='alert']", 30s, "Code incorrect ou expiré")));
  EXPECT_EQ(window->execute(boxes).value_or(json("?")), "");
  shot(*window, "wrong-code-fr");
  ASSERT_TRUE(ok(window->type_css(first_box, code)));
  auto signed_in = window->wait_for("button[aria-controls='notification-panel']", 60s);
  ASSERT_TRUE(signed_in) << "the right code typed from the first box did not verify: " << window->execute(boxes).value_or(json("?"));
  EXPECT_EQ(service_->accounts().verification_code(email), std::nullopt);
}

TEST_F(Safeguards, EscapeOnThePopoverLeavesTheSessionRunning) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "hugo@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  ASSERT_TRUE(start_through_page(*window, 1800, false, false));
  ASSERT_NO_FATAL_FAILURE(wait_for_focus_page(*window));

  // The notification popover over the focus page: Escape closes it and nothing else.
  ASSERT_TRUE(ok(window->click_css("button[aria-controls='notification-panel']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "popover-over-session"));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('#notification-panel');", 10s)));
  EXPECT_FALSE(shown(*window, kEndDialog)) << "Escape on the popover asked to end the session";
  EXPECT_TRUE(a_session_runs(*window));

  // The add-time menu: Escape closes it, and it alone.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Add time"))));
  ASSERT_TRUE(ok(window->wait_for("[role='menu']")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "add-time-menu"));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  auto closed = window->wait_until("return !document.querySelector(\"[role='menu']\");", 10s);
  ASSERT_TRUE(closed) << "Escape leaves the add-time menu open";
  EXPECT_FALSE(shown(*window, kEndDialog));

  // With nothing open Escape asks to end; asked again, it only closes that question.
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_for(kEndDialog, 10s)));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until(fmt::format("return !document.querySelector({});", json(kEndDialog).dump()), 10s)));
  EXPECT_TRUE(a_session_runs(*window));

  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->click_css("button[aria-controls='notification-panel']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "popover-over-session-fr"));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('#notification-panel');", 10s)));
  EXPECT_FALSE(shown(*window, "[role='dialog'][aria-label='Arrêter la session plus tôt\u00a0?']"));
  ASSERT_TRUE(ok(window->click_css("[data-action='add-time']")));
  ASSERT_TRUE(ok(window->wait_for("[role='menu']")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "add-time-menu-fr"));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[role='menu']\");", 10s)));
  EXPECT_TRUE(a_session_runs(*window));
}

TEST_F(Safeguards, TheShortcutFromInsightsOpensTheStartDialog) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "iris@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  go_to(*window, "/insights");
  // The first visit of the page opens its tutorial; it is closed first.
  if (window->wait_for("[role='dialog'][aria-label='Quick tutorial']", 10s)) {
    ASSERT_TRUE(ok(window->click_css(".ov-tuto-close")));
    ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[aria-label='Quick tutorial']\");", 5s)));
  }
  ASSERT_TRUE(ok(window->wait_until("return location.hash === '#/insights';", 5s)));

  XKeys keys(xvfb_->display());
  ASSERT_TRUE(keys.connected());
  ASSERT_TRUE(keys.press({kKeyControl, kKeyShift, 'l'}));
  auto opened = window->wait_for(kStartDialog, 15s);
  EXPECT_TRUE(ok(window->wait_until("return location.hash === '#/';", 5s)));
  ASSERT_TRUE(opened) << "the shortcut landed on Home without the dialog";
  ASSERT_NO_FATAL_FAILURE(shots(*window, "shortcut-start-dialog"));

  ASSERT_TRUE(ok(window->click_css("[data-dialog='start-focus'] button[aria-label='Close']")));
  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  go_to(*window, "/insights");
  ASSERT_TRUE(ok(window->wait_until("return location.hash === '#/insights' && !document.querySelector(\"[data-dialog='start-focus']\");", 5s)));
  ASSERT_TRUE(keys.press({kKeyControl, kKeyShift, 'l'}));
  ASSERT_TRUE(ok(window->wait_for(kStartDialog, 15s, "Lancer la session")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "shortcut-start-dialog-fr"));
}

TEST_F(Safeguards, TheFocusPageCarriesTheSoundCardAndThePillAndNoBreakBeyondItsEnd) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "jude@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  // Three minutes with breaks every hour: no break falls inside the session.
  ASSERT_TRUE(start_through_page(*window, 180, false, true));
  ASSERT_NO_FATAL_FAILURE(wait_for_focus_page(*window));
  EXPECT_TRUE(ok(window->wait_for("[data-focus-page] .fsl-card-row", 10s, "Focus Sound"))) << "no focus-sound card";
  EXPECT_TRUE(ok(window->wait_for("[data-focus-page] [title='Suggest a feature']", 10s, "Missing something?")))
      << "no feature-request pill";
  const auto page_text = window->execute("return document.querySelector('[data-focus-page]').textContent;");
  ASSERT_TRUE(page_text);
  EXPECT_EQ(page_text->get<std::string>().find("Next break"), std::string::npos) << page_text->get<std::string>();
  EXPECT_TRUE(shown(*window, "//div[@data-focus-page]//button[normalize-space()='Take a break']"));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "focus-page"));

  // The pill opens the board; Escape closes the board and asks nothing of the session.
  ASSERT_TRUE(ok(window->click_css("[data-focus-page] [title='Suggest a feature']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog']", 10s, "Help shape")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "focus-page-board"));
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[role='dialog']\");", 10s)));
  EXPECT_FALSE(shown(*window, kEndDialog));

  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page] .fsl-card-row", 10s, "Son de concentration")));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page] [title='Proposer une fonctionnalité']", 10s)));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "focus-page-fr"));
}

// The width and height of a PNG image (its header), or none when the bytes are not one.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto number = [&](std::size_t at) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::make_pair(number(16), number(20));
}

TEST_F(Safeguards, CopyPutsTheCardOnTheDesktopsClipboardAndAFailedCopySaysWhereItSaved) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "kira@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  ASSERT_TRUE(start_through_page(*window, 60, false, false));
  ASSERT_NO_FATAL_FAILURE(wait_for_focus_page(*window));
  auto done = window->wait_for("[data-focus-page][data-phase='completed']", 120s);
  ASSERT_TRUE(done) << done.error();
  // A click that lands as the finished page settles is sometimes lost (cause not found yet): the user clicks
  // again, and the test says how many clicks it took.
  constexpr const char* kShareCard = "[role='dialog'][aria-label='Share your focus'] canvas";
  int clicks = 0;
  while (clicks < 5 && !shown(*window, kShareCard)) {
    ASSERT_TRUE(ok(window->click_css(xpath_button("Share your focus"))));
    ++clicks;
    static_cast<void>(window->wait_for(kShareCard, 10s));
  }
  if (clicks > 1) std::cerr << "the share dialog opened after " << clicks << " clicks\n";
  ASSERT_TRUE(ok(window->wait_for(kShareCard)));

  // Copy, clicked as a user does: another program of the desktop reads the card from the X clipboard.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Copy"))));
  auto copied = window->wait_for("[role='dialog'] [role='status']", 20s, "Copied");
  ASSERT_TRUE(copied) << copied.error();
  XClipboard clipboard(xvfb_->display());
  auto image = clipboard.read("image/png", 20s);
  ASSERT_TRUE(image) << image.error();
  const auto size = png_size(*image);
  ASSERT_TRUE(size) << "the clipboard's image/png is not a PNG (" << image->size() << " bytes)";
  const auto scale = window->execute("return Math.max(3, Math.ceil(window.devicePixelRatio));").value_or(json(3)).get<uint32_t>();
  EXPECT_EQ(*size, std::make_pair(302 * scale, 330 * scale));
  shot(*window, "copied-light");

  // The clipboard refuses the picture, as a desktop without one may: the picture is saved once, and every message
  // says where.
  ASSERT_TRUE(ok(window->execute(
      "Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { write: () => Promise.reject(new DOMException('refused', 'NotAllowedError')) } });"
      "window.__messages = [];"
      "new MutationObserver(() => {"
      "  const text = document.querySelector(\"[role='dialog'] [role='status']\")?.textContent;"
      "  if (text && text !== window.__messages.at(-1)) window.__messages.push(text);"
      "}).observe(document.body, { subtree: true, childList: true, characterData: true });"
      "return true;")));
  const auto pictures = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path() / "home")) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") found.push_back(entry.path());
    }
    std::ranges::sort(found);
    return found;
  };
  // Every answer the page had asked for has arrived once a later command's has (the main thread answers in order).
  const auto settle_page = [&] { ASSERT_TRUE(ok(invoke_through_page(*window, "auth_status"))); };
  const std::string messages = "return window.__messages;";

  ASSERT_TRUE(ok(window->click_css(xpath_button("Copy"))));
  ASSERT_TRUE(ok(window->wait_until("return window.__messages.length > 0;", 20s)));
  for (int i = 0; i < 100 && pictures().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NO_FATAL_FAILURE(settle_page());
  shot(*window, "copy-failed-light");
  ASSERT_EQ(pictures().size(), 1u);
  const std::string saved = pictures()[0].string();
  EXPECT_EQ(window->execute(messages).value_or(json()), json::array({"Couldn't copy \u2014 saved as " + saved}));
  // The message sits clear of the dialog's title, measured once nothing in the dialog moves any more (a dialog
  // still coming in on a loaded machine has its parts on their way).
  ASSERT_TRUE(ok(window->wait_until(
      "return document.getAnimations().every((a) => a.playState !== 'running' ||"
      "  a.effect?.getComputedTiming().iterations === Infinity || !a.effect?.target?.closest?.(\"[role='dialog']\"));",
      20s)));
  const auto overlap = window->execute(
      "const a = document.querySelector(\"[role='dialog'] [role='status']\")?.getBoundingClientRect();"
      "const b = document.querySelector(\"[role='dialog'] h2\").getBoundingClientRect();"
      "return !!a && a.top >= 0 && a.left >= 0 && a.right <= innerWidth &&"
      "  !(a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom);");
  EXPECT_EQ(overlap.value_or(json(false)), true) << "the message covers the title or leaves the window";

  // A second copy writes no second picture and still says what happened.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Copy"))));
  ASSERT_NO_FATAL_FAILURE(settle_page());
  ASSERT_TRUE(ok(window->execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
  shot(*window, "copy-failed-dark");
  ASSERT_TRUE(ok(window->execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  EXPECT_EQ(pictures().size(), 1u);
  for (const json& text : window->execute(messages).value_or(json::array())) {
    EXPECT_EQ(text, "Couldn't copy \u2014 saved as " + saved);
  }

  // In French, a new opening of the dialog saves its own picture once, under the next free name.
  ASSERT_TRUE(ok(window->click_css("[role='dialog'][aria-label='Share your focus'] button[aria-label='Close']")));
  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->click_css("[data-action='share']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'][aria-label='Partage ta concentration'] canvas")));
  ASSERT_TRUE(ok(window->execute("window.__messages = []; return true;")));
  ASSERT_TRUE(ok(window->click_css("[data-action='copy']")));
  ASSERT_TRUE(ok(window->wait_until("return window.__messages.length > 0;", 20s)));
  ASSERT_NO_FATAL_FAILURE(settle_page());
  shot(*window, "copy-failed-fr-light");
  ASSERT_EQ(pictures().size(), 2u);
  const std::string second = pictures()[0].string() == saved ? pictures()[1].string() : pictures()[0].string();
  EXPECT_EQ(window->execute(messages).value_or(json()), json::array({"Copie impossible \u2014 enregistrée sous " + second}));
  ASSERT_TRUE(ok(window->click_css("[data-action='copy']")));
  ASSERT_NO_FATAL_FAILURE(settle_page());
  ASSERT_TRUE(ok(window->execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
  shot(*window, "copy-failed-fr-dark");
  EXPECT_EQ(pictures().size(), 2u);
}

TEST_F(Safeguards, TheStartDialogKeepsTheRealKeyboardInsideAndGivesTheFocusBack) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "tab@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  // Opened from the keyboard: Home's start button has the focus and Enter is pressed.
  ASSERT_TRUE(ok(window->execute("document.querySelector(\"[data-action='start-focus']\").focus(); return true;")));
  ASSERT_TRUE(ok(window->press_keys({"\uE007"})));
  ASSERT_TRUE(ok(window->wait_for(kStartDialog)));
  const std::string inside =
      "const dialog = document.querySelector(\"[aria-modal='true']\");"
      "return !!dialog && dialog.contains(document.activeElement) && document.activeElement !== dialog;";
  ASSERT_TRUE(ok(window->wait_until(inside, 10s))) << "the focus did not move into the dialog";
  // As many real Tab presses as the dialog has controls come back to where they started, never leaving it.
  const auto controls = window->execute(
      "return [...document.querySelector(\"[aria-modal='true']\").querySelectorAll(\"button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])\")]"
      "  .filter((c) => !c.disabled && !c.closest('[hidden]')).length;");
  ASSERT_TRUE(controls) << controls.error();
  ASSERT_GT(controls->get<int>(), 3);
  ASSERT_TRUE(ok(window->execute("window.__start = document.activeElement; return true;")));
  for (int press = 1; press <= controls->get<int>(); ++press) {
    ASSERT_TRUE(ok(window->press_keys({"\uE004"})));
    ASSERT_EQ(window->execute(inside).value_or(json(false)), true) << "Tab number " << press << " left the dialog";
    if (press == 1) shot(*window, "start-dialog-tab");
  }
  EXPECT_EQ(window->execute("return document.activeElement === window.__start;").value_or(json(false)), true)
      << "Tab did not wrap round to where it started";
  // Shift+Tab goes back, and from the first control to the last.
  ASSERT_TRUE(ok(window->press_keys({"\uE008", "\uE004"})));
  ASSERT_EQ(window->execute(inside).value_or(json(false)), true);
  EXPECT_EQ(window->execute("return document.activeElement !== window.__start;").value_or(json(false)), true);
  // Escape closes it and the start button has the focus again.
  ASSERT_TRUE(ok(window->press_keys({"\uE00C"})));
  ASSERT_TRUE(ok(window->wait_until(fmt::format("return !document.querySelector({});", json(kStartDialog).dump()), 10s)));
  EXPECT_TRUE(ok(window->wait_until("return document.activeElement?.dataset.action === 'start-focus';", 10s)))
      << "the focus did not go back to the start button";
}

TEST_F(Safeguards, ClosingWithoutATrayAsksOnceAndKeepsRunningWhenTold) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "lena@example.test"));
  ASSERT_TRUE(ok(window->execute("window.__marker = 'same page'; return true;")));
  const std::string question = "[data-dialog='close-without-tray'] [role='alertdialog']";

  ASSERT_TRUE(ok(window->click_css("button[aria-label='Close window']")));
  auto asked = window->wait_for(question, 10s, "Keep Tallowen running?");
  ASSERT_TRUE(asked) << "closing the window without a tray said nothing: " << asked.error();
  ASSERT_NO_FATAL_FAILURE(shots(*window, "close-without-tray"));
  // Escape keeps the window; the next close asks again.
  ASSERT_NO_FATAL_FAILURE(press_escape(*window));
  ASSERT_TRUE(ok(window->wait_until(fmt::format("return !document.querySelector({});", json(question).dump()), 10s)));
  ASSERT_NO_FATAL_FAILURE(switch_to_french(*window));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Fermer la fenêtre']")));
  ASSERT_TRUE(ok(window->wait_for(question, 10s, "Garder Tallowen en marche")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "close-without-tray-fr"));

  // Kept running: the window goes, the program stays, and the next start of the program shows the same page.
  // (Clicks that hide the window are made from the page: the driver's own click waits for a frame a hidden
  // window never draws.)
  ASSERT_TRUE(ok(click_in_page(*window, "[data-dialog='close-without-tray'] [data-action='background']")));
  ASSERT_TRUE(ok(window->wait_until("return document.visibilityState === 'hidden';", 10s)));
  auto second = start_again();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 0);
  ASSERT_TRUE(ok(window->wait_until("return document.visibilityState === 'visible';", 20s)));
  EXPECT_EQ(window->execute("return window.__marker;").value_or(json()), "same page");

  // Asked once: the next close hides the window without a word.
  ASSERT_TRUE(ok(click_in_page(*window, "button[aria-label='Fermer la fenêtre']")));
  ASSERT_TRUE(ok(window->wait_until("return document.visibilityState === 'hidden';", 10s)));
  EXPECT_FALSE(shown(*window, question));
}

}  // namespace
}  // namespace tallowen::test

// Start-up: the steps that exist, in their order, with their effects; the window first, the later steps from the
// event loop, and the page's calls meanwhile; a close while the tray is coming; the exits with code 101 before
// any window or tray exists; and the first show of the main window.
#include "app/startup.hpp"

#include "app/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/commands.hpp"
#include "app/main_window.hpp"
#include "app_env.hpp"
#include "cloud/request.hpp"
#include "platform/secret_store.hpp"
#include "runtime/window_problems.hpp"
#include "support/immutable_file.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app::test {
namespace {

using Calls = std::vector<std::string>;

class StartupTest : public AppTest {
 protected:
  // The device heartbeat starts with the application and reads the token at once: from memory, not the system.
  StartupTest() { cloud::use_secret_store(std::make_shared<tallowen::platform::MemorySecretStore>()); }
  ~StartupTest() override { cloud::use_secret_store(nullptr); }

  std::filesystem::path data_folder = temp / "data" / tallowen::config::kIdentifier;
  std::filesystem::path log_file = temp / "state" / "tallowen" / "tallowen.log";

  // Start-up as `run` does it, without the event loop: the later steps wait in the shell's queue.
  std::expected<void, StartupFailure> set_up(runtime::App& target) { return setup(target, gate); }
  std::expected<void, StartupFailure> set_up() { return set_up(app); }

  // Routes one call through the gate; the answer lands in the returned slot (from any thread).
  std::shared_ptr<std::optional<runtime::CommandReply>> call(const std::string& name) {
    auto answer = std::make_shared<std::optional<runtime::CommandReply>>();
    auto done = std::make_shared<std::promise<void>>();
    futures.push_back(done->get_future());
    EXPECT_TRUE(gate.admit(app, runtime::Invocation{name, nlohmann::json::object(),
                                                    [answer, done](runtime::CommandReply reply) {
                                                      *answer = std::move(reply);
                                                      done->set_value();
                                                    }}))
        << name;
    return answer;
  }
  // Runs the main thread's queue until every call made so far is answered.
  void answer_all_calls() {
    for (auto& future : futures) {
      while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shell.run_pending_main_work();
    }
  }

  const Router router = build_router();
  StartupGate gate{router};
  std::vector<std::future<void>> futures;

  // The log's lines, without those of the target `except` (none: all).
  std::vector<std::string> log_lines(std::string_view except = {}) {
    std::vector<std::string> lines;
    std::istringstream text(tallowen::test::read_file(log_file));
    for (std::string line; std::getline(text, line);) {
      if (except.empty() || !line.contains(fmt::format("[{}]", except))) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(StartupTest, SetupRunsTheStepsThatExistInOrder) {
  shell.fail("enable_autostart", "no autostart folder");
  ASSERT_TRUE(set_up());
  shell.run_pending_main_work();

  EXPECT_EQ(app.managed_states(), (Calls{"tallowen::store::Db", "tallowen::session::SessionState",
                                           "tallowen::cloud::InviteInbox", "tallowen::rooms::RoomRuntime",
                                           "tallowen::session::SessionPeers", "tallowen::updater::UpdateState"}));
  EXPECT_EQ(app.started_loops(), (Calls{"service_attempt_evidence_loop", "session_tick_loop", "session_heartbeat_loop",
                                        "device_heartbeat_loop", "focus_invite_receiver", "room_attempts_reporter",
                                        "room_watcher", "focus_event_sync_loop", "title_countdown_loop",
                                        "schedule_runner", "run_update_loop"}));
  // The window comes first, so that its page loads while the rest is set up.
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window", "show_window", "unminimize_window", "focus_window",
                                  "enable_autostart", "parse_shortcut Ctrl+Shift+L", "register_shortcut Ctrl+Shift+L",
                                  "parse_shortcut Ctrl+Shift+H", "register_shortcut Ctrl+Shift+H", "parse_shortcut Ctrl+Shift+M",
                                  "register_shortcut Ctrl+Shift+M", "create_tray"}));
  EXPECT_TRUE(runtime::TRAY_READY);
  EXPECT_FALSE(TRAY_COMING);
  EXPECT_TRUE(gate.is_open());
  // The log shows the order: log file, database, then autostart (the session engine's lines aside); the last line
  // gives the set-up's time on the test's clock, which stood still.
  EXPECT_EQ(log_lines("tallowen::session"), (Calls{"[2026-01-19][08:00:00][tallowen::store][INFO] sqlite ready at " +
                                    (data_folder / "tallowen.db").string(),
                                "[2026-01-19][08:00:00][tallowen::app][WARN] autostart enable failed: no autostart folder",
                                "[2026-01-19][08:00:00][tallowen::app][INFO] set-up finished in 0 ms"}));
}

TEST_F(StartupTest, TheWindowComesFirstAndTheLaterStepsRunFromTheEventLoop) {
  ASSERT_TRUE(set_up());
  // Before the event loop: the log, the database and the window, nothing else.
  EXPECT_EQ(shell.calls(), (Calls{"create_main_window", "show_window", "unminimize_window", "focus_window"}));
  EXPECT_EQ(app.managed_states(), Calls{"tallowen::store::Db"});
  EXPECT_TRUE(app.started_loops().empty());
  EXPECT_TRUE(TRAY_COMING);
  EXPECT_FALSE(gate.is_open());

  // The first screen's calls are answered before the later steps run (off the main thread, which this test runs
  // only below); calls that need a later step wait for the last one.
  const auto status = call("auth_status");
  ASSERT_EQ(futures.back().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(nlohmann::json::parse(status->value().value()).at("authenticated"), false);
  std::vector<std::string> answered;
  for (const std::string name : {"focus_invite_pending", "refresh_shortcuts"}) {
    ASSERT_TRUE(gate.admit(app, runtime::Invocation{name, nlohmann::json::object(),
                                                    [&answered, name](runtime::CommandReply reply) {
                                                      EXPECT_TRUE(reply) << name << ": " << reply.error();
                                                      answered.push_back(name);
                                                    }}));
  }
  const auto sessions = call("get_sessions");
  const auto update = call("update_status");
  const auto settings = call("db_get_settings");
  ASSERT_EQ(futures.back().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(settings->has_value());
  EXPECT_TRUE(answered.empty());
  EXPECT_FALSE(sessions->has_value());
  EXPECT_FALSE(update->has_value());
  EXPECT_FALSE(gate.admit(app, runtime::Invocation{"no_such_command", nlohmann::json::object(), {}}));

  answer_all_calls();
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(answered, (Calls{"focus_invite_pending", "refresh_shortcuts"}));  // in arrival order
  ASSERT_TRUE(sessions->has_value());
  EXPECT_EQ(sessions->value().value_or(sessions->value().error()), "[]");
  ASSERT_TRUE(update->has_value());
  EXPECT_TRUE(update->value()) << update->value().error();
  EXPECT_EQ(app.started_loops().size(), 11u);
}

TEST_F(StartupTest, EveryCommandThatRunsBeforeTheLaterStepsNeedsNoStateOfThem) {
  // Each such command, called on an application with nothing but the database: none may find a state missing.
  open_store();
  for (const CommandSpec& spec : router.registered()) {
    if (!needs_only_the_database(spec.name)) continue;
    auto reply = invoke(router, std::string(spec.name), nlohmann::json::object());
    ASSERT_TRUE(reply) << spec.name;
    const std::string error = reply->has_value() ? "" : reply->error();
    EXPECT_FALSE(error.contains("is not managed yet")) << spec.name << ": " << error;
  }
  EXPECT_EQ(app.managed_states(), Calls{"tallowen::store::Db"});
}

TEST_F(StartupTest, ACloseWhileTheTrayIsComingHidesTheWindowAndTheTraysAnswerSettlesIt) {
  struct Case {
    const char* name;
    Status answer;
    bool shown_again;      // a second start showed the window before the answer
    bool visible;          // after the answer
    bool asked;            // the page was asked what a close without a tray does
    bool tray_ready;
    bool later_close_cancelled;
  };
  const Case cases[] = {
      {"a tray", Status{}, false, false, false, true, true},
      // No tray: the held-back close comes back as the question; a second close while asked goes ahead.
      {"no tray", tallowen::fail("no tray host"), false, true, true, false, false},
      {"no tray, shown again", tallowen::fail("no tray host"), true, true, false, false, true},
  };
  for (const Case& c : cases) {
    runtime::TRAY_READY = false;
    CLOSE_WITHOUT_TRAY = CloseWithoutTray::ask;
    runtime::RecordingShell fresh_shell;
    runtime::App fresh(fresh_shell, {});
    fresh_shell.hold_tray_answer();
    ASSERT_TRUE(set_up(fresh)) << c.name;
    // Closed before the later steps ran: hidden, the application goes on.
    EXPECT_TRUE(on_close_requested(fresh)) << c.name;
    EXPECT_FALSE(fresh_shell.window_visible().value()) << c.name;
    fresh_shell.run_pending_main_work();
    ASSERT_TRUE(fresh_shell.tray_exists()) << c.name;
    if (c.shown_again) on_second_instance(fresh, {}, "/");

    fresh_shell.answer_tray(c.answer);
    EXPECT_FALSE(fresh_shell.requested_exit()) << c.name;
    EXPECT_EQ(fresh_shell.window_visible().value(), c.visible) << c.name;
    const auto events = fresh_shell.events();
    EXPECT_EQ(std::ranges::count(events, std::string(kCloseWithoutTrayEvent), &runtime::EmittedEvent::name),
              c.asked ? 1 : 0)
        << c.name;
    EXPECT_EQ(runtime::TRAY_READY.load(), c.tray_ready) << c.name;
    EXPECT_FALSE(TRAY_COMING) << c.name;
    EXPECT_FALSE(CLOSE_WAITS_FOR_TRAY) << c.name;
    // Later closes follow the tray that came, or the question about its absence.
    EXPECT_EQ(on_close_requested(fresh), c.later_close_cancelled) << c.name;
    fresh_shell.run_pending_main_work();
  }
}

TEST_F(StartupTest, AnUpdateThatBeganHiddenFinishesInTheTray) {
  {
    auto earlier = store::open_db_in(data_folder);
    ASSERT_TRUE(earlier);
    const store::DbLock lock = store::lock_db(*earlier);
    ASSERT_TRUE(store::kv_set_json(lock.connection(), "update_state",
                                {{"stage", "installing"}, {"from", "0.3.52"}, {"to", tallowen::config::kVersion},
                                 {"was_visible", false}, {"at_ms", 1}, {"fails", 1}}));
  }
  runtime::RecordingShell updated_shell;
  runtime::App updated(updated_shell, {"--updated"});
  ASSERT_TRUE(set_up(updated));
  updated_shell.run_pending_main_work();
  EXPECT_EQ(updated_shell.calls(), (Calls{"show_notification", "enable_autostart", "parse_shortcut Ctrl+Shift+L",
                                  "register_shortcut Ctrl+Shift+L", "parse_shortcut Ctrl+Shift+H",
                                  "register_shortcut Ctrl+Shift+H", "parse_shortcut Ctrl+Shift+M",
                                  "register_shortcut Ctrl+Shift+M", "create_tray"}));
  ASSERT_EQ(updated_shell.notifications().size(), 1u);
  EXPECT_EQ(updated_shell.notifications()[0].title, "Tallowen updated");
  const store::DbLock lock = store::lock_db(*updated.state<store::Db>());
  EXPECT_EQ(store::kv_get_json(lock.connection(), "update_state").dump(), R"({"fails":0,"stage":"done"})");
}

TEST_F(StartupTest, SetupRemovesTheLegacyProtectionStore) {
  {
    auto earlier = store::open_db_in(data_folder);
    ASSERT_TRUE(earlier);
    const store::DbLock lock = store::lock_db(*earlier);
    ASSERT_TRUE(store::kv_set_json(lock.connection(), "protection", {{"on", true}}));
    ASSERT_TRUE(store::kv_set_json(lock.connection(), "settings", {{"launch", true}}));
  }
  tallowen::test::write_file(data_folder / "protection.json", "{}");
  ASSERT_TRUE(set_up());
  EXPECT_TRUE(std::filesystem::exists(data_folder / "protection.json"));  // a later step
  shell.run_pending_main_work();
  EXPECT_EQ(kv("protection"), nlohmann::json::array());  // gone
  EXPECT_EQ(kv("settings"), (nlohmann::json{{"launch", true}}));
  EXPECT_FALSE(std::filesystem::exists(data_folder / "protection.json"));
}

TEST_F(StartupTest, ATrayThatCannotBeBuiltIsLoggedAndTheWindowStillOpens) {
  shell.fail("create_tray", "no tray host");
  ASSERT_TRUE(set_up());
  shell.run_pending_main_work();
  EXPECT_FALSE(runtime::TRAY_READY);
  EXPECT_FALSE(TRAY_COMING);
  const std::vector<std::string> lines = log_lines("tallowen::session");
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2],
            "[2026-01-19][08:00:00][tallowen::app][WARN] tray init failed; window will close normally: no tray host");
  EXPECT_EQ(lines.back(), "[2026-01-19][08:00:00][tallowen::app][INFO] set-up finished in 0 ms");
  EXPECT_TRUE(shell.main_window_exists());
}

// A data folder that cannot be made ends the start, naming the folder and the reason on standard error, in the
// log and on the desktop (a notification in the desktop's language, else a message dialog).
TEST_F(StartupTest, ADataFolderThatCannotBeMadeEndsWith101NamingItWithoutWindowOrTray) {
  tallowen::test::write_file(data_folder, "not a folder");
  const std::string failure = "create app_data_dir failed: " + data_folder.string() + ": Not a directory (os error 20)";
  shell.request_exit(0);  // the event loop must never be reached
  env.set("LC_ALL", std::nullopt);
  env.set("LC_MESSAGES", std::nullopt);
  env.set("LANG", "en_GB.UTF-8");
  testing::internal::CaptureStderr();
  const int code = run(app);
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(stderr_text, "tallowen: error encountered during setup hook: " + failure + "\n");
  EXPECT_EQ(shell.calls(), (Calls{"request_exit", "build", "show_notification"}));
  EXPECT_EQ(shell.notifications(),
            (std::vector<runtime::ShownNotification>{
                {"Tallowen cannot start",
                 "Tallowen could not create its folder " + data_folder.string() +
                     ": Not a directory (os error 20). Make sure this folder can be created and written to, then "
                     "start Tallowen again."}}));
  EXPECT_FALSE(shell.main_window_exists());
  EXPECT_FALSE(shell.tray_exists());
  EXPECT_TRUE(app.managed_states().empty());
  // The log file holds why, and no line from any later step.
  EXPECT_EQ(log_lines(), (Calls{"[2026-01-19][08:00:00][tallowen::app][ERROR] error encountered during setup hook: " +
                                failure}));
}

// Without a notification server the message comes as a dialog; a French desktop reads it in French.
TEST_F(StartupTest, AFolderFailureIsADialogWhereNoNotificationCanBeShownInTheDesktopsLanguage) {
  tallowen::test::write_file(data_folder, "not a folder");
  shell.fail("show_notification", "no notification server");
  shell.request_exit(0);
  env.set("LC_ALL", std::nullopt);
  env.set("LC_MESSAGES", "fr_FR.UTF-8");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(app), 101);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(shell.calls(), (Calls{"request_exit", "build", "show_notification", "show_error_dialog"}));
  EXPECT_EQ(shell.error_dialogs(),
            (std::vector<runtime::ShownNotification>{
                {"Tallowen ne peut pas démarrer",
                 "Tallowen n’a pas pu créer son dossier " + data_folder.string() +
                     " : Not a directory (os error 20). Vérifie que ce dossier peut être créé et modifié, puis "
                     "relance Tallowen."}}));
}

// Another failure of set-up is shown with its text.
TEST(StartupFailureTexts, AFailureOtherThanAFolderIsShownWithItsText) {
  const StartupFailure failure{"open db failed: disk I/O error", std::nullopt};
  EXPECT_EQ(startup_failure_texts(tallowen::platform::Language::en, failure).body,
            "Tallowen stopped while starting: open db failed: disk I/O error");
  EXPECT_EQ(startup_failure_texts(tallowen::platform::Language::fr, failure).body,
            "Tallowen s’est arrêté au démarrage : open db failed: disk I/O error");
}

// Without a log file the application still starts; its log goes to standard error.
TEST_F(StartupTest, ALogFolderThatCannotBeMadeLogsToStandardErrorAndStarts) {
  tallowen::test::write_file(temp / "state" / "tallowen", "not a folder");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_up());
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stderr_text.starts_with("[2026-01-19][08:00:00][tallowen::app][ERROR] configure log file " +
                                      log_file.string() +
                                      ": Not a directory (os error 20); logging to standard error instead\n"))
      << stderr_text;
  EXPECT_NE(stderr_text.find("[tallowen::store][INFO] sqlite ready at "), std::string::npos) << stderr_text;
  EXPECT_TRUE(std::filesystem::exists(data_folder / "tallowen.db"));
  EXPECT_TRUE(shell.main_window_exists());
}

// The data and log folders are the user's alone, whatever the umask: made 0700 (with the folders missing above
// them), the database and the logs 0600; what an earlier version left readable by others is closed to them.
TEST_F(StartupTest, TheDataAndTheLogsAreTheUsersAloneAndAnEarlierVersionsAreClosedToOthers) {
  const std::filesystem::path log_folder = log_file.parent_path();
  const struct {
    const char* name;
    bool earlier_version;
  } cases[] = {{"a first start", false}, {"a start over an earlier version's files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp / "data");
    std::filesystem::remove_all(temp / "state");
    tallowen::test::ScopedUmask open_umask(022);
    // An earlier version's files, as the umask made them.
    const std::vector<std::filesystem::path> earlier = {
        data_folder / "tallowen.db",     data_folder / "tallowen.db-wal",        data_folder / "tallowen.db-shm",
        data_folder / "session.json",    log_file,                               log_folder / "tallowen.log.1",
        log_folder / "account-service.log"};
    if (c.earlier_version) {
      ASSERT_TRUE(store::open_db_in(data_folder));
      for (const auto& file : earlier) {
        if (!std::filesystem::exists(file)) tallowen::test::write_file(file, "");
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      }
      for (const auto& folder : {temp / "data", data_folder, temp / "state", log_folder})
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    }
    runtime::RecordingShell fresh_shell;
    runtime::App fresh(fresh_shell, {});
    ASSERT_TRUE(set_up(fresh));
    tallowen::platform::log_info("tallowen::app", "a line in the log");

    const auto mode = [](const std::filesystem::path& path) {
      struct stat status {};
      return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    };
    for (const auto& folder : {data_folder, log_folder}) EXPECT_EQ(mode(folder), 0700u) << folder;
    // The user's XDG folders are theirs to keep as they were; made here, they are made 0700 as XDG asks.
    for (const auto& above : {temp / "data", temp / "state"}) EXPECT_EQ(mode(above), c.earlier_version ? 0755u : 0700u) << above;
    for (const auto& file : {data_folder / "tallowen.db", log_file}) EXPECT_EQ(mode(file), 0600u) << file;
    if (c.earlier_version) {
      for (const auto& file : earlier) EXPECT_EQ(mode(file), 0600u) << file;
    }
    tallowen::platform::set_log_sink(nullptr);
  }
}

// A damaged database is set aside and the start goes on with a fresh one; the log file says why, and the window
// is told once (the notice waits across restarts until it is dismissed).
TEST_F(StartupTest, ADamagedDatabaseIsSetAsideAndTheWindowIsTold) {
  tallowen::test::write_file(data_folder / "tallowen.db", std::string(4096, 'g'));
  ASSERT_TRUE(set_up());
  const std::filesystem::path aside = data_folder / "tallowen.db.bad-20260119T080000Z";
  EXPECT_EQ(tallowen::test::read_file(aside), std::string(4096, 'g'));
  EXPECT_TRUE(std::ranges::any_of(log_lines(), [&](const std::string& line) {
    return line == "[2026-01-19][08:00:00][tallowen::store][ERROR] the database " +
                       (data_folder / "tallowen.db").string() +
                       " cannot be used (file is not a database): moved aside to " + aside.string() +
                       ", starting afresh with what could still be read: 0 focus event(s), 0 value(s), 0 account "
                       "row(s)";
  })) << tallowen::test::read_file(log_file);

  const std::string expected = nlohmann::json::array({{{"kind", "database_reset"},
                                                       {"detail", {{"file", aside.string()},
                                                                   {"kept_focus_events", 0},
                                                                   {"kept_values", 0},
                                                                   {"reason", "file is not a database"}}}}})
                                   .dump();
  EXPECT_EQ(invoke(router, "storage_notices", nlohmann::json::object())->value_or(""), expected);

  // The next start raises it again until the user dismisses it.
  runtime::withdraw_window_problem(runtime::kDatabaseReset);
  runtime::RecordingShell next_shell;
  runtime::App next(next_shell, {});
  StartupGate next_gate{router};
  ASSERT_TRUE(setup(next, next_gate));
  EXPECT_EQ(invoke(router, "storage_notices", nlohmann::json::object())->value_or(""), expected);
  const std::size_t events_before = shell.events().size() + next_shell.events().size();
  EXPECT_EQ(invoke(router, "storage_notice_dismiss", {{"kind", "database_reset"}})->value_or(""), "null");
  EXPECT_EQ(invoke(router, "storage_notices", nlohmann::json::object())->value_or(""), "[]");
  EXPECT_EQ(shell.events().size() + next_shell.events().size(), events_before + 1);
  EXPECT_FALSE(std::filesystem::exists(data_folder / "tallowen.db.bad-20260119T080000Z-2"));
  EXPECT_EQ(kv("database_reset_notice"), nlohmann::json::array());
}

// A start killed at any step of a damaged database's repair, also right after the set-aside and before the fresh
// store took the file's place: the next start finishes the repair, the damaged file and its journal are kept as
// they were, and the window is told of the copy with what the fresh store holds of it.
TEST_F(StartupTest, ARepairKilledAtAnyStepStillEndsWithTheNotice) {
  const std::filesystem::path file = data_folder / "tallowen.db";
  const std::filesystem::path aside = data_folder / "tallowen.db.bad-20260119T080000Z";
  std::string damaged;
  {
    auto db = store::open_db_in(data_folder);
    ASSERT_TRUE(db) << db.error();
    const store::DbLock lock = store::lock_db(*db);
    // Half the events without their local day: the opening of a sound file would fill them in.
    ASSERT_TRUE(store::execute(lock.connection(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                               "hard_lock, local_day) SELECT 'session ' || i, i, i + 1, 60, 1, 0, "
                               "CASE WHEN i % 2 = 0 THEN NULL ELSE 1 END FROM n"));
  }
  {
    const std::string sound = tallowen::test::read_file(file);
    damaged = sound.substr(0, sound.size() / 4096 * 3 / 4 * 4096);  // cut short: the last quarter of its pages gone
  }
  const auto steps = std::to_array<store::RepairStep>({store::RepairStep::rows_copied, store::RepairStep::notice_recorded,
                                                       store::RepairStep::journals_set_aside,
                                                       store::RepairStep::file_set_aside,
                                                       store::RepairStep::fresh_in_place});
  for (const store::RepairStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    for (const auto& entry : std::filesystem::directory_iterator(data_folder)) std::filesystem::remove_all(entry.path());
    tallowen::test::write_file(file, damaged);
    tallowen::test::write_file(data_folder / "tallowen.db-wal", "wal bytes");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const store::RepairHooks hooks{.record = runtime::keep_database_reset_problem,
                                     .reached = [step](store::RepairStep at) {
                                       if (at == step) ::kill(::getpid(), SIGKILL);
                                     }};
      (void)store::open_db_replacing_damaged(hooks);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    runtime::RecordingShell next_shell;
    runtime::App next(next_shell, {});
    StartupGate next_gate{router};
    ASSERT_TRUE(setup(next, next_gate));
    const std::vector<runtime::WindowProblem> problems = runtime::window_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, runtime::kDatabaseReset);
    EXPECT_EQ(problems[0].detail["file"], aside.string());
    EXPECT_EQ(problems[0].detail["reason"], "database disk image is malformed");
    {
      const store::DbLock lock = store::lock_db(*next.state<store::Db>());
      auto events = store::Statement::prepare(lock.connection(), "SELECT count(*) FROM focus_events");
      ASSERT_TRUE(events && events->step().value_or(false));
      EXPECT_GT(*events->column_i64(0), 0);
      EXPECT_EQ(problems[0].detail["kept_focus_events"], *events->column_i64(0));
    }
    EXPECT_TRUE(tallowen::test::read_file(aside) == damaged) << "the damaged file changed";
    EXPECT_EQ(tallowen::test::read_file(aside.string() + "-wal"), "wal bytes");
    EXPECT_FALSE(std::filesystem::exists(data_folder / "tallowen.db.new"));
    EXPECT_FALSE(std::filesystem::exists(aside.string() + "-2"));
    runtime::withdraw_window_problem(runtime::kDatabaseReset);
    runtime::set_window_problem_listener(nullptr);
  }
}

// A database that can be neither used nor moved aside (immutable): the start goes on with a store in memory, and
// the window is told which file and why (not kept: the next start looks again).
TEST_F(StartupTest, ADatabaseThatCannotBeMovedGivesAStoreInMemoryAndTheWindowIsTold) {
  tallowen::test::write_file(data_folder / "tallowen.db", std::string(4096, 'g'));
  tallowen::test::ImmutableFile immutable(data_folder / "tallowen.db");
  if (!immutable.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
  ASSERT_TRUE(set_up());
  const nlohmann::json notices = nlohmann::json::parse(invoke(router, "storage_notices", nlohmann::json::object())->value_or("[]"));
  ASSERT_EQ(notices.size(), 1u) << notices.dump();
  EXPECT_EQ(notices[0]["kind"], "database_unavailable");
  EXPECT_EQ(notices[0]["detail"]["file"], (data_folder / "tallowen.db").string());
  EXPECT_TRUE(notices[0]["detail"]["reason"].get<std::string>().starts_with("file is not a database; set aside "))
      << notices.dump();
  EXPECT_EQ(tallowen::test::read_file(data_folder / "tallowen.db"), std::string(4096, 'g'));
  EXPECT_TRUE(shell.main_window_exists());
  // The store in memory works for this run.
  EXPECT_EQ(invoke(router, "db_get_settings", nlohmann::json::object())->value_or(""), "{}");
}

TEST_F(StartupTest, RunBuildsSetsUpAndRunsTheEventLoop) {
  // Work queued for the main thread runs inside the event loop, before the later steps: it calls the installed
  // hooks; the call that needs the sessions is answered after the last step, and quits.
  auto replied = std::make_shared<std::promise<runtime::CommandReply>>();
  auto reply_future = replied->get_future();
  std::optional<runtime::CommandReply> sessions;
  bool unknown_routed = true;
  std::thread([&] {
    shell.run_on_main_thread([&] {
      const runtime::ShellHooks hooks = shell.assembly()->hooks;
      EXPECT_TRUE(hooks.invoke(runtime::Invocation{"db_get_settings", nlohmann::json::object(),
                                                   [replied](runtime::CommandReply answer) { replied->set_value(answer); }}));
      unknown_routed = hooks.invoke(runtime::Invocation{"db_get_settingsX", nlohmann::json::object(), {}});
      EXPECT_TRUE(hooks.invoke(runtime::Invocation{"get_sessions", nlohmann::json::object(),
                                                   [&](runtime::CommandReply answer) {
                                                     sessions = answer;
                                                     shell.request_exit(7);
                                                   }}));
    });
  }).join();
  EXPECT_EQ(run(app), 7);
  EXPECT_EQ(shell.calls(), (Calls{"build", "create_main_window", "show_window", "unminimize_window", "focus_window",
                                  "run_event_loop", "enable_autostart", "parse_shortcut Ctrl+Shift+L",
                                  "register_shortcut Ctrl+Shift+L", "parse_shortcut Ctrl+Shift+H",
                                  "register_shortcut Ctrl+Shift+H", "parse_shortcut Ctrl+Shift+M",
                                  "register_shortcut Ctrl+Shift+M", "create_tray", "request_exit"}));
  ASSERT_EQ(reply_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reply_future.get().value_or(""), "{}");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->value_or(""), "[]");
  EXPECT_FALSE(unknown_routed);
}

TEST_F(StartupTest, FirstShowFollowsTheStartKindAndTheLaunchSetting) {
  const store::Db& store = open_store();
  struct Case {
    WindowDecision decision;
    Calls arguments;
    std::optional<nlohmann::json> launch;  // none: no settings row
    bool shown;
  };
  const Case cases[] = {
      {WindowDecision::none, {}, std::nullopt, true},
      {WindowDecision::none, {}, false, true},  // a start by hand always shows
      {WindowDecision::none, {"--autostart"}, std::nullopt, true},
      {WindowDecision::none, {"--autostart"}, true, true},
      {WindowDecision::none, {"--autostart"}, false, false},
      {WindowDecision::none, {"--autostart"}, "false", true},  // not a boolean
      {WindowDecision::none, {"--autostart"}, 0, true},
      {WindowDecision::none, {"--autostart"}, nullptr, true},
      {WindowDecision::none, {"--Autostart"}, false, true},    // exact, case-sensitive
      {WindowDecision::none, {"--autostart=1"}, false, true},  // whole argument
      {WindowDecision::none, {"--updated", "--autostart"}, false, false},
      {WindowDecision::keep_hidden, {}, true, false},
      {WindowDecision::keep_hidden, {"--updated"}, std::nullopt, false},
      {WindowDecision::show, {"--autostart"}, false, true},
  };
  for (const Case& c : cases) {
    {
      const store::DbLock lock = store::lock_db(store);
      ASSERT_TRUE(store::execute(lock.connection(), "DELETE FROM kv WHERE key = 'settings'"));
      if (c.launch) {
        ASSERT_TRUE(store::kv_set_json(lock.connection(), "settings", {{"launch", *c.launch}}));
      }
    }
    runtime::RecordingShell fresh_shell;
    runtime::App fresh(fresh_shell, c.arguments);
    first_show(fresh, store, c.decision);
    EXPECT_EQ(fresh_shell.main_window_exists(), c.shown)
        << static_cast<int>(c.decision) << " " << (c.arguments.empty() ? "" : c.arguments.back()) << " "
        << (c.launch ? c.launch->dump() : "absent");
  }
}

TEST_F(StartupTest, ALaunchSettingThatIsNotAnObjectMeansShow) {
  const store::Db& store = open_store();
  set_kv("settings", "launch=false");
  runtime::RecordingShell fresh_shell;
  runtime::App fresh(fresh_shell, {"--autostart"});
  first_show(fresh, store, WindowDecision::none);
  EXPECT_TRUE(fresh_shell.main_window_exists());
}

}  // namespace
}  // namespace tallowen::app::test

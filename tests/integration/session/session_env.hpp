// What the session engine's tests run in: a temporary system root (hosts file, blocker socket) and data folder
// set in the environment, a test clock, the captured log, a recording shell behind the application handle and
// a real local store.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "store/database.hpp"
#include "integration/session/temporary_sysroot.hpp"
#include "platform/clock.hpp"
#include "platform/pipe.hpp"
#include "session/session.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {

inline constexpr uint64_t kSessionStart = 1'700'000'000'000;

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    environment_.set("TALLOWEN_SYSROOT", root_.path().string());
    environment_.set("XDG_DATA_HOME", (root_.path() / "data").string());
    std::filesystem::create_directories(root_.path() / "etc");
    auto db = tallowen::store::open_db_in(root_.path() / "store");
    if (!db) throw std::runtime_error(db.error());
    app_.manage("Db", *db);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path hosts_file() const { return root_.path() / "etc" / "hosts"; }
  std::filesystem::path session_file() const {
    return root_.path() / "data" / std::string(config::kIdentifier) / "session.json";
  }
  // Makes the hosts file impossible to open for writing, as for an unelevated process.
  void hosts_not_writable() const { std::filesystem::create_directories(hosts_file()); }
  tallowen::store::Db& db() { return *app_.state<tallowen::store::Db>(); }

  ScopedEnvironment environment_;
  TempDir root_;
  std::shared_ptr<platform::TestClock> clock_ = std::make_shared<platform::TestClock>(kSessionStart);
  LogCapture log_;
  tallowen::runtime::RecordingShell shell_;
  tallowen::runtime::App app_{shell_, {}};
  ScopedClock clock_guard_{clock_};
};

// A running session started at kSessionStart unless told otherwise.
inline tallowen::records::ActiveSession make_session(std::string name, uint32_t total_seconds,
                                                    std::vector<std::string> executables,
                                                    std::vector<std::string> sites,
                                                    uint64_t start = kSessionStart) {
  tallowen::records::StartSessionInput input;
  input.name = std::move(name);
  input.total_seconds = total_seconds;
  input.executables = std::move(executables);
  input.sites = std::move(sites);
  return tallowen::session::new_active_session(std::move(input), start);
}

}  // namespace tallowen::test

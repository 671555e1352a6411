// Programs started and left running: the installer the blocker service starts, and the desktop application it
// starts again in the console user's session after an update. Each starts from an argument vector (never a
// shell) in a session of its own, is never waited for, and leaves no zombie behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// The user signed in at the console: logind's active session of seat0.
struct ConsoleUser {
  uint32_t uid = 0;
  std::string session;  // logind's session id
  std::string display;  // the X display of that session, when it has one
};

// Reads <sysroot>/run/systemd/seats/seat0 (and the active session's file). Fails with "no interactive session is
// signed in" when the seat has no active user.
Result<ConsoleUser> active_console_user();

struct DetachedStart {
  std::vector<std::string> argv;  // argv[0] is the program's full path
  // Started as that user (groups, ids, and an environment of its own: HOME, USER, LOGNAME, SHELL, PATH,
  // XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, DISPLAY) instead of inheriting this process's account and
  // environment.
  std::optional<ConsoleUser> user;
};

// Starts the program and answers its process id once exec succeeded. Errors: "message (os error N)".
Result<int> start_detached(const DetachedStart& start);

}  // namespace tallowen::platform

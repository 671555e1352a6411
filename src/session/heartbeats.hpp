// The heartbeats that tell the account service what runs on this device while an account is signed in: every
// 30 s each unfinished session is reported (a reported one again only after 300 s), an ended one is reported
// ended, and a heartbeat answered {"forceEnd": true} stops its session here (hard lock or not); every 300 s the
// device itself says it is alive. Failures reach the log at debug level only; nothing is shown to the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/session.hpp"
#include "runtime/app.hpp"
#include "session/session.hpp"
#include "store/database.hpp"

namespace tallowen::session {

inline constexpr std::chrono::seconds kSessionHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kHeartbeatResend{300};
inline constexpr std::chrono::seconds kDeviceHeartbeatPeriod{300};

// The ticks of a loop on the injectable clock's monotonic time: the first at the start, then one on every
// whole period from the start; missed ticks are dropped.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds period, int64_t start_ns);
  // True when a tick fell due (one, however many were missed); the next is then the first one after now.
  bool take(int64_t now_ns);
  int64_t next_ns() const { return next_ns_; }

 private:
  int64_t period_ns_;
  int64_t start_ns_;
  int64_t next_ns_;
};

// The heartbeat body of one session (keys in byte order when written); `originEventId` only for a session
// started by a schedule block.
nlohmann::json session_heartbeat_body(const records::SessionView& view, std::string_view device_id,
                                      std::string_view device_name);

// The session heartbeat's state across passes: the reported sessions with the monotonic instant of their last
// accepted (or, once accepted, last attempted) heartbeat.
class SessionHeartbeat {
 public:
  SessionHeartbeat(runtime::App& app, SessionState state);

  // One pass at the clock's time.
  void run_pass();
  const std::map<uint64_t, int64_t>& reported() const { return reported_; }

 private:
  void pass(const store::Db& db);
  // Ends the session the service asked to stop, as a stop would, and reports its end.
  void force_stop(const store::Db& db, uint64_t id);

  runtime::App& app_;
  SessionState state_;
  std::map<uint64_t, int64_t> reported_;
};

// One device heartbeat: nothing without a stored token.
void device_heartbeat_pass(const store::Db& db);

// Runs `pass` on every tick of the period (the first at once) until the token stops.
void run_on_ticks(std::chrono::nanoseconds period, std::stop_token stop, const std::function<void()>& pass);

void session_heartbeat_loop(runtime::App& app, SessionState state, std::stop_token stop);
void device_heartbeat_loop(runtime::App& app, std::stop_token stop);

// Start-up: the session heartbeat loop; the device loops (the device heartbeat).
void spawn_session_heartbeat(runtime::App& app, const SessionState& state);
void spawn_device_loops(runtime::App& app);

}  // namespace tallowen::session

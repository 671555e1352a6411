// The weekly schedule runner: every 5 seconds it lets the weekly report decide whether to notify, then starts
// a focus session for the schedule block due now (today's one-off override, else today's weekly blocks) that
// lasts until the wall clock shows the block's end, at most once per block, day and account unless the start
// was refused because another session runs or an update installs. The blocks started are kept in the store, so
// a restart inside a block never starts it again (a block the user ended stays ended); a block passed over or
// whose start failed is remembered for this run only, and tried again after a restart. Log target: tallowen::session.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "records/account.hpp"
#include "records/session.hpp"
#include "runtime/app.hpp"
#include "session/session.hpp"
#include "store/database.hpp"

namespace tallowen::session {

inline constexpr std::chrono::milliseconds kSchedulePeriod{5'000};

// How the runner starts a session (start_focus_session in the program).
using ScheduleStarter = std::function<tallowen::Result<SessionView>(runtime::App&, const SessionState&,
                                                                    records::StartSessionInput)>;

// The runner's memory between passes: the blocks dealt with today by the signed-in account, those started as
// stored and every block dealt with in this run (a start that could not be stored still happens once a run).
class ScheduleRunner {
 public:
  ScheduleRunner(runtime::App& app, SessionState state, ScheduleStarter start);

  // One pass at the clock's current time.
  void run_pass();

 private:
  // Marks the block started today, in this run and in the store.
  void remember_started(const store::Db& store, const std::string& user_id, const std::string& day,
                        const std::string& key);

  runtime::App& app_;
  SessionState state_;
  ScheduleStarter start_;
  std::unordered_set<std::string> started_;
  std::optional<std::string> memory_of_;  // the account and the date `started_` belongs to
};

// A pass at once, then one every 5 seconds from the start (missed ticks dropped), until the token stops.
void schedule_runner(runtime::App& app, SessionState state, std::stop_token stop);

}  // namespace tallowen::session

#include "session/schedule_runner.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "records/schedule.hpp"
#include "runtime/notify.hpp"
#include "session/commands.hpp"
#include "session/schedule.hpp"
#include "session/tick.hpp"
#include "session/time_math.hpp"
#include "store/kv.hpp"

namespace tallowen::session {
namespace {

constexpr std::string_view kScheduleTarget = "tallowen::session";

// What one pass reads from the store, all at once under the database lock.
struct StoredSchedule {
  std::optional<std::string> user_id;  // of the signed-in account
  std::vector<std::string> started;    // the blocks that account dealt with on the day
  bool active = true;
  std::vector<records::SchedEvt> weekly;
  std::vector<records::BlEntry> blocklists;
  nlohmann::json today_override;
  std::vector<std::string> invite_targets;
};

StoredSchedule read_stored_schedule(const store::Db& store, const std::string& day) {
  StoredSchedule stored;
  const store::DbLock lock = store::lock_db(store);
  store::Connection& connection = lock.connection();
  if (auto account = store::load_account_row(connection)) {
    stored.started = store::load_started_blocks(connection, account->user_id, day);
    stored.user_id = std::move(account->user_id);
  }
  stored.active = store::load_schedule_active(connection);
  stored.weekly = records::schedule_events_from_value(store::kv_get_json(connection, "schedules"))
                      .value_or(std::vector<records::SchedEvt>{});
  stored.blocklists = records::blocklists_from_value(store::kv_get_json(connection, "blocklists"))
                          .value_or(std::vector<records::BlEntry>{});
  stored.today_override = store::kv_get_json(connection, "schedule_override");
  const nlohmann::json targets = store::kv_get_json(connection, "invite_targets");
  if (targets.is_array() && std::all_of(targets.begin(), targets.end(), [](const auto& v) { return v.is_string(); }))
    for (const auto& target : targets) stored.invite_targets.push_back(target.get<std::string>());
  return stored;
}

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

ScheduleRunner::ScheduleRunner(runtime::App& app, SessionState state, ScheduleStarter start)
    : app_(app), state_(std::move(state)), start_(std::move(start)) {}

void ScheduleRunner::run_pass() {
  runtime::send_weekly_report(app_);

  const tallowen::platform::Clock& clock = tallowen::platform::clock();
  const int64_t now_ms = clock.wall_ms();
  const tallowen::platform::LocalTime now = clock.local_time(now_ms);
  const auto weekday = static_cast<uint32_t>(now.weekday);
  const auto seconds = static_cast<uint32_t>(now.hour * 3600 + now.minute * 60 + now.second);
  const std::string today = fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day);

  const store::Db* store = app_.state<store::Db>();
  if (store == nullptr) return;
  const StoredSchedule stored = read_stored_schedule(*store, today);
  if (!stored.user_id || !stored.active) return;
  const std::string& user_id = *stored.user_id;
  if (const std::string memory = user_id + '\n' + today; memory_of_ != memory) {
    started_.clear();
    memory_of_ = memory;
  }
  started_.insert(stored.started.begin(), stored.started.end());

  const std::optional<records::SchedEvt> override_block =
      session::todays_override(stored.today_override, today, weekday);
  const std::vector<records::SchedEvt> candidates =
      override_block ? std::vector<records::SchedEvt>{*override_block}
                     : session::events_for_weekday(stored.weekly, weekday);
  std::vector<records::SchedEvt> due = session::due_schedule_events(candidates, seconds, started_);
  if (due.empty()) return;
  std::stable_sort(due.begin(), due.end(), [](const records::SchedEvt& a, const records::SchedEvt& b) {
    if (a.hard != b.hard) return a.hard;
    return a.start < b.start;
  });
  const records::SchedEvt& block = due.front();
  const std::string key = session::block_key(block);

  // The block ends when the wall clock first shows its end on this date, whatever the clocks did since midnight.
  const int64_t local_midnight = tallowen::platform::civil_seconds(now) - seconds;
  const int64_t end_ms =
      tallowen::platform::first_instant_reaching(clock, now_ms, local_midnight + int64_t{block.end} * 60);
  const auto whole_seconds = [](int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); };
  const int64_t left = whole_seconds(end_ms) - whole_seconds(now_ms);
  const uint32_t remaining = clamp_u32(static_cast<uint64_t>(std::max<int64_t>(left, 0)));
  if (remaining <= 59) {
    started_.insert(key);
    return;
  }

  const session::BlocklistTargets targets = session::blocklist_targets(block.bl, stored.blocklists);
  if (targets.executables.empty() && targets.sites.empty()) {
    tallowen::platform::log_warn(kScheduleTarget, "schedule: {} block '{}' has no targets (blocklist missing/empty) — skipping",
                                 block.hard ? "hard" : "soft", block.title.value_or("Focus"));
    started_.insert(key);
    return;
  }

  records::StartSessionInput input;
  input.name = block.title && !blank(*block.title) ? *block.title : targets.name.value_or("Focus");
  input.total_seconds = remaining;
  input.executables = targets.executables;
  input.sites = targets.sites;
  input.hard_lock = block.hard;
  input.breaks_on = false;
  input.break_len_seconds = 0;
  input.break_every_seconds = 0;
  if (!override_block) input.origin_event_id = block.id;
  input.invite_device_ids = block.deviceIds ? *block.deviceIds : stored.invite_targets;
  const std::string name = input.name;

  const tallowen::Result<SessionView> started = start_(app_, state_, std::move(input));
  if (started) {
    remember_started(*store, user_id, today, key);
    tallowen::platform::log_info(kScheduleTarget, "schedule: auto-started '{}' for {}s (hard_lock={})", name, remaining,
                                 block.hard);
  } else if (started.error() == kUpdatingRefusal) {
    tallowen::platform::log_info(kScheduleTarget, "schedule: block '{}' due while Tallowen is updating — will retry",
                                 name);
  } else if (started.error() == "busy" || started.error() == "locked_in") {
    tallowen::platform::log_info(kScheduleTarget, "schedule: block '{}' due but a session is running — will retry", name);
  } else {
    tallowen::platform::log_warn(kScheduleTarget, "schedule: failed to auto-start '{}': {}", name, started.error());
    started_.insert(key);
  }
}

void ScheduleRunner::remember_started(const store::Db& store, const std::string& user_id, const std::string& day,
                                      const std::string& key) {
  started_.insert(key);
  const store::DbLock lock = store::lock_db(store);
  if (auto saved = store::remember_started_block(lock.connection(), user_id, day, key); !saved) {
    tallowen::platform::log_warn(kScheduleTarget, "schedule: block {} could not be remembered: {}", key,
                                 saved.error());
  }
}

void schedule_runner(runtime::App& app, SessionState state, std::stop_token stop) {
  ScheduleRunner runner(app, std::move(state),
                        [](runtime::App& runner_app, const SessionState& sessions, records::StartSessionInput input) {
                          return start_focus_session(runner_app, sessions, std::move(input), std::nullopt);
                        });
  const auto started = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    try {
      runner.run_pass();
    } catch (const std::exception& error) {
      tallowen::platform::log_warn(kScheduleTarget, "schedule pass failed: {}", error.what());
    }
    wait_for_next_tick(started, kSchedulePeriod, stop);
  }
}

}  // namespace tallowen::session

/*
 * A pass advances the sessions and refreshes the site block under the session mutex, then ends
 * blocked programs and drains the web redirects with the mutex released. It takes the mutex again
 * only to book what was found, and the list may have changed by then, so sessions are matched by
 * runtime id and the clock is read anew. Room attempts and the window events for kills and
 * redirects go out after the mutex is dropped. The accounting functions work only on the lists and
 * the time they are given; those for service hits follow the same pattern but are not called by
 * the pass.
 */
#include "session/tick.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/kv.hpp"
#include "runtime/notify.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "session/time_math.hpp"
#include "session/session_file.hpp"
#include "session/site_block.hpp"
#include "session/order_push.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;

// The end is exclusive: at exactly `ends_at_ms` a session no longer counts as running, even if its
// phase has not moved on yet.
bool running_until(const ActiveSession& session, uint64_t now) {
  return session.phase == SessionPhase::running && now < session.ends_at_ms;
}

// Eligible for a kill or redirect attempt: running, unexpired, in a study room, past its start grace.
bool attempt_eligible(const ActiveSession& session, uint64_t now) {
  return running_until(session, now) && session.friend_focus_room_id && session.attempt_grace_until_ms <= now;
}

// Dereferences the room id, so callers must first have checked that the session has one.
RoomAttempt attempt_of(const ActiveSession& session, uint64_t observed_at_ms, AttemptKind kind) {
  return RoomAttempt{*session.friend_focus_room_id, session.started_at_ms, observed_at_ms, kind};
}

// Seconds left of a running session as the notices count them.
uint64_t remaining_seconds(const ActiveSession& session, uint64_t now) {
  // Returning here keeps the unsigned subtraction below from wrapping.
  if (session.ends_at_ms <= now) return 0;
  const uint64_t left = session.ends_at_ms - now;
  // Rounds up, so 300,001 ms left counts as 301 seconds and 1 ms as 1. The cap at the total holds
  // when the clock was set back and more time than the whole session seems to be left.
  return std::min<uint64_t>(session.total_seconds, left / 1000 + (left % 1000 != 0 ? 1 : 0));
}

// The halfway and five-minutes-left notices of a running session, each once.
void show_due_notices(runtime::App& app, ActiveSession& session, uint64_t now) {
  const uint64_t remaining = remaining_seconds(session, now);
  const uint64_t elapsed = session.total_seconds > remaining ? session.total_seconds - remaining : 0;
  // Sessions under ten minutes get no halfway notice. At exactly 600 seconds both notices fall due
  // together, with 300 seconds elapsed and 300 left. Each flag is set before its notice is shown,
  // so an exception while showing it does not bring it up again.
  if (session.total_seconds >= 600 && !session.notified_half && 2 * elapsed >= session.total_seconds) {
    session.notified_half = true;
    const runtime::NoticeText text = runtime::halfway_notice(runtime::interface_language(app));
    runtime::notify(app, "nHalf", text.title, text.body);
  }
  // The total must exceed 300 seconds, or a five-minute session would announce its last five
  // minutes as it starts.
  if (remaining <= 300 && session.total_seconds >= 301 && !session.notified_last5) {
    session.notified_last5 = true;
    const runtime::NoticeText text = runtime::last_five_minutes_notice(runtime::interface_language(app));
    runtime::notify(app, "nLast5", text.title, text.body);
  }
}

}  // namespace

// ---- evidence accounting ---------------------------------------------------------------------------------

std::vector<KillTarget> collect_kill_targets(std::span<const ActiveSession> sessions) {
  std::vector<KillTarget> targets;
  for (const ActiveSession& session : sessions) {
    // The set is held by value, so the targets stay usable after the mutex is released, whatever
    // happens to the sessions.
    if (session.phase == SessionPhase::running) targets.push_back(KillTarget{session.exe_set, session.runtime_id});
  }
  return targets;
}

std::vector<RoomAttempt> account_kills(std::span<ActiveSession> sessions, std::span<const KillTarget> targets,
                                       std::span<const blocking::ProcessEntry> terminated, uint64_t now) {
  std::vector<RoomAttempt> attempts;
  for (ActiveSession& session : sessions) {
    if (!running_until(session, now)) continue;
    const auto target = std::ranges::find(targets, session.runtime_id, &KillTarget::runtime_id);
    // A session that joined the list after the targets were taken has none and gets no credit for
    // this termination pass.
    if (target == targets.end()) continue;
    const auto targeted = [&](const blocking::ProcessEntry& entry) {
      return target->exe_set.contains(entry.blocklist_name);
    };
    // Counts processes, not names: three ended processes of one program add 3 to the total but
    // yield a single attempt below. Two sessions that block the same program are both credited.
    const auto count = static_cast<uint64_t>(std::ranges::count_if(terminated, targeted));
    session.killed_total = saturating_add(session.killed_total, count);
    if (count > 0 && session.attempt_grace_until_ms <= now && session.friend_focus_room_id) {
      attempts.push_back(attempt_of(session, now, AttemptKind::app));
    }
  }
  return attempts;
}

std::vector<std::pair<uint64_t, uint64_t>> running_session_ids(std::span<const ActiveSession> sessions, uint64_t now) {
  std::vector<std::pair<uint64_t, uint64_t>> ids;
  for (const ActiveSession& session : sessions) {
    if (!running_until(session, now) || session.exe_set.empty()) continue;
    ids.emplace_back(session.started_at_ms, session.runtime_id);
  }
  return ids;
}

namespace {

// Both numbers must match. A service hit carries only the start time as its session id, so the
// runtime id is what shows that the session in the list is still the one asked about.
bool asked_about(const ActiveSession& session, std::span<const std::pair<uint64_t, uint64_t>> requests) {
  return std::ranges::any_of(requests, [&](const auto& request) {
    return request.first == session.started_at_ms && request.second == session.runtime_id;
  });
}

}  // namespace

void credit_service_hits(std::span<ActiveSession> sessions, std::span<const std::pair<uint64_t, uint64_t>> requests,
                         std::span<const records::BlockedStart> hits, uint64_t now) {
  for (ActiveSession& session : sessions) {
    // Neither the age of a hit nor the start grace matters here, unlike in
    // attempts_from_service_hits: an older hit still raises the total.
    if (!asked_about(session, requests) || !running_until(session, now)) continue;
    const auto count = static_cast<uint64_t>(std::ranges::count_if(hits, [&](const records::BlockedStart& hit) {
      // The session id ties the hit to this session; the wall clock may have stepped since its start.
      return hit.session_id == session.started_at_ms && hit.observed_at_ms < session.ends_at_ms;
    }));
    session.killed_total = saturating_add(session.killed_total, count);
  }
}

std::vector<RoomAttempt> attempts_from_service_hits(std::span<const ActiveSession> sessions,
                                                    std::span<const std::pair<uint64_t, uint64_t>> requests,
                                                    std::span<const records::BlockedStart> hits, uint64_t now) {
  std::vector<RoomAttempt> attempts;
  for (const ActiveSession& session : sessions) {
    if (!asked_about(session, requests)) continue;
    std::optional<uint64_t> latest;
    for (const records::BlockedStart& hit : hits) {
      if (hit.session_id != session.started_at_ms) continue;
      const uint64_t seen = hit.observed_at_ms;
      // The test for a hit from the future comes first, as `now - seen` would wrap otherwise. With
      // `now` at 100,000, a hit at 70,001 is 29,999 ms old and passes, while one at 70,000 is
      // dropped.
      if (seen > now || now - seen > kHitFreshMs || seen < session.attempt_grace_until_ms ||
          seen >= session.ends_at_ms) {
        continue;
      }
      latest = std::max(latest.value_or(0), seen);
    }
    if (!latest) continue;
    if (!running_until(session, now) || !session.friend_focus_room_id) continue;
    // The attempt carries the time of the hit, not the time of this call.
    attempts.push_back(attempt_of(session, *latest, AttemptKind::app));
  }
  return attempts;
}

std::vector<RoomAttempt> attempts_from_redirects(std::span<const ActiveSession> sessions,
                                                 std::span<const friction::RedirectRecord> records, uint64_t now) {
  std::vector<RoomAttempt> attempts;
  for (const ActiveSession& session : sessions) {
    const bool named = std::ranges::any_of(records, [&](const friction::RedirectRecord& record) {
      return std::ranges::find(record, session.runtime_id) != record.end();
    });
    // However many records name a session, it yields one attempt.
    if (named && attempt_eligible(session, now)) attempts.push_back(attempt_of(session, now, AttemptKind::website));
  }
  return attempts;
}

// ---- the tick ------------------------------------------------------------------------------------------------

SessionTicker::SessionTicker(runtime::App& app, SessionState state, tallowen::platform::ProcessTable& processes,
                             std::function<std::vector<friction::RedirectRecord>()> take_redirects, uint32_t user)
    : app_(app),
      state_(std::move(state)),
      processes_(processes),
      take_redirects_(std::move(take_redirects)),
      user_(user) {}

// The pass takes the mutex through here alone, which keeps the count of takes right.
SessionGuard SessionTicker::take_lock() {
  ++lock_takes_;
  return state_.lock();
}

void SessionTicker::run_pass() {
  // Counted before the work, so the first pass is number 1, and a pass that throws still moves the
  // periodic steps of pass() forward.
  ++passes_;
  lock_takes_ = 0;
  try {
    pass();
  } catch (const std::exception& error) {
    logging::log_warn(kTarget, "session tick pass failed: {}", error.what());
  } catch (...) {
    logging::log_warn(kTarget, "session tick pass failed: {}", "unknown error");
  }
}

void SessionTicker::pass() {
  // An application that is ending (a quit, an update, its program removed) sends no order and ends no program.
  if (runtime::APP_EXITING.load()) return;
  blocking::ExeNameSet kill_union;
  std::vector<KillTarget> targets;
  uint64_t epoch_sample = 0;
  {
    const SessionGuard guard = take_lock();
    const uint64_t now = tallowen::platform::clock().now_ms();
    bool changed = false;
    for (ActiveSession& session : guard->sessions) {
      // Phase and recorded flag are noted before the session advances, since the checks below
      // detect a change by comparing with them.
      const SessionPhase before = session.phase;
      const bool was_recorded = session.recorded;
      if (advance_session(app_, session, now)) {
        changed = true;  // a session completed in this pass gets no other notice
        continue;
      }
      if (session.phase == SessionPhase::completed) {
        if (!session.recorded) record_focus_event(app_, session, true, now);
        // The phase step retries the write itself; whichever attempt succeeded, the file must learn of it now,
        // or a restart would write the focus event a second time.
        if (session.recorded && !was_recorded) changed = true;
        continue;
      }
      if (session.phase != SessionPhase::running) continue;
      // On a break before and running now means the break ended in this step, which the file must
      // learn of.
      if (before == SessionPhase::on_break) changed = true;
      show_due_notices(app_, session, now);
    }
    // Runs after all sessions have advanced, so the sites of one that completed in this pass
    // already drop out of the union.
    apply_site_block(*guard);
    // Any change is written at once, otherwise every tenth pass, about five seconds at the loop's
    // period. The enforcement push below comes every twentieth, about ten seconds.
    if (changed || passes_ % 10 == 0) persist_sessions(guard->sessions);
    if (!guard->sessions.empty() && passes_ % 20 == 0) push_app_enforcement(app_, *guard);
    targets = collect_kill_targets(guard->sessions);
    for (const KillTarget& target : targets) kill_union.insert(target.exe_set.begin(), target.exe_set.end());
    // Sampled with the targets, before evidence is gathered, so the attempts reported below carry
    // the epoch they belong to even if it moves on meanwhile.
    epoch_sample = store::LOCAL_DATA_EPOCH.load();
  }

  const SessionPeers peers = session_peers(app_);
  // Done without the mutex, so that searching and ending processes does not hold up other users of
  // the session list.
  const std::vector<blocking::ProcessEntry> killed =
      blocking::terminate_processes_by_name(kill_union, user_, kill_refusals_, processes_);
  if (!killed.empty()) {
    std::vector<RoomAttempt> attempts;
    {
      const SessionGuard guard = take_lock();
      const uint64_t now = tallowen::platform::clock().now_ms();
      // Uses the targets from before the termination but the time after it: a session that ended
      // in between is not credited.
      attempts = account_kills(guard->sessions, targets, killed, now);
      persist_sessions(guard->sessions);
    }
    peers.rooms->record_room_attempts(app_, epoch_sample, std::move(attempts));
    nlohmann::json report = nlohmann::json::array();
    for (const blocking::ProcessEntry& entry : killed)
      report.push_back(nlohmann::json::array({entry.pid, entry.blocklist_name}));
    app_.shell().emit("session-event", {{"kind", "killed"}, {"killed", std::move(report)}});
  }

  // The queue is drained here, so each record is handled by one pass. If an earlier step throws,
  // the records stay queued for the next.
  const std::vector<friction::RedirectRecord> redirects = take_redirects_();
  if (!redirects.empty()) {
    std::vector<RoomAttempt> attempts;
    uint64_t count = 0;
    {
      const SessionGuard guard = take_lock();
      const uint64_t now = tallowen::platform::clock().now_ms();
      attempts = attempts_from_redirects(guard->sessions, redirects, now);
      for (const friction::RedirectRecord& record : redirects) {
        bool matched = false;
        for (ActiveSession& session : guard->sessions) {
          // Looser than the attempts above: a running session is counted without a study room and
          // within its start grace. A record naming two sessions raises both their counts but adds
          // only 1 to the number sent to the window.
          if (session.phase != SessionPhase::running || std::ranges::find(record, session.runtime_id) == record.end()) {
            continue;
          }
          session.site_hit_count = saturating_add(session.site_hit_count, 1);
          matched = true;
        }
        if (matched) ++count;
      }
    }
    peers.rooms->record_room_attempts(app_, epoch_sample, std::move(attempts));
    if (count > 0) app_.shell().emit("session-event", {{"kind", "redirected"}, {"count", count}});
  }
}

// The period must not be zero. With 500 ms, an elapsed 1,730 ms gives a wait of 270, and exactly
// 1,000 gives a full 500 rather than 0, so a tick is not run twice. A negative elapsed time waits
// until the start itself.
std::chrono::nanoseconds until_next_tick(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds period) {
  if (elapsed.count() < 0) return -elapsed;
  return period - elapsed % period;
}

void session_tick_loop(runtime::App& app, SessionState state, std::stop_token stop) {
  logging::log_info(kTarget, "session tick loop starting ({}ms)", kTickPeriod.count());
  SessionTicker ticker(app, std::move(state));
  // Taken once, before the first pass, so ticks stay on a fixed grid and the length of a pass does
  // not add up as drift.
  const auto started = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    ticker.run_pass();
    wait_for_next_tick(started, kTickPeriod, stop);
  }
}

void wait_for_next_tick(std::chrono::steady_clock::time_point started, std::chrono::nanoseconds period,
                        std::stop_token stop) {
  const auto wait = until_next_tick(std::chrono::steady_clock::now() - started, period);
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The mutex is local and nothing notifies the condition, so the predicate stays false and a
  // spurious wake goes back to waiting. Only the timeout or a stop request ends the wait, which
  // lets the loop shut down without sitting out the period.
  woken.wait_for(lock, stop, wait, [] { return false; });
}

}  // namespace tallowen::session

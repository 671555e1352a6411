#include "session/loops.hpp"

#include <utility>

#include "store/kv.hpp"
#include "session/ipc.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "session/peers.hpp"
#include "session/tick.hpp"

namespace tallowen::session {

EvidenceCollector::EvidenceCollector(runtime::App& app, SessionState state, HitCollector collect)
    : app_(app), state_(std::move(state)), collect_(std::move(collect)) {}

bool EvidenceCollector::run_pass() {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  uint64_t epoch = 0;
  {
    // Taken directly: an update in progress does not stop the collection.
    SessionGuard guard = state_.lock();
    pairs = running_session_ids(guard->sessions, tallowen::platform::clock().now_ms());
    epoch = store::LOCAL_DATA_EPOCH.load();
  }
  if (pairs.empty()) return false;

  std::vector<uint64_t> ids;
  ids.reserve(pairs.size());
  for (const auto& pair : pairs) ids.push_back(pair.first);
  // A collector that throws counts as a collection that did not complete.
  tallowen::Result<std::vector<records::BlockedStart>> hits = tallowen::fail("collection did not complete");
  try {
    hits = collect_(ids);
  } catch (...) {
  }
  if (!hits) {
    if (!unavailable_) {
      tallowen::platform::log_debug(kTarget, "{}", kEvidenceUnavailable);
      unavailable_ = true;
    }
    return true;
  }
  unavailable_ = false;
  if (store::LOCAL_DATA_EPOCH.load() != epoch) return true;

  std::vector<RoomAttempt> attempts;
  {
    SessionGuard guard = state_.lock();
    const uint64_t now = tallowen::platform::clock().now_ms();
    credit_service_hits(guard->sessions, pairs, *hits, now);
    attempts = attempts_from_service_hits(guard->sessions, pairs, *hits, now);
  }
  if (!attempts.empty()) session_peers(app_).rooms->record_room_attempts(app_, epoch, std::move(attempts));
  return true;
}

void service_attempt_evidence_loop(runtime::App& app, SessionState state, std::stop_token stop) {
  EvidenceCollector collector(app, std::move(state), [](std::span<const uint64_t> ids) {
    return session::take_enforcement_hits(ids);
  });
  const auto started = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    collector.run_pass();
    wait_for_next_tick(started, kEvidencePeriod, stop);
  }
}

void spawn_session_loops(runtime::App& app, const SessionState& state) {
  app.spawn_loop("service_attempt_evidence_loop",
                 [&app, state](std::stop_token stop) { service_attempt_evidence_loop(app, state, std::move(stop)); });
  app.spawn_loop("session_tick_loop",
                 [&app, state](std::stop_token stop) { session_tick_loop(app, state, std::move(stop)); });
}

}  // namespace tallowen::session

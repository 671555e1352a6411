// The background loops of the session engine started at start-up: the session tick and the evidence loop,
// which collects the blocker service's terminations for the running sessions once a second, counts them as
// the sessions' kills and hands fresh ones of study-room sessions to the attempt reporter. Log target:
// tallowen::session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "runtime/app.hpp"
#include "platform/result.hpp"
#include "records/pipe.hpp"
#include "session/session.hpp"

namespace tallowen::session {

inline constexpr std::chrono::milliseconds kEvidencePeriod{1'000};
inline constexpr std::string_view kEvidenceUnavailable =
    "service attempt evidence unavailable; GUI enforcement remains active";

// Asks the blocker service for the hits of these session ids (take_enforcement_hits in the program).
using HitCollector =
    std::function<tallowen::Result<std::vector<records::BlockedStart>>(std::span<const uint64_t> session_ids)>;

// One evidence pass after another; remembers whether the service's outage was already logged.
class EvidenceCollector {
 public:
  EvidenceCollector(runtime::App& app, SessionState state, HitCollector collect);

  // One pass: nothing is asked without a running session that blocks programs; hits gathered across a change of
  // the local account data are dropped. Answers whether the service was asked.
  bool run_pass();
  bool unavailable_logged() const { return unavailable_; }

 private:
  runtime::App& app_;
  SessionState state_;
  HitCollector collect_;
  bool unavailable_ = false;
};

// The evidence loop: a pass at once, then one every whole second from the start, until the token stops.
void service_attempt_evidence_loop(runtime::App& app, SessionState state, std::stop_token stop);

// Starts the evidence loop and then the session tick as background loops of the application.
void spawn_session_loops(runtime::App& app, const SessionState& state);

}  // namespace tallowen::session

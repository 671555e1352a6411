// What the account client needs of the session engine: the session list under the session mutex, for the
// sign-out (which refuses while a session runs and empties the list) and for the reconciliation of account data
// (which empties the list after it replaced or wiped the local data). The application implements these over
// its session state; tests use a fake.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "records/session.hpp"

namespace tallowen::cloud {

// The session list while the session mutex is held; the mutex is released when this object is destroyed.
class HeldSessions {
 public:
  virtual ~HeldSessions() = default;
  // The phase of every session of the list, in list order.
  virtual std::vector<records::SessionPhase> phases() const = 0;
  // Empties the list and deletes the persisted session file (sign-out).
  virtual void clear_and_forget() = 0;
  // Empties the list and persists the empty list (reconciliation that changed the local data).
  virtual void clear_and_persist() = 0;
};

class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // Waits for the session mutex (first come, first served) and hands over the list it guards.
  virtual std::unique_ptr<HeldSessions> lock_sessions() = 0;
};

// True when a session of the list is running or on a break.
inline bool any_session_active(const HeldSessions& sessions) {
  const std::vector<records::SessionPhase> phases = sessions.phases();
  return std::any_of(phases.begin(), phases.end(),
                     [](records::SessionPhase phase) { return phase != records::SessionPhase::completed; });
}

}  // namespace tallowen::cloud

// The session engine's side of the account client: the session list as the sign-out and the reconciliation of
// account data need it, held under the session mutex.
#pragma once

#include <memory>

#include "cloud/session_hooks.hpp"
#include "session/session.hpp"

namespace tallowen::session {

// The list of a session state behind the account client's interface; each lock waits for the session mutex.
class SessionListHooks final : public cloud::SessionHooks {
 public:
  explicit SessionListHooks(SessionState state) : state_(std::move(state)) {}
  std::unique_ptr<cloud::HeldSessions> lock_sessions() override;

 private:
  SessionState state_;
};

}  // namespace tallowen::session

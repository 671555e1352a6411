#include "session/account.hpp"

#include <utility>
#include <vector>

#include "session/session_file.hpp"

namespace tallowen::session {

namespace {

// The list behind the held mutex.
class HeldList final : public cloud::HeldSessions {
 public:
  explicit HeldList(SessionGuard guard) : guard_(std::move(guard)), inner_(*guard_) {}

  std::vector<records::SessionPhase> phases() const override {
    std::vector<records::SessionPhase> phases;
    phases.reserve(inner_.sessions.size());
    for (const ActiveSession& session : inner_.sessions) phases.push_back(session.phase);
    return phases;
  }
  void clear_and_forget() override {
    inner_.sessions.clear();
    clear_persisted_sessions();
  }
  void clear_and_persist() override {
    inner_.sessions.clear();
    persist_sessions(inner_.sessions);
  }

 private:
  SessionGuard guard_;
  SessionInner& inner_;
};

}  // namespace

std::unique_ptr<cloud::HeldSessions> SessionListHooks::lock_sessions() {
  return std::make_unique<HeldList>(state_.lock());
}

}  // namespace tallowen::session

// Focus invitations on the session engine's side: the task that sends a new session's invitations and leaves
// the outcome in the notification inbox, and the receiver that asks the account service every 5 s for the
// invitations pending for this device and announces each new one once (event "focus-invite", an inbox notice
// and a desktop notification). Also the real peers behind the engine's seams for invitations and the report
// of a session's end. Log target: tallowen::session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "cloud/invitations.hpp"
#include "records/account.hpp"
#include "runtime/app.hpp"
#include "session/peers.hpp"
#include "session/session.hpp"

namespace tallowen::session {

inline constexpr std::chrono::seconds kInvitePollPeriod{5};
inline constexpr std::chrono::milliseconds kInvitePollTimeout{5'000};
inline constexpr int64_t kMinAnnouncedSeconds = 31;
inline constexpr int kMaxToastAttempts = 3;

// The send's view of the session list (list_sessions) and a real pause.
cloud::InviteSendHooks invite_send_hooks(runtime::App& app, const SessionState& state);

// Sends the invitations and, while an owner is known, adds the notice `notice_id` with the outcome (nothing for
// "session_ended" or "account_changed").
void send_focus_invites_checked(runtime::App& app, const records::FocusInviteSendInput& input,
                                const std::string& notice_id, const std::optional<std::string>& owner,
                                const cloud::InviteSendHooks& hooks);

// The receiver's memory across passes. A poll unanswered after `poll_limit` counts as failed.
class FocusInviteReceiver {
 public:
  explicit FocusInviteReceiver(runtime::App& app, std::chrono::milliseconds poll_limit = kInvitePollTimeout)
      : app_(app), poll_limit_(poll_limit) {}
  // One poll and its announcements.
  void pass();

 private:
  void announce(const nlohmann::json& invite, const std::optional<std::string>& owner);

  runtime::App& app_;
  std::chrono::milliseconds poll_limit_;
  std::set<std::string> announced_;
  std::set<std::string> toasted_;
  std::map<std::string, int> toast_attempts_;
};

// The whole minutes an invitation announces: its remaining seconds rounded up, at least 1.
int64_t invite_minutes(int64_t remaining_seconds);

// Start-up: the empty InviteInbox (state), then the receiver loop.
void manage_focus_invites(runtime::App& app);
void spawn_focus_invite_receiver(runtime::App& app);

// The seams' real implementations.
class CloudRemoteSessionEnd final : public RemoteSessionEnd {
 public:
  void spawn_remote_session_end(runtime::App& app, uint64_t session_id) override;
};

class CloudFocusInvites final : public FocusInviteStarter {
 public:
  void start_focus_invites(runtime::App& app, records::FocusInviteSendInput input, std::string notice_id,
                           std::optional<std::string> owner_user_id) override;
};

}  // namespace tallowen::session

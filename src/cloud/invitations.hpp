// Focus invitations on the account client's side: sending the invitations of one session to the account's
// other devices (with up to three attempts) and summing up how they were delivered; the inbox of invitations
// pending for this device, filled by the invite receiver's polls; accepting and declining an invitation; and
// the report, in the background, that a session of this device ended. Log target: tallowen::cloud.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/request.hpp"
#include "records/account.hpp"
#include "runtime/app.hpp"
#include "runtime/events.hpp"
#include "store/database.hpp"

namespace tallowen::cloud {

inline constexpr std::size_t kMaxInviteTargets = 50;
inline constexpr uint32_t kMinInviteSeconds = 60;
inline constexpr uint32_t kMaxInviteSeconds = 86'400;
inline constexpr std::size_t kMaxInviteNameChars = 120;
inline constexpr int kInviteAttempts = 3;
inline constexpr std::string_view kInviteInboxName = "tallowen::cloud::InviteInbox";

// ---- sending -------------------------------------------------------------------------------------------------

// The POST "/focus-invites" body: targets sorted and de-duplicated (more than 50 fail with
// "too_many_invite_targets"), the duration clamped to 60..86400, "endsAt" as given or now plus the duration
// ("+00:00" offset), the name cut to 120 code points and left out when absent.
Result<nlohmann::json> invite_send_body(const records::FocusInviteSendInput& input, std::string_view device_id);

// The reply's "invited" (0 unless a non-negative integer) and the number of "delivery" entries of each status.
records::InviteDelivery count_invite_deliveries(const nlohmann::json& reply);

// What a send needs of the session engine and of time.
struct InviteSendHooks {
  // True while the session whose decimal id is given is listed active.
  std::function<bool(std::string_view session_id)> session_active;
  // Waits before a further attempt (2 s, then 4 s).
  std::function<void(std::chrono::seconds)> pause;
};

// Sends the invitations of one session: six zeros at once without targets; else "not_authenticated",
// "too_many_invite_targets", "session_ended", "account_changed" or the failure text of map_api_error.
Result<records::InviteDelivery> send_focus_invites(const store::Db& db, runtime::EventSink& events,
                                                   const records::FocusInviteSendInput& input,
                                                   const InviteSendHooks& hooks);

// ---- the inbox of pending invitations ----------------------------------------------------------------------

// The invitations of the last good poll and the token it was made with (managed state "InviteInbox"); the
// copies share one list.
class InviteInbox {
 public:
  void replace(std::string owner, std::vector<nlohmann::json> invites);
  void clear();
  // The invitations when `token` is the owner, else none.
  std::vector<nlohmann::json> visible_to(const std::optional<std::string>& token) const;

 private:
  struct Content {
    std::mutex mutex;
    std::optional<std::string> owner;
    std::vector<nlohmann::json> invites;
  };
  std::shared_ptr<Content> content_ = std::make_shared<Content>();
};

// The outcome of a poll taken in: the new list, or none when the poll failed and was handled.
using InvitePollOutcome = std::optional<std::vector<nlohmann::json>>;

// Takes in one poll of GET "/focus-invites/pending" made with `context`, under AUTH_LOCK: "account_changed"
// when the context is no longer the signed-in one; a reply replaces the inbox; a 401 clears the token, a 404
// "ACCOUNT_NOT_FOUND" signs out locally, any other failure is logged.
Result<InvitePollOutcome> apply_invite_poll(const store::Db& db, runtime::EventSink& events, InviteInbox& inbox,
                                            const AuthContext& context,
                                            const ApiResult<nlohmann::json>& poll);

// The pending invitations of the current sign-in (what the last good poll returned); no request, no lock but
// the inbox's.
std::vector<nlohmann::json> pending_invites(const InviteInbox& inbox);

// The string "id" members of the invitations.
std::set<std::string> collect_invite_ids(const std::vector<nlohmann::json>& invites);

// ---- accepting and declining -------------------------------------------------------------------------------

// Judges an accept reply under AUTH_LOCK: "account_changed" unless the sign-in still matches `expected`; the
// reply's "invite" value, or "missing_invite"; a failure through handle_auth_error.
Result<nlohmann::json> finish_invite_accept(const store::Db& db, runtime::EventSink& events,
                                            const records::AuthScope& expected,
                                            const ApiResult<nlohmann::json>& reply);

// Commands; each answers JSON text.
// `focus_invite_accept` {id, expected}: the accepted invitation.
Result<std::string> focus_invite_accept(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `focus_invite_decline` {id}: null.
Result<std::string> focus_invite_decline(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);

// ---- the end of a session ------------------------------------------------------------------------------------

// Reports the end of a session of this device in a task of its own; nothing without a stored token. Takes no
// AUTH_LOCK on the caller's thread (a start holds it while calling).
void spawn_remote_session_end(runtime::App& app, const store::Db& db, uint64_t session_id);

}  // namespace tallowen::cloud

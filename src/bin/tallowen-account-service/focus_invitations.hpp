// The local account service's focus invitations, held in memory: a device of an account invites the account's
// other devices to a running focus; desktop devices collect the invitations pending for them by polling,
// accept or decline them; an invitation stops being pending once answered, once its focus ends (the inviting
// device reports the session's end) or once its end time passed. A device that accepted follows the inviting
// session: when that session ends, the heartbeat of the session the device started after accepting is told to
// stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"
#include "bin/tallowen-account-service/activity.hpp"

namespace tallowen::account_service {

// Most target devices one invitation request may name.
inline constexpr std::size_t kMaxInviteTargetsPerRequest = 50;

class FocusInvitations {
 public:
  // POST /focus-invites {"sessionId", "durationSeconds", "endsAt", "hardLock", "targetDeviceIds",
  // "fromDeviceId", "sessionName"?}: 201 {"invited", "delivery": [{"deviceId", "status"}]}. `devices` are the
  // account's paired devices (GET /devices entries). A target that is not one of them is "unavailable";
  // a desktop device is "polling", any other "push_unavailable".
  Reply send(const std::string& user_id, const std::vector<nlohmann::json>& devices, const nlohmann::json& body);
  // GET /focus-invites/pending: {"invites": [...]} for the calling device, oldest first.
  Reply pending(const std::string& user_id, std::string_view device_id);
  // POST /focus-invites/{id}/accept: {"invite": ...}; 404 unknown (or another device's), 409 already
  // declined, 410 ended or expired.
  Reply accept(const std::string& user_id, std::string_view device_id, std::string_view invite_id);
  // POST /focus-invites/{id}/decline: {"declined": true}; same refusals as accept, except that declining twice
  // passes.
  Reply decline(const std::string& user_id, std::string_view device_id, std::string_view invite_id);

  // The inviting device reported the end of `session_id`: its invitations end and the devices that joined it
  // are told to stop.
  void session_ended(const std::string& user_id, std::string_view device_id, std::string_view session_id);
  // A session heartbeat from a device: true when it is the session the device started after accepting an
  // invitation whose focus has ended since.
  bool joined_focus_ended(const std::string& user_id, const nlohmann::json& heartbeat);

  // For tests: every invitation of the account with its "state" ("pending", "accepted", "declined", "ended"
  // before an answer, "joined_ended" after an accept) and "targetDeviceId", in creation order.
  std::vector<nlohmann::json> invitations(const std::string& user_id) const;
  // For tests: the clock the service reads (wall milliseconds).
  void use_clock(std::function<int64_t()> now_ms);

 private:
  struct Invitation {
    nlohmann::json view;  // what a device is shown, without the remaining time
    std::string user_id;
    std::string target_device_id;
    std::string session_id;
    std::string from_device_id;
    int64_t ends_at_ms = 0;
    std::string state = "pending";
    std::optional<int64_t> accepted_at_ms;
    std::optional<std::string> joined_session_id;  // the accepting device's session, once it reported it
  };

  int64_t now_ms() const;
  nlohmann::json shown(const Invitation& invitation) const;
  // The invitation this device may answer, or the refusal.
  std::expected<Invitation*, Reply> answerable(const std::string& user_id, std::string_view device_id,
                                               std::string_view invite_id);

  mutable std::mutex mutex_;
  std::function<int64_t()> now_ms_;
  uint64_t next_id_ = 1;
  std::map<std::string, Invitation> invitations_;  // by id
  std::vector<std::string> order_;
};

// The answer of the focus-invitation routes, or none for any other method and path. `device_id` is the
// X-Tallowen-Device-Id header.
std::optional<Reply> focus_invitation_route(Accounts& accounts, FocusInvitations& invitations,
                                            std::string_view method, std::string_view path, std::string_view token,
                                            std::string_view device_id, const nlohmann::json& body);

// What the session routes mean for invitations, run before the activity routes answer: the end of an inviting
// session ends its invitations; a joined session's heartbeat after that end is told to stop.
void follow_focus_invitations(Accounts& accounts, FocusInvitations& invitations, Activity& activity,
                              std::string_view method, std::string_view path, std::string_view token,
                              const nlohmann::json& body);

}  // namespace tallowen::account_service

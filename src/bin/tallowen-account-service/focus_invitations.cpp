#include "bin/tallowen-account-service/focus_invitations.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/rfc3339.hpp"

namespace tallowen::account_service {

namespace {

// Slack between a device's accept and the start it reports for the session it then started.
constexpr int64_t kJoinSlackMs = 5'000;

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

int64_t FocusInvitations::now_ms() const {
  return now_ms_ ? now_ms_() : static_cast<int64_t>(tallowen::platform::clock().wall_ms());
}

void FocusInvitations::use_clock(std::function<int64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  now_ms_ = std::move(now_ms);
}

nlohmann::json FocusInvitations::shown(const Invitation& invitation) const {
  nlohmann::json view = invitation.view;
  view["remainingSeconds"] = std::max<int64_t>(0, (invitation.ends_at_ms - now_ms()) / 1000);
  view["state"] = invitation.state;
  return view;
}

Reply FocusInvitations::send(const std::string& user_id, const std::vector<nlohmann::json>& devices,
                             const nlohmann::json& body) {
  const auto session_id = string_member(body, "sessionId");
  const auto from_device = string_member(body, "fromDeviceId");
  const auto ends_at = string_member(body, "endsAt");
  const auto duration = body.find("durationSeconds");
  const auto hard_lock = body.find("hardLock");
  const auto targets = body.find("targetDeviceIds");
  if (!session_id || !from_device || !ends_at || duration == body.end() || !duration->is_number_unsigned() ||
      hard_lock == body.end() || !hard_lock->is_boolean() || targets == body.end() || !targets->is_array()) {
    return error_reply(400, "sessionId, durationSeconds, endsAt, hardLock, targetDeviceIds and fromDeviceId are "
                            "required.", "INVALID_INPUT");
  }
  if (targets->size() > kMaxInviteTargetsPerRequest) {
    return error_reply(400, "Too many target devices.", "TOO_MANY_TARGETS");
  }
  const auto ends_at_ms = tallowen::platform::parse_rfc3339_ms(*ends_at);
  if (!ends_at_ms) return error_reply(400, "endsAt must be an RFC 3339 time.", "INVALID_INPUT");
  std::map<std::string, const nlohmann::json*> paired;
  for (const nlohmann::json& device : devices) {
    if (auto id = string_member(device, "deviceId")) paired[*id] = &device;
  }
  std::string from_name = "Another device";
  if (const auto from = paired.find(*from_device); from != paired.end()) {
    if (auto name = string_member(*from->second, "name")) from_name = *name;
  }

  std::lock_guard lock(mutex_);
  uint64_t invited = 0;
  nlohmann::json delivery = nlohmann::json::array();
  std::set<std::string> seen;
  for (const nlohmann::json& target : *targets) {
    if (!target.is_string() || !seen.insert(target.get<std::string>()).second) continue;
    const std::string target_id = target.get<std::string>();
    const auto device = paired.find(target_id);
    if (device == paired.end() || target_id == *from_device) {
      delivery.push_back({{"deviceId", target_id}, {"status", "unavailable"}});
      continue;
    }
    Invitation invitation;
    const std::string id = fmt::format("fi-{}", next_id_++);
    invitation.user_id = user_id;
    invitation.target_device_id = target_id;
    invitation.session_id = *session_id;
    invitation.from_device_id = *from_device;
    invitation.ends_at_ms = *ends_at_ms;
    invitation.view = {{"id", id},
                       {"sessionId", *session_id},
                       {"fromDeviceId", *from_device},
                       {"fromDeviceName", from_name},
                       {"durationSeconds", *duration},
                       {"endsAt", *ends_at},
                       {"hardLock", *hard_lock}};
    if (auto name = string_member(body, "sessionName")) invitation.view["sessionName"] = *name;
    invitations_.emplace(id, std::move(invitation));
    order_.push_back(id);
    ++invited;
    const bool desktop = string_member(*device->second, "kind").value_or("desktop") == "desktop";
    delivery.push_back({{"deviceId", target_id}, {"status", desktop ? "polling" : "push_unavailable"}});
  }
  return Reply{201, nlohmann::json{{"invited", invited}, {"delivery", std::move(delivery)}}};
}

Reply FocusInvitations::pending(const std::string& user_id, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  const int64_t now = now_ms();
  nlohmann::json invites = nlohmann::json::array();
  for (const std::string& id : order_) {
    const Invitation& invitation = invitations_.at(id);
    if (invitation.user_id != user_id || invitation.target_device_id != device_id) continue;
    if (invitation.state != "pending" || invitation.ends_at_ms <= now) continue;
    invites.push_back(shown(invitation));
  }
  return Reply{200, nlohmann::json{{"invites", std::move(invites)}}};
}

std::expected<FocusInvitations::Invitation*, Reply> FocusInvitations::answerable(const std::string& user_id,
                                                                                std::string_view device_id,
                                                                                std::string_view invite_id) {
  const auto found = invitations_.find(std::string(invite_id));
  if (found == invitations_.end() || found->second.user_id != user_id ||
      found->second.target_device_id != device_id) {
    return std::unexpected(error_reply(404, "Invitation not found.", "INVITE_NOT_FOUND"));
  }
  Invitation& invitation = found->second;
  if (invitation.state == "ended" || invitation.state == "joined_ended") {
    return std::unexpected(error_reply(410, "This focus has ended on the other device.", "SESSION_ENDED"));
  }
  if (invitation.state == "pending" && invitation.ends_at_ms <= now_ms()) {
    return std::unexpected(error_reply(410, "This invitation has expired.", "INVITE_EXPIRED"));
  }
  return &invitation;
}

Reply FocusInvitations::accept(const std::string& user_id, std::string_view device_id, std::string_view invite_id) {
  std::lock_guard lock(mutex_);
  auto invitation = answerable(user_id, device_id, invite_id);
  if (!invitation) return invitation.error();
  Invitation& chosen = **invitation;
  if (chosen.state == "declined") {
    return error_reply(409, "This invitation is no longer pending: it was declined.", "INVITE_NOT_PENDING");
  }
  if (chosen.state == "pending") {
    chosen.state = "accepted";
    chosen.accepted_at_ms = now_ms();
  }
  return Reply{200, nlohmann::json{{"invite", shown(chosen)}}};
}

Reply FocusInvitations::decline(const std::string& user_id, std::string_view device_id, std::string_view invite_id) {
  std::lock_guard lock(mutex_);
  auto invitation = answerable(user_id, device_id, invite_id);
  if (!invitation) return invitation.error();
  Invitation& chosen = **invitation;
  if (chosen.state == "accepted") {
    return error_reply(409, "This invitation is no longer pending: it was accepted.", "INVITE_NOT_PENDING");
  }
  chosen.state = "declined";
  return Reply{200, nlohmann::json{{"declined", true}}};
}

void FocusInvitations::session_ended(const std::string& user_id, std::string_view device_id,
                                     std::string_view session_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, invitation] : invitations_) {
    if (invitation.user_id != user_id || invitation.from_device_id != device_id ||
        invitation.session_id != session_id) {
      continue;
    }
    if (invitation.state == "pending") invitation.state = "ended";
    if (invitation.state == "accepted") invitation.state = "joined_ended";
  }
}

bool FocusInvitations::joined_focus_ended(const std::string& user_id, const nlohmann::json& heartbeat) {
  const auto device_id = string_member(heartbeat, "deviceId");
  const auto session_id = string_member(heartbeat, "sessionId");
  const auto started = heartbeat.find("startedAt");
  if (!device_id || !session_id || started == heartbeat.end() || !started->is_number_integer()) return false;
  const int64_t started_at = started->get<int64_t>();
  std::lock_guard lock(mutex_);
  bool ended = false;
  for (auto& [id, invitation] : invitations_) {
    if (invitation.user_id != user_id || invitation.target_device_id != *device_id || !invitation.accepted_at_ms) {
      continue;
    }
    // The first session the device reports after accepting is the one that joined.
    if (!invitation.joined_session_id && started_at + kJoinSlackMs >= *invitation.accepted_at_ms) {
      invitation.joined_session_id = *session_id;
    }
    if (invitation.joined_session_id == *session_id && invitation.state == "joined_ended") ended = true;
  }
  return ended;
}

std::vector<nlohmann::json> FocusInvitations::invitations(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const std::string& id : order_) {
    const Invitation& invitation = invitations_.at(id);
    if (invitation.user_id != user_id) continue;
    nlohmann::json entry = invitation.view;
    entry["state"] = invitation.state;
    entry["targetDeviceId"] = invitation.target_device_id;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<Reply> focus_invitation_route(Accounts& accounts, FocusInvitations& invitations,
                                            std::string_view method, std::string_view path, std::string_view token,
                                            std::string_view device_id, const nlohmann::json& body) {
  constexpr std::string_view prefix = "/focus-invites";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  auto caller = accounts.identify(token);
  if (!caller) return caller.error();
  const std::string& user_id = caller->first;
  if (method == "POST" && rest.empty()) {
    const Reply listed = accounts.list_devices(token);
    std::vector<nlohmann::json> devices;
    if (listed.body && listed.body->contains("devices")) {
      for (const nlohmann::json& device : listed.body->at("devices")) devices.push_back(device);
    }
    return invitations.send(user_id, devices, body);
  }
  if (method == "GET" && rest == "/pending") return invitations.pending(user_id, device_id);
  if (method != "POST" || !rest.starts_with('/')) return std::nullopt;
  const std::string_view tail = rest.substr(1);
  const std::size_t slash = tail.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view invite_id = tail.substr(0, slash);
  const std::string_view action = tail.substr(slash + 1);
  if (action == "accept") return invitations.accept(user_id, device_id, invite_id);
  if (action == "decline") return invitations.decline(user_id, device_id, invite_id);
  return std::nullopt;
}

void follow_focus_invitations(Accounts& accounts, FocusInvitations& invitations, Activity& activity,
                              std::string_view method, std::string_view path, std::string_view token,
                              const nlohmann::json& body) {
  if (method != "POST" || (path != "/sessions/end" && path != "/sessions/heartbeat")) return;
  const auto device_id = string_member(body, "deviceId");
  const auto session_id = string_member(body, "sessionId");
  if (!device_id || !session_id) return;
  auto caller = accounts.identify(token);
  if (!caller) return;
  if (path == "/sessions/end") {
    invitations.session_ended(caller->first, *device_id, *session_id);
  } else if (invitations.joined_focus_ended(caller->first, body)) {
    activity.force_end_session(caller->first, *session_id);
  }
}

}  // namespace tallowen::account_service

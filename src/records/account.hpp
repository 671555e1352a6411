// Records exchanged with the account service and the web interface by the account client: service replies
// (sign-in, institution search), command arguments (scope, snapshot, focus invitation), the stored profile and
// the command results. Fields holding any JSON are written back as held, objects with keys in byte order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/json.hpp"

namespace tallowen::records {

using tallowen::Result;

// The account as the service describes it at sign-in.
struct PublicUser {
  std::string id;
  std::string email;
  std::optional<bool> emailVerified;

  static constexpr std::string_view json_name = "PublicUser";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &PublicUser::id, Presence::required),
                           field("email", &PublicUser::email, Presence::required),
                           field("emailVerified", &PublicUser::emailVerified, Presence::nullable_omittable));
  }
};

// The reply of a sign-in or registration.
struct AuthResponse {
  std::string token;
  PublicUser user;

  static constexpr std::string_view json_name = "AuthResponse";
  static constexpr auto json_fields() {
    return std::make_tuple(field("token", &AuthResponse::token, Presence::required),
                           field("user", &AuthResponse::user, Presence::required));
  }
};

// The signed-in user's profile as the client keeps it under `account_profile`.
struct AccountProfile {
  std::string userId;
  std::optional<std::string> displayName;

  static constexpr std::string_view json_name = "AccountProfile";
  static constexpr auto json_fields() {
    return std::make_tuple(field("userId", &AccountProfile::userId, Presence::required),
                           field("displayName", &AccountProfile::displayName, Presence::nullable));
  }
};

// The account scope the web interface claims for a command that changes account-owned data.
struct AuthScope {
  std::string userId;
  uint64_t generation = 0;

  static constexpr std::string_view json_name = "AuthScope";
  static constexpr auto json_fields() {
    return std::make_tuple(field("userId", &AuthScope::userId, Presence::required),
                           field("generation", &AuthScope::generation, Presence::required));
  }
};

// The account's copy of the user's data; the three data values are any JSON (null included).
struct SnapshotDto {
  nlohmann::json blocklists;
  nlohmann::json sessions;
  nlohmann::json schedules;
  int64_t revision = 0;

  static constexpr std::string_view json_name = "SnapshotDto";
  static constexpr auto json_fields() {
    return std::make_tuple(field("blocklists", &SnapshotDto::blocklists, Presence::required),
                           field("sessions", &SnapshotDto::sessions, Presence::required),
                           field("schedules", &SnapshotDto::schedules, Presence::required),
                           field("revision", &SnapshotDto::revision, Presence::required));
  }
};

// The institution search's answer; each item passes through unexamined.
struct UniversityResults {
  std::vector<nlohmann::json> items;

  static constexpr std::string_view json_name = "UniversityResults";
  static constexpr auto json_fields() {
    return std::make_tuple(field("items", &UniversityResults::items, Presence::required));
  }
};

// What the web interface asks to send as a focus invitation.
struct FocusInviteSendInput {
  std::string session_id;
  std::optional<std::string> session_name;
  uint32_t duration_seconds = 0;
  std::optional<std::string> ends_at;
  bool hard_lock = false;
  std::vector<std::string> target_device_ids;

  static constexpr std::string_view json_name = "FocusInviteSendInput";
  static constexpr auto json_fields() {
    using R = FocusInviteSendInput;
    return std::make_tuple(field("session_id", &R::session_id, Presence::required),
                           field("session_name", &R::session_name, Presence::nullable),
                           field("duration_seconds", &R::duration_seconds, Presence::required),
                           field("ends_at", &R::ends_at, Presence::nullable),
                           field("hard_lock", &R::hard_lock, Presence::required),
                           field("target_device_ids", &R::target_device_ids, Presence::required));
  }
};

// ---- results written for the web interface only ----------------------------------------------------------

struct DeviceList {
  std::vector<nlohmann::json> devices;
  std::optional<int64_t> max;
  std::string this_device_id;

  static constexpr std::string_view json_name = "DeviceList";
  static constexpr auto json_fields() {
    return std::make_tuple(field("devices", &DeviceList::devices, Presence::required),
                           field("max", &DeviceList::max, Presence::nullable),
                           field("this_device_id", &DeviceList::this_device_id, Presence::required));
  }
};

struct InviteDelivery {
  uint64_t invited = 0;
  uint64_t pushAccepted = 0;
  uint64_t pushUnavailable = 0;
  uint64_t pushFailed = 0;
  uint64_t unavailable = 0;
  uint64_t polling = 0;

  static constexpr std::string_view json_name = "InviteDelivery";
  static constexpr auto json_fields() {
    using R = InviteDelivery;
    return std::make_tuple(
        field("invited", &R::invited, Presence::required), field("pushAccepted", &R::pushAccepted, Presence::required),
        field("pushUnavailable", &R::pushUnavailable, Presence::required),
        field("pushFailed", &R::pushFailed, Presence::required),
        field("unavailable", &R::unavailable, Presence::required), field("polling", &R::polling, Presence::required));
  }
};

struct AuthState {
  uint64_t generation = 0;
  bool authenticated = false;
  std::optional<std::string> user_id;
  std::optional<std::string> email;

  static constexpr std::string_view json_name = "AuthState";
  static constexpr auto json_fields() {
    return std::make_tuple(field("generation", &AuthState::generation, Presence::required),
                           field("authenticated", &AuthState::authenticated, Presence::required),
                           field("user_id", &AuthState::user_id, Presence::nullable),
                           field("email", &AuthState::email, Presence::nullable));
  }
};

struct VerifyEmailInfo {
  bool alreadyVerified = false;
  std::optional<std::string> email;
  std::optional<uint32_t> expiresInMinutes;

  static constexpr std::string_view json_name = "VerifyEmailInfo";
  static constexpr auto json_fields() {
    return std::make_tuple(field("alreadyVerified", &VerifyEmailInfo::alreadyVerified, Presence::required),
                           field("email", &VerifyEmailInfo::email, Presence::nullable),
                           field("expiresInMinutes", &VerifyEmailInfo::expiresInMinutes, Presence::nullable));
  }
};

// The result of `onboarding_submit`: one object whose first key `kind` names the variant.
struct OnboardingOk {
  nlohmann::json record;  // the reply's "onboarding" object
};
struct OnboardingAgeBelowMinimum {
  uint32_t minAge = 16;
};
struct OnboardingOffline {};
struct OnboardingError {
  std::string message;
  bool permanent = false;
  std::optional<uint64_t> retryAfterSeconds;  // left out of the text when none
};
using OnboardingOutcome = std::variant<OnboardingOk, OnboardingAgeBelowMinimum, OnboardingOffline, OnboardingError>;

// ---- readers ---------------------------------------------------------------------------------------------

// Reply bodies (whole text; only white space may follow the record).
Result<AuthResponse> auth_response_from_json(std::string_view body);
Result<UniversityResults> university_results_from_json(std::string_view body);

// Parsed values (stored profile, command arguments).
Result<AccountProfile> account_profile_from_value(const nlohmann::json& value);
Result<AuthScope> auth_scope_from_value(const nlohmann::json& value);
Result<SnapshotDto> snapshot_from_value(const nlohmann::json& value);
Result<FocusInviteSendInput> focus_invite_send_input_from_value(const nlohmann::json& value);

// The argument `snapshot` of `command`: none when absent or null, else it must read as a `SnapshotDto`.
Result<std::optional<SnapshotDto>> read_snapshot_arg(const nlohmann::json& args, std::string_view command);
// The required argument `expected` of `command` as an `AuthScope`.
Result<AuthScope> read_auth_scope_arg(const nlohmann::json& args, std::string_view command);

// ---- writers (compact text, keys in declaration order) ---------------------------------------------------

std::string public_user_to_json(const PublicUser& user);
std::string account_profile_to_json(const AccountProfile& profile);
// The result of `auth_profile`: "null" without a profile.
std::string account_profile_response(const std::optional<AccountProfile>& profile);
// The value stored under `account_profile` (keys sorted when dumped: displayName, userId).
nlohmann::json account_profile_to_value(const AccountProfile& profile);
std::string snapshot_to_json(const SnapshotDto& snapshot);
std::string university_results_to_json(const UniversityResults& results);
std::string device_list_to_json(const DeviceList& list);
std::string invite_delivery_to_json(const InviteDelivery& delivery);
std::string auth_state_to_json(const AuthState& state);
std::string onboarding_outcome_to_json(const OnboardingOutcome& outcome);
std::string verify_email_info_to_json(const VerifyEmailInfo& info);

}  // namespace tallowen::records

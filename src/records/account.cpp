#include "records/account.hpp"

#include "records/command_args.hpp"

namespace tallowen::records {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

Result<AuthResponse> auth_response_from_json(std::string_view body) { return records::read_text<AuthResponse>(body); }

Result<UniversityResults> university_results_from_json(std::string_view body) {
  return records::read_text<UniversityResults>(body);
}

Result<AccountProfile> account_profile_from_value(const nlohmann::json& value) {
  return records::read_value<AccountProfile>(value);
}

Result<AuthScope> auth_scope_from_value(const nlohmann::json& value) { return records::read_value<AuthScope>(value); }

Result<SnapshotDto> snapshot_from_value(const nlohmann::json& value) { return records::read_value<SnapshotDto>(value); }

Result<FocusInviteSendInput> focus_invite_send_input_from_value(const nlohmann::json& value) {
  return records::read_value<FocusInviteSendInput>(value);
}

Result<std::optional<SnapshotDto>> read_snapshot_arg(const nlohmann::json& args, std::string_view command) {
  return read_optional_arg(args, command, "snapshot", snapshot_from_value);
}

Result<AuthScope> read_auth_scope_arg(const nlohmann::json& args, std::string_view command) {
  return read_required_arg(args, command, "expected", auth_scope_from_value);
}

std::string public_user_to_json(const PublicUser& user) { return records::write_text(user); }

std::string account_profile_to_json(const AccountProfile& profile) { return records::write_text(profile); }

std::string account_profile_response(const std::optional<AccountProfile>& profile) {
  return profile ? account_profile_to_json(*profile) : "null";
}

nlohmann::json account_profile_to_value(const AccountProfile& profile) { return records::to_value(profile); }

std::string snapshot_to_json(const SnapshotDto& snapshot) { return records::write_text(snapshot); }

std::string university_results_to_json(const UniversityResults& results) { return records::write_text(results); }

std::string device_list_to_json(const DeviceList& list) { return records::write_text(list); }

std::string invite_delivery_to_json(const InviteDelivery& delivery) { return records::write_text(delivery); }

std::string auth_state_to_json(const AuthState& state) { return records::write_text(state); }

std::string onboarding_outcome_to_json(const OnboardingOutcome& outcome) {
  records::Writer w;
  w.begin_object();
  w.key("kind");
  std::visit(Overloaded{
                 [&](const OnboardingOk& ok) {
                   w.string("ok");
                   w.key("record");
                   w.value(ok.record);
                 },
                 [&](const OnboardingAgeBelowMinimum& age) {
                   w.string("ageBelowMinimum");
                   w.key("minAge");
                   w.unsigned_integer(age.minAge);
                 },
                 [&](const OnboardingOffline&) { w.string("offline"); },
                 [&](const OnboardingError& error) {
                   w.string("error");
                   w.key("message");
                   w.string(error.message);
                   w.key("permanent");
                   w.boolean(error.permanent);
                   if (error.retryAfterSeconds) {
                     w.key("retryAfterSeconds");
                     w.unsigned_integer(*error.retryAfterSeconds);
                   }
                 },
             },
             outcome);
  w.end_object();
  return w.take();
}

std::string verify_email_info_to_json(const VerifyEmailInfo& info) { return records::write_text(info); }

}  // namespace tallowen::records

#include "cloud/profile.hpp"

#include <cstdint>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "records/command_args.hpp"
#include "records/json.hpp"

namespace tallowen::cloud {

namespace {

namespace platform = tallowen::platform;


// The member of an object reply, or null.
const nlohmann::json& member(const nlohmann::json& reply, const char* key) {
  static const nlohmann::json none;
  if (!reply.is_object()) return none;
  const auto found = reply.find(key);
  return found == reply.end() ? none : *found;
}

// A whole number of minutes within 32 bits; none otherwise.
std::optional<uint32_t> minutes_from(const nlohmann::json& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto minutes = value.get<uint64_t>();
    if (minutes <= kMax) return static_cast<uint32_t>(minutes);
  } else if (value.is_number_integer()) {
    const auto minutes = value.get<int64_t>();
    if (minutes >= 0 && static_cast<uint64_t>(minutes) <= kMax) return static_cast<uint32_t>(minutes);
  }
  return std::nullopt;
}

records::VerifyEmailInfo verification_from(const nlohmann::json& reply, bool read_expiry) {
  records::VerifyEmailInfo info;
  if (const auto& verified = member(reply, "alreadyVerified"); verified.is_boolean()) {
    info.alreadyVerified = verified.get<bool>();
  }
  if (const auto& email = member(reply, "email"); email.is_string()) info.email = email.get<std::string>();
  if (read_expiry) info.expiresInMinutes = minutes_from(member(reply, "expiresInMinutes"));
  return info;
}

// The display name a text gives: trimmed, none when blank.
std::optional<std::string> display_name_from(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// GET /me, and GET /onboarding when /me gives no display name; the account is re-checked after each reply.
ProfileOutcome refresh_account_profile(const store::Db& db, const AuthContext& context) {
  const auto me = cloud_get("/me", context.token);
  if (!ensure_same_session(db, context)) return std::optional<records::AccountProfile>{};
  if (!me) return std::unexpected(me.error());
  auto profile = account_profile_from_me(member(*me, "user"), context.user_id);
  if (!profile) return std::unexpected(ApiError{"invalid_account_profile", std::nullopt, std::nullopt, 0, 0});
  if (profile->displayName) return profile;
  const auto onboarding = cloud_get("/onboarding", context.token);
  if (!ensure_same_session(db, context)) return std::optional<records::AccountProfile>{};
  if (!onboarding) return std::unexpected(onboarding.error());
  profile->displayName = display_name_from(member(member(*onboarding, "onboarding"), "displayName"));
  return profile;
}

}  // namespace

std::optional<records::AccountProfile> load_account_profile(store::Connection& connection, std::string_view user_id) {
  auto profile = records::account_profile_from_value(store::kv_get_json(connection, "account_profile"));
  if (!profile || profile->userId != user_id) return std::nullopt;
  return std::move(*profile);
}

Result<std::optional<records::AccountProfile>> cached_account_profile(const store::Db& db, const AuthContext& context) {
  std::lock_guard auth(AUTH_LOCK);
  if (auto same = check_scope_locked(db, context.user_id, context.generation); !same) {
    return tallowen::fail(std::move(same.error()));
  }
  store::DbLock lock = store::lock_db(db);
  return load_account_profile(lock.connection(), context.user_id);
}

std::optional<records::AccountProfile> account_profile_from_me(const nlohmann::json& user, std::string_view user_id) {
  const nlohmann::json& id = member(user, "id");
  if (!id.is_string() || id.get_ref<const std::string&>() != user_id) return std::nullopt;
  return records::AccountProfile{std::string(user_id), display_name_from(member(user, "displayName"))};
}

Result<std::optional<records::AccountProfile>> store_account_profile(const store::Db& db, runtime::EventSink& events,
                                                                     const AuthContext& context,
                                                                     const ProfileOutcome& outcome) {
  std::lock_guard auth(AUTH_LOCK);
  if (auto same = check_scope_locked(db, context.user_id, context.generation); !same) {
    return tallowen::fail(std::move(same.error()));
  }
  if (!outcome) return tallowen::fail(handle_auth_error(db, events, outcome.error()));
  if (!*outcome) return std::optional<records::AccountProfile>{};
  const records::AccountProfile& profile = **outcome;
  store::DbLock lock = store::lock_db(db);
  if (auto written = store::kv_set_json(lock.connection(), "account_profile", records::account_profile_to_value(profile));
      !written) {
    return tallowen::fail(std::move(written.error()));
  }
  return *outcome;
}

Result<std::string> auth_verify_email_request(const store::Db& db, runtime::EventSink& events) {
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not signed in");
  const auto reply = cloud_post_json("/auth/verify-email/request", *token, nlohmann::json::object());
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return records::verify_email_info_to_json(verification_from(*reply, true));
}

Result<std::string> auth_verify_email(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto code = records::read_typed_arg<std::string>(args, "auth_verify_email", "code");
  if (!code) return tallowen::fail(std::move(code.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not signed in");
  const nlohmann::json body = {{"code", std::string(trim_unicode_white_space(*code))}};
  const auto reply = cloud_post_json("/auth/verify-email", *token, body);
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return records::verify_email_info_to_json(verification_from(*reply, false));
}

Result<std::string> auth_password_reset_request(const nlohmann::json& args) {
  auto email = records::read_typed_arg<std::string>(args, "auth_password_reset_request", "email");
  if (!email) return tallowen::fail(std::move(email.error()));
  const nlohmann::json body = {{"email", to_lower_unicode(trim_unicode_white_space(*email))}};
  platform::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", service_base_url(), "/auth/password/reset-request");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = records::dump(body);
  request.read_success_body = false;
  auto reply = http_client()->send(request);
  if (!reply) return tallowen::fail(fmt::format("network error: {}", reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return std::string("null");
  return tallowen::fail(parse_error_body(*reply).message);
}

Result<std::string> auth_profile(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto refresh = records::read_typed_arg<bool>(args, "auth_profile", "refresh");
  if (!refresh) return tallowen::fail(std::move(refresh.error()));
  const auto context = auth_context(db);
  if (!context) return std::string("null");
  auto profile = *refresh ? store_account_profile(db, events, *context, refresh_account_profile(db, *context))
                          : cached_account_profile(db, *context);
  if (!profile) return tallowen::fail(std::move(profile.error()));
  return records::account_profile_response(*profile);
}

}  // namespace tallowen::cloud

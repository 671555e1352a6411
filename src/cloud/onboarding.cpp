#include "cloud/onboarding.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/machine_facts.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"
#include "tallowen/config.hpp"

namespace tallowen::cloud {

namespace {

namespace platform = tallowen::platform;

constexpr std::string_view kLogTarget = "tallowen::cloud";

// Any JSON value, as the web interface passed it.
Result<nlohmann::json> any_value(const nlohmann::json& value) { return value; }

Result<nlohmann::json> body_arg(const nlohmann::json& args, std::string_view command) {
  return records::read_required_arg(args, command, "body", any_value);
}

// The reply body as JSON; empty or unparsable text reads as null.
nlohmann::json reply_json(const platform::HttpResponse& reply) {
  if (!reply.body || reply.body->empty()) return nullptr;
  nlohmann::json parsed = nlohmann::json::parse(*reply.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The reply's "minimumAge" when it is a whole number within 32 bits, else 16.
uint32_t minimum_age(const nlohmann::json& body) {
  constexpr uint32_t kDefault = 16;
  if (!body.is_object()) return kDefault;
  const auto found = body.find("minimumAge");
  if (found == body.end()) return kDefault;
  if (found->is_number_unsigned() && found->get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(found->get<uint64_t>());
  if (found->is_number_integer() && found->get<int64_t>() >= 0 &&
      found->get<int64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(found->get<int64_t>());
  return kDefault;
}

records::OnboardingOutcome refusal_outcome(const store::Db& db, runtime::EventSink& events, const AuthContext& context,
                                           const OnboardingReply& reply) {
  const std::optional<std::string> code = text_member(reply.body, "code");
  const std::string message = text_member(reply.body, "error").value_or(fmt::format("HTTP {}", reply.status));
  const auto error = [&](std::string text, bool permanent) {
    return records::OnboardingError{std::move(text), permanent, reply.retry_after};
  };
  if (code == "AGE_BELOW_MINIMUM") return records::OnboardingAgeBelowMinimum{minimum_age(reply.body)};
  switch (reply.status) {
    case 401:
      sign_out_locally(events, "onboarding submit");
      return error("unauthorized", false);
    case 400:
      return error(message, true);
    case 403:
      if (code == "EMAIL_NOT_VERIFIED") {
        handle_auth_error(db, events, ApiError{message, code, context.token, context.generation, 403});
        return error("email_not_verified", false);
      }
      return error(message, false);
    case 404:
      if (code == "ACCOUNT_NOT_FOUND") {
        forget_deleted_account(db, events, "onboarding submit");
        return error("unauthorized", true);
      }
      return error(message, true);
    default:
      return error(message, false);
  }
}

// The device's values, put over any of the same name, when the body is an object.
void add_onboarding_keys(nlohmann::json& body, const std::string& device_id) {
  if (!body.is_object()) return;
  body["deviceId"] = device_id;
  body["platform"] = platform::kDevicePlatform;
}

void add_funnel_keys(nlohmann::json& body, const store::Db& db) {
  if (!body.is_object()) return;
  body["platform"] = platform::kDevicePlatform;
  body["deviceId"] = device_identity(db);
  body["deviceName"] = device_name();
  if (auto version = windows_os_version()) body["osVersion"] = *version;
  body["appVersion"] = tallowen::config::kVersion;
}

platform::HttpRequest json_post(std::string_view path, const nlohmann::json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", service_base_url(), path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = records::dump(body);
  return request;
}

bool ascii_alphanumeric(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<records::OnboardingOutcome> onboarding_scope_check(const store::Db& db, const AuthContext& context) {
  std::lock_guard auth(AUTH_LOCK);
  if (auto same = check_scope_locked(db, context.user_id, context.generation); !same) return tallowen::fail("account_changed");
  return records::OnboardingOffline{};
}

Result<records::OnboardingOutcome> onboarding_outcome(const store::Db& db, runtime::EventSink& events,
                                                      const AuthContext& context, const OnboardingReply& reply) {
  std::lock_guard auth(AUTH_LOCK);
  if (auto same = check_scope_locked(db, context.user_id, context.generation); !same) return tallowen::fail("account_changed");
  if (!reply.success) return refusal_outcome(db, events, context, reply);
  if (!reply.body.is_object()) return tallowen::fail("invalid_onboarding_response");
  const auto record = reply.body.find("onboarding");
  if (record == reply.body.end() || !record->is_object()) return tallowen::fail("invalid_onboarding_response");
  return records::OnboardingOk{*record};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // a four-byte sequence is a surrogate pair
  }
  return units;
}

std::string form_url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(byte);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> onboarding_submit(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "onboarding_submit";
  auto body = body_arg(args, kCommand);
  if (!body) return tallowen::fail(std::move(body.error()));
  auto expected = records::read_auth_scope_arg(args, kCommand);
  if (!expected) return tallowen::fail(std::move(expected.error()));
  auto context = auth_context(db);
  if (!context) return tallowen::fail(std::move(context.error()));
  if (context->generation != expected->generation || context->user_id != expected->userId)
    return tallowen::fail("account_changed");

  const std::string device_id = device_identity(db);
  add_onboarding_keys(*body, device_id);
  platform::HttpRequest request = json_post("/onboarding", *body);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", context->token)});
  request.headers.push_back({"X-Tallowen-Device-Id", device_id});

  auto reply = http_client()->send(request);
  Result<records::OnboardingOutcome> outcome;
  if (!reply) {
    platform::log_debug(kLogTarget, "onboarding submit could not reach the server: {}", reply.error());
    outcome = onboarding_scope_check(db, *context);
  } else {
    const bool success = reply->status >= 200 && reply->status <= 299;
    outcome = onboarding_outcome(db, events, *context,
                                 OnboardingReply{success, reply_json(*reply), reply->status, retry_after_seconds(*reply)});
  }
  if (!outcome) return tallowen::fail(std::move(outcome.error()));
  return records::onboarding_outcome_to_json(*outcome);
}

Result<std::string> funnel_track(const store::Db& db, const nlohmann::json& args) {
  auto body = body_arg(args, "funnel_track");
  if (!body) return tallowen::fail(std::move(body.error()));
  add_funnel_keys(*body, db);
  platform::HttpRequest request = json_post("/funnel/track", *body);
  request.read_success_body = false;
  const auto reply = http_client()->send(request);
  if (!reply) {
    platform::log_debug(kLogTarget, "funnel track could not reach the server: {}", reply.error());
    return std::string("false");
  }
  return std::string(reply->status >= 200 && reply->status <= 299 ? "true" : "false");
}

Result<std::string> universities_search(const nlohmann::json& args) {
  auto query = records::read_typed_arg<std::string>(args, "universities_search", "query");
  if (!query) return tallowen::fail(std::move(query.error()));
  const std::string_view trimmed = trim_unicode_white_space(*query);
  const std::size_t units = utf16_length(trimmed);
  if (units < 2 || units > 80) return tallowen::fail("invalid_university_query");

  platform::HttpRequest request;
  request.url = fmt::format("{}/universities?q={}", service_base_url(), form_url_encode(trimmed));
  request.timeout = kUniversitySearchTimeout;
  const auto reply = http_client()->send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return tallowen::fail("university_search_unavailable");
  if (!reply->body) return tallowen::fail("invalid_university_results");
  auto results = records::university_results_from_json(*reply->body);
  if (!results) return tallowen::fail("invalid_university_results");
  return records::university_results_to_json(*results);
}

}  // namespace tallowen::cloud

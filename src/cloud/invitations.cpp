#include "cloud/invitations.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "cloud/feedback.hpp"
#include "cloud/heartbeats.hpp"
#include "platform/clock.hpp"
#include "platform/rfc3339.hpp"
#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"

namespace tallowen::cloud {

namespace {

constexpr std::string_view kLogTarget = "tallowen::cloud";
constexpr std::string_view kStatuses[] = {"push_accepted", "push_unavailable", "push_failed", "unavailable",
                                          "polling"};

std::optional<store::AccountRow> account_row(const store::Db& db) {
  const store::DbLock lock = store::lock_db(db);
  return store::load_account_row(lock.connection());
}

// The first `limit` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// "2026-01-02T03:04:05.678+00:00", the fraction left out when the instant is a whole second.
std::string rfc3339_zero_offset(uint64_t epoch_ms) {
  const platform::Rfc3339Form form{.fraction = platform::Rfc3339Fraction::when_not_whole, .zone = "+00:00"};
  return platform::format_rfc3339(static_cast<int64_t>(epoch_ms), form).value_or("");
}

// An optional "+" and decimal digits within 64 bits.
std::optional<uint64_t> parse_session_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool retryable(const ApiError& error) {
  return error.status == 0 || error.status == 429 || error.status >= 500;
}

bool token_is(const std::string& held) {
  const auto now = load_cloud_token();
  return now && *now == held;
}

Result<std::string> invite_id_arg(const nlohmann::json& args, std::string_view command) {
  return records::read_typed_arg<std::string>(args, command, "id");
}

}  // namespace

// ---- sending -------------------------------------------------------------------------------------------------

Result<nlohmann::json> invite_send_body(const records::FocusInviteSendInput& input, std::string_view device_id) {
  std::vector<std::string> targets = input.target_device_ids;
  std::ranges::stable_sort(targets);
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.size() > kMaxInviteTargets) return tallowen::fail("too_many_invite_targets");
  const uint32_t seconds = std::clamp(input.duration_seconds, kMinInviteSeconds, kMaxInviteSeconds);
  const std::string ends_at =
      input.ends_at ? *input.ends_at
                    : rfc3339_zero_offset(tallowen::platform::clock().now_ms() + static_cast<uint64_t>(seconds) * 1000);
  nlohmann::json body = {{"sessionId", input.session_id},    {"durationSeconds", seconds},
                         {"endsAt", ends_at},                {"hardLock", input.hard_lock},
                         {"targetDeviceIds", std::move(targets)}, {"fromDeviceId", std::string(device_id)}};
  if (input.session_name) body["sessionName"] = first_code_points(*input.session_name, kMaxInviteNameChars);
  return body;
}

records::InviteDelivery count_invite_deliveries(const nlohmann::json& reply) {
  records::InviteDelivery counts;
  if (!reply.is_object()) return counts;
  if (const auto invited = reply.find("invited"); invited != reply.end() && invited->is_number_unsigned()) {
    counts.invited = invited->get<uint64_t>();
  }
  const auto delivery = reply.find("delivery");
  if (delivery == reply.end() || !delivery->is_array()) return counts;
  uint64_t* slots[] = {&counts.pushAccepted, &counts.pushUnavailable, &counts.pushFailed, &counts.unavailable,
                       &counts.polling};
  for (const nlohmann::json& entry : *delivery) {
    if (!entry.is_object()) continue;
    const auto status = entry.find("status");
    if (status == entry.end() || !status->is_string()) continue;
    for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
      if (status->get_ref<const std::string&>() == kStatuses[i]) ++*slots[i];
    }
  }
  return counts;
}

Result<records::InviteDelivery> send_focus_invites(const store::Db& db, runtime::EventSink& events,
                                                   const records::FocusInviteSendInput& input,
                                                   const InviteSendHooks& hooks) {
  if (input.target_device_ids.empty()) return records::InviteDelivery{};
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  const std::string device_id = device_identity(db);
  Result<nlohmann::json> body = invite_send_body(input, device_id);
  if (!body) return tallowen::fail(std::move(body.error()));
  const std::string& session_id = body->at("sessionId").get_ref<const std::string&>();

  for (int attempt = 1; attempt <= kInviteAttempts; ++attempt) {
    if (attempt > 1) {
      hooks.pause(std::chrono::seconds(2 * (attempt - 1)));
      if (!hooks.session_active(session_id)) return tallowen::fail("session_ended");
      if (!token_is(*token)) return tallowen::fail("account_changed");
    }
    ApiResult<nlohmann::json> reply = cloud_post_with_device("/focus-invites", *token, device_id, *body);
    if (!token_is(*token)) return tallowen::fail("account_changed");
    if (!reply) {
      if (attempt < kInviteAttempts && retryable(reply.error())) {
        tallowen::platform::log_warn(kLogTarget, "focus invite attempt {} failed ({}), retrying", attempt,
                                     reply.error().status);
        continue;
      }
      return tallowen::fail(map_api_error(db, events, reply.error()));
    }
    if (!hooks.session_active(session_id)) {
      if (const auto id = parse_session_id(session_id); id && token_is(*token)) end_remote_session(db, *id);
      return tallowen::fail("session_ended");
    }
    const records::InviteDelivery counts = count_invite_deliveries(*reply);
    tallowen::platform::log_info(
        kLogTarget,
        "focus invites session={} requested={} invited={} push_accepted={} push_unavailable={} push_failed={} "
        "unavailable={} polling={}",
        nlohmann::json(session_id).dump(), body->at("targetDeviceIds").size(), counts.invited, counts.pushAccepted,
        counts.pushUnavailable, counts.pushFailed, counts.unavailable, counts.polling);
    return counts;
  }
  return tallowen::fail("account_changed");  // not reached: the third attempt always returns
}

// ---- the inbox of pending invitations ----------------------------------------------------------------------

void InviteInbox::replace(std::string owner, std::vector<nlohmann::json> invites) {
  std::lock_guard lock(content_->mutex);
  content_->owner = std::move(owner);
  content_->invites = std::move(invites);
}

void InviteInbox::clear() {
  std::lock_guard lock(content_->mutex);
  content_->owner.reset();
  content_->invites.clear();
}

std::vector<nlohmann::json> InviteInbox::visible_to(const std::optional<std::string>& token) const {
  std::lock_guard lock(content_->mutex);
  if (!token || content_->owner != token) return {};
  return content_->invites;
}

Result<InvitePollOutcome> apply_invite_poll(const store::Db& db, runtime::EventSink& events, InviteInbox& inbox,
                                            const AuthContext& context,
                                            const ApiResult<nlohmann::json>& poll) {
  std::lock_guard auth(AUTH_LOCK);
  const std::optional<store::AccountRow> row = account_row(db);
  const bool token_stored = load_cloud_token().has_value();
  if (!token_stored || context.generation != AUTH_GENERATION.load() || !row || row->user_id != context.user_id) {
    return tallowen::fail("account_changed");
  }
  if (poll) {
    std::vector<nlohmann::json> invites;
    if (poll->is_object()) {
      const auto listed = poll->find("invites");
      if (listed != poll->end() && listed->is_array()) invites.assign(listed->begin(), listed->end());
    }
    inbox.replace(context.token, invites);
    return InvitePollOutcome(std::move(invites));
  }
  const ApiError& error = poll.error();
  if (error.status == 401) {
    sign_out_locally(events, "focus-invite poll");
  } else if (error.status == 404 && error.code == "ACCOUNT_NOT_FOUND") {
    forget_deleted_account(db, events, "focus-invite poll");
  } else {
    tallowen::platform::log_warn(kLogTarget, "focus-invites poll failed ({}): {}", error.status, error.message);
  }
  return InvitePollOutcome();
}

std::vector<nlohmann::json> pending_invites(const InviteInbox& inbox) { return inbox.visible_to(load_cloud_token()); }

std::set<std::string> collect_invite_ids(const std::vector<nlohmann::json>& invites) {
  std::set<std::string> ids;
  for (const nlohmann::json& invite : invites) {
    if (!invite.is_object()) continue;
    const auto id = invite.find("id");
    if (id != invite.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

// ---- accepting and declining -------------------------------------------------------------------------------

Result<nlohmann::json> finish_invite_accept(const store::Db& db, runtime::EventSink& events,
                                            const records::AuthScope& expected,
                                            const ApiResult<nlohmann::json>& reply) {
  std::lock_guard auth(AUTH_LOCK);
  if (Status same = check_scope_locked(db, expected.userId, expected.generation); !same) {
    return tallowen::fail("account_changed");
  }
  if (!reply) return tallowen::fail(handle_auth_error(db, events, reply.error()));
  if (!reply->is_object() || !reply->contains("invite")) return tallowen::fail("missing_invite");
  return reply->at("invite");
}

Result<std::string> focus_invite_accept(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  Result<std::string> id = invite_id_arg(args, "focus_invite_accept");
  if (!id) return tallowen::fail(std::move(id.error()));
  Result<records::AuthScope> expected = records::read_auth_scope_arg(args, "focus_invite_accept");
  if (!expected) return tallowen::fail(std::move(expected.error()));
  Result<AuthContext> context = auth_context(db);
  if (!context) return tallowen::fail(std::move(context.error()));
  if (context->user_id != expected->userId || context->generation != expected->generation) {
    return tallowen::fail("account_changed");
  }
  const std::string device_id = device_identity(db);
  const auto reply = cloud_post_with_device(fmt::format("/focus-invites/{}/accept", encode_path_segment(*id)),
                                            context->token, device_id, nlohmann::json::object());
  Result<nlohmann::json> invite = finish_invite_accept(db, events, *expected, reply);
  if (!invite) return tallowen::fail(std::move(invite.error()));
  return records::dump(*invite);
}

Result<std::string> focus_invite_decline(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  Result<std::string> id = invite_id_arg(args, "focus_invite_decline");
  if (!id) return tallowen::fail(std::move(id.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  const std::string device_id = device_identity(db);
  const auto reply = cloud_post_with_device(fmt::format("/focus-invites/{}/decline", encode_path_segment(*id)),
                                            *token, device_id, nlohmann::json::object());
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return std::string("null");
}

// ---- the end of a session ------------------------------------------------------------------------------------

void spawn_remote_session_end(runtime::App& app, const store::Db& db, uint64_t session_id) {
  auto token = load_cloud_token();
  if (!token) return;
  std::string device_id = device_identity(db);
  app.spawn_task([token = std::move(*token), device_id = std::move(device_id), session_id] {
    post_session_end(token, device_id, session_id);
  });
}

}  // namespace tallowen::cloud

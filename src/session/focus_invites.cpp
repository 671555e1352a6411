#include "session/focus_invites.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "runtime/notification_inbox.hpp"
#include "runtime/notify.hpp"
#include "session/commands.hpp"
#include "session/heartbeats.hpp"
#include "store/kv.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;

std::optional<std::string> signed_in_user(const store::Db& db) {
  const store::DbLock lock = store::lock_db(db);
  auto row = store::load_account_row(lock.connection());
  if (!row) return std::nullopt;
  return std::move(row->user_id);
}

constexpr std::string_view kPollTimedOut = "request timed out";

// The invitations pending for this device, given up after `limit`: a poll still unanswered then fails with
// "request timed out" and status 0. The request runs on by itself, bounded by the client's time-out of twice the
// limit, and its late answer is dropped.
cloud::ApiResult<nlohmann::json> poll_pending_invites(std::string token, std::string device_id,
                                                      std::chrono::milliseconds limit) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<cloud::ApiResult<nlohmann::json>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto poll = [outcome, token = std::move(token), device_id = std::move(device_id), limit] {
    auto result = cloud::cloud_get_with_device("/focus-invites/pending", token, device_id, 2 * limit);
    const std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
    outcome->settled.notify_all();
  };
  if (!platform::spawn_detached_thread("invite-poll", poll)) poll();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->settled.wait_for(lock, limit, [&] { return outcome->result.has_value(); })) {
    return std::unexpected(cloud::ApiError{std::string(kPollTimedOut), std::nullopt, std::nullopt, 0, 0});
  }
  return std::move(*outcome->result);
}

}  // namespace

cloud::InviteSendHooks invite_send_hooks(runtime::App& app, const SessionState& state) {
  return cloud::InviteSendHooks{
      .session_active =
          [&app, state](std::string_view session_id) {
            const std::vector<SessionView> views = list_sessions(app, state);
            return std::ranges::any_of(
                views, [&](const SessionView& view) { return view.active && std::to_string(view.id) == session_id; });
          },
      .pause = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }};
}

void send_focus_invites_checked(runtime::App& app, const records::FocusInviteSendInput& input,
                                const std::string& notice_id, const std::optional<std::string>& owner,
                                const cloud::InviteSendHooks& hooks) {
  const store::Db* db = app.state<store::Db>();
  if (db == nullptr) return;
  Result<records::InviteDelivery> sent = cloud::send_focus_invites(*db, app.shell(), input, hooks);
  if (!owner) return;
  if (!sent && (sent.error() == "session_ended" || sent.error() == "account_changed")) return;
  records::Notice notice;
  if (!sent) {
    logging::log_warn(kTarget, "focus invitation result could not be confirmed: {}", sent.error());
    const runtime::NoticeText text = runtime::invite_unconfirmed_notice(runtime::interface_language(app));
    notice = runtime::new_notice(notice_id, text.title, text.body, "warning");
  } else {
    const runtime::NoticeText text = runtime::invite_delivery_notice(runtime::interface_language(app), *sent);
    notice = runtime::new_notice(notice_id, text.title, text.body, sent->unavailable > 0 ? "warning" : "info");
  }
  runtime::inbox_add(app, *owner, std::move(notice));
}

int64_t invite_minutes(int64_t remaining_seconds) { return std::max<int64_t>((remaining_seconds + 59) / 60, 1); }

void FocusInviteReceiver::pass() {
  const store::Db* db = app_.state<store::Db>();
  cloud::InviteInbox* inbox = app_.state<cloud::InviteInbox>();
  if (db == nullptr || inbox == nullptr) return;
  const std::optional<std::string> owner = signed_in_user(*db);
  Result<cloud::AuthContext> context = cloud::auth_context(*db);
  if (!context) {
    inbox->clear();
    return;
  }
  const std::string device_id = cloud::device_identity(*db);
  const auto poll = poll_pending_invites(context->token, device_id, poll_limit_);
  Result<cloud::InvitePollOutcome> taken = cloud::apply_invite_poll(*db, app_.shell(), *inbox, *context, poll);
  if (!taken || !*taken) return;
  const std::vector<nlohmann::json>& invites = **taken;
  if (signed_in_user(*db) != owner) return;

  const std::set<std::string> pending = cloud::collect_invite_ids(invites);
  std::erase_if(announced_, [&](const std::string& id) { return !pending.contains(id); });
  std::erase_if(toasted_, [&](const std::string& id) { return !pending.contains(id); });
  std::erase_if(toast_attempts_, [&](const auto& entry) { return !pending.contains(entry.first); });
  for (const nlohmann::json& invite : invites) announce(invite, owner);
}

void FocusInviteReceiver::announce(const nlohmann::json& invite, const std::optional<std::string>& owner) {
  if (!invite.is_object()) return;
  const auto id_member = invite.find("id");
  const auto remaining_member = invite.find("remainingSeconds");
  if (id_member == invite.end() || !id_member->is_string()) return;
  if (remaining_member == invite.end() || !remaining_member->is_number_integer()) return;
  const std::string& id = id_member->get_ref<const std::string&>();
  const int64_t remaining =
      remaining_member->is_number_unsigned()
          ? static_cast<int64_t>(std::min<uint64_t>(remaining_member->get<uint64_t>(), INT64_MAX / 2))
          : std::max<int64_t>(remaining_member->get<int64_t>(), 0);
  if (remaining < kMinAnnouncedSeconds) return;
  const auto from_member = invite.find("fromDeviceName");
  const std::string from = from_member != invite.end() && from_member->is_string() ? from_member->get<std::string>() : "";
  const platform::Language language = runtime::interface_language(app_);
  const runtime::NoticeText announced = runtime::focus_invite_notice(language, from, invite_minutes(remaining));

  if (!announced_.contains(id)) {
    logging::log_info(kTarget, "focus-invite received id={} remaining_seconds={}", id, remaining);
    if (owner) {
      records::Notice notice = runtime::new_notice(fmt::format("focus-invite:{}", id), announced.title,
                                                   runtime::focus_invite_inbox_body(language), "info");
      notice.invite = invite;
      runtime::inbox_add(app_, *owner, std::move(notice));
    }
    app_.shell().emit("focus-invite", invite);
    announced_.insert(id);
  }

  int& attempts = toast_attempts_[id];
  if (toasted_.contains(id) || attempts >= kMaxToastAttempts) return;
  ++attempts;
  if (auto shown = runtime::show_notification(app_, announced.title, announced.body); shown) {
    toasted_.insert(id);
    logging::log_info(kTarget, "focus-invite toast submitted id={}", id);
  } else {
    logging::log_warn(kTarget, "focus-invite toast failed id={} attempt={}: {}", id, attempts, shown.error());
  }
}

void manage_focus_invites(runtime::App& app) {
  app.manage(cloud::kInviteInboxName, cloud::InviteInbox{});
}

void spawn_focus_invite_receiver(runtime::App& app) {
  app.spawn_loop("focus_invite_receiver", [&app](std::stop_token stop) {
    logging::log_info(kTarget, "focus-invite receiver started: native poll every 5s");
    FocusInviteReceiver receiver(app);
    run_on_ticks(kInvitePollPeriod, std::move(stop), [&] {
      try {
        receiver.pass();
      } catch (const std::exception& error) {
        logging::log_warn(kTarget, "focus-invite pass failed: {}", error.what());
      }
    });
  });
}

void CloudRemoteSessionEnd::spawn_remote_session_end(runtime::App& app, uint64_t session_id) {
  const store::Db* db = app.state<store::Db>();
  if (db != nullptr) cloud::spawn_remote_session_end(app, *db, session_id);
}

void CloudFocusInvites::start_focus_invites(runtime::App& app, records::FocusInviteSendInput input, std::string notice_id,
                                            std::optional<std::string> owner_user_id) {
  const SessionState* state = app.state<SessionState>();
  if (state == nullptr) return;
  app.spawn_task([&app, state = *state, input = std::move(input), notice_id = std::move(notice_id),
                  owner = std::move(owner_user_id)] {
    send_focus_invites_checked(app, input, notice_id, owner, invite_send_hooks(app, state));
  });
}

}  // namespace tallowen::session

#include "session/orders_refused.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "runtime/notification_inbox.hpp"
#include "runtime/notify.hpp"
#include "store/kv.hpp"

namespace tallowen::session {

namespace {

// The account whose inbox gets the notice; none when nobody is signed in.
std::optional<std::string> signed_in_user(runtime::App& app) {
  const store::Db* db = app.state<store::Db>();
  if (db == nullptr) return std::nullopt;
  const store::DbLock lock = store::lock_db(*db);
  auto row = store::load_account_row(lock.connection());
  if (!row) return std::nullopt;
  return std::move(row->user_id);
}

std::string filled(std::string_view body, std::string_view reason) {
  std::string text(body);
  if (const std::size_t at = text.find("{reason}"); at != std::string::npos) text.replace(at, 8, reason);
  return text;
}

}  // namespace

RefusalTexts refusal_texts(tallowen::platform::Language language) {
  if (language == tallowen::platform::Language::fr) {
    return {"Blocages refusés par le service de blocage",
            "Le service de blocage a refusé les blocages de vos sessions : « {reason} ». Des programmes ou des "
            "sites risquent de ne pas être bloqués."};
  }
  return {"Blocks refused by the blocker service",
          "The blocker service refused your sessions' blocks: \"{reason}\". Some programs or sites may not be "
          "blocked."};
}

void tell_orders_refused(runtime::App& app, std::string_view reason) {
  const RefusalTexts texts = refusal_texts(tallowen::platform::desktop_language());
  const std::string body = filled(texts.body, reason);
  // Shown whatever the notification switches say: the user believes these programs and sites blocked.
  runtime::notify_warning(app, texts.title, body);
  if (const std::optional<std::string> owner = signed_in_user(app)) {
    const std::string id = "blocks-refused:" + std::to_string(tallowen::platform::clock().now_ms());
    runtime::inbox_add(app, *owner, runtime::new_notice(id, texts.title, body, "warning"));
  }
}

}  // namespace tallowen::session

#include "session/orders_refused.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "runtime/notice_texts.hpp"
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

}  // namespace

void tell_orders_refused(runtime::App& app, std::string_view reason, std::size_t sites) {
  const runtime::NoticeText text = runtime::orders_refused_notice(runtime::interface_language(app), reason, sites);
  // Shown whatever the notification switches say: the user believes these programs and sites blocked.
  runtime::notify_warning(app, text.title, text.body);
  if (const std::optional<std::string> owner = signed_in_user(app)) {
    const std::string id = "blocks-refused:" + std::to_string(tallowen::platform::clock().now_ms());
    runtime::inbox_add(app, *owner, runtime::new_notice(id, text.title, text.body, "warning"));
  }
}

}  // namespace tallowen::session

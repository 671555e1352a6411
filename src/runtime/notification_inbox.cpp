#include "runtime/notification_inbox.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "store/kv.hpp"
#include "records/json.hpp"

namespace tallowen::runtime {

namespace {

constexpr std::string_view kTarget = "tallowen::runtime";

Result<std::string> read_text(const nlohmann::json& value) { return records::read_value<std::string>(value); }

Result<std::string> read_owner(const nlohmann::json& args, std::string_view command) {
  return records::read_required_arg(args, command, "owner", read_text);
}

// Emits the change event; the shell deals with delivery failures itself.
void announce_change(runtime::App& app) { app.shell().emit(kChangedEvent, nullptr); }

}  // namespace

records::Notice new_notice(std::string_view id, std::string_view title, std::string_view body,
                           std::string_view severity) {
  records::Notice notice;
  notice.id = id;
  notice.title = title;
  notice.body = body;
  notice.severity = severity;
  notice.createdAtMs = static_cast<int64_t>(tallowen::platform::clock().now_ms());
  return notice;
}

Status inbox_check_owner(store::Connection& connection, std::string_view owner) {
  const std::optional<store::AccountRow> account = store::load_account_row(connection);
  if (!account || account->user_id != owner) return tallowen::fail("account_changed");
  return {};
}

records::Inbox inbox_load(store::Connection& connection, std::string_view owner) {
  auto stored = records::inbox_from_value(store::kv_get_json(connection, kInboxKey));
  if (!stored || stored->owner != owner) return records::Inbox{std::string(owner), {}, {}};
  return std::move(*stored);
}

namespace {

// The owner's inbox, once the signed-in account is checked to be that owner ("account_changed" otherwise).
Result<records::Inbox> load_owned_inbox(store::Connection& connection, std::string_view owner) {
  if (auto checked = inbox_check_owner(connection, owner); !checked) return tallowen::fail(std::move(checked.error()));
  return inbox_load(connection, owner);
}

}  // namespace

Status inbox_save(store::Connection& connection, const records::Inbox& inbox) {
  return store::kv_set_json(connection, kInboxKey, records::inbox_to_value(inbox));
}

void inbox_add(runtime::App& app, std::string_view owner, records::Notice notice) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return;
  Status outcome;
  {
    const store::DbLock lock = store::lock_db(*store);
    Result<records::Inbox> loaded = load_owned_inbox(lock.connection(), owner);
    if (!loaded) {
      outcome = tallowen::fail(std::move(loaded.error()));
    } else {
      records::Inbox& inbox = *loaded;
      const bool known =
          std::ranges::find(inbox.dismissed, notice.id) != inbox.dismissed.end() ||
          std::ranges::any_of(inbox.items, [&](const records::Notice& item) { return item.id == notice.id; });
      if (!known) {
        inbox.items.insert(inbox.items.begin(), std::move(notice));
        if (inbox.items.size() > kMaxItems) inbox.items.resize(kMaxItems);
        outcome = inbox_save(lock.connection(), inbox);
      }
    }
  }
  if (outcome) {
    announce_change(app);
  } else if (outcome.error() != "account_changed") {
    tallowen::platform::log_warn(kTarget, "notification inbox save failed: {}", outcome.error());
  }
}

Result<std::string> notification_inbox_list(runtime::App& app, const nlohmann::json& args) {
  auto owner = read_owner(args, "notification_inbox_list");
  if (!owner) return tallowen::fail(std::move(owner.error()));
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  records::Inbox inbox;
  {
    const store::DbLock lock = store::lock_db(*store);
    Result<records::Inbox> loaded = load_owned_inbox(lock.connection(), *owner);
    if (!loaded) return tallowen::fail(std::move(loaded.error()));
    inbox = std::move(*loaded);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < inbox.items.size(); ++i) {
    if (i != 0) out += ',';
    out += records::notice_to_json(inbox.items[i]);
  }
  out += ']';
  return out;
}

Result<std::string> notification_inbox_read(runtime::App& app, const nlohmann::json& args) {
  auto owner = read_owner(args, "notification_inbox_read");
  if (!owner) return tallowen::fail(std::move(owner.error()));
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  const store::DbLock lock = store::lock_db(*store);
  Result<records::Inbox> inbox = load_owned_inbox(lock.connection(), *owner);
  if (!inbox) return tallowen::fail(std::move(inbox.error()));
  for (records::Notice& item : inbox->items) item.read = true;
  if (auto saved = inbox_save(lock.connection(), *inbox); !saved) return tallowen::fail(std::move(saved.error()));
  return std::string("null");
}

Result<std::string> notification_inbox_remove(runtime::App& app, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "notification_inbox_remove";
  auto owner = read_owner(args, kCommand);
  if (!owner) return tallowen::fail(std::move(owner.error()));
  auto id = records::read_optional_arg(args, kCommand, "id", read_text);
  if (!id) return tallowen::fail(std::move(id.error()));
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  {
    const store::DbLock lock = store::lock_db(*store);
    Result<records::Inbox> loaded = load_owned_inbox(lock.connection(), *owner);
    if (!loaded) return tallowen::fail(std::move(loaded.error()));
    records::Inbox& inbox = *loaded;
    std::vector<std::string> removed;
    for (const records::Notice& item : inbox.items) {
      if (!*id || item.id == **id) removed.push_back(item.id);
    }
    std::erase_if(inbox.items,
                  [&](const records::Notice& item) { return std::ranges::find(removed, item.id) != removed.end(); });
    inbox.dismissed.insert(inbox.dismissed.end(), removed.begin(), removed.end());
    if (inbox.dismissed.size() > kMaxDismissed)
      inbox.dismissed.erase(
          inbox.dismissed.begin(),
          inbox.dismissed.begin() + static_cast<std::ptrdiff_t>(inbox.dismissed.size() - kMaxDismissed));
    if (auto saved = inbox_save(lock.connection(), inbox); !saved) return tallowen::fail(std::move(saved.error()));
  }
  announce_change(app);
  return std::string("null");
}

}  // namespace tallowen::runtime

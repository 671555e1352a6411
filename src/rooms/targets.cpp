#include "rooms/targets.hpp"

#include <algorithm>

#include "blocking/domain.hpp"
#include "blocking/process.hpp"
#include "session/session.hpp"
#include "session/site_block.hpp"
#include "store/kv.hpp"

namespace tallowen::rooms {

namespace {

void sort_by_bytes(std::vector<std::string>& texts) {
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

std::vector<std::string> json_string_items(const nlohmann::json& value, std::string_view key) {
  std::vector<std::string> items;
  if (!value.is_object()) return items;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_array()) return items;
  for (const auto& element : *found)
    if (element.is_string()) items.push_back(element.get<std::string>());
  return items;
}

Result<records::Targets> prepare_room_targets(const store::Db& db, std::string_view account_id,
                                              std::string_view blocklist_id) {
  records::Targets targets;
  {
    const auto lock = store::lock_db(db);
    const auto owner = store::load_data_owner(lock.connection());
    if (!owner || *owner != account_id) return tallowen::fail("Your blocklists are still loading. Try again shortly.");
    const nlohmann::json blocklists = store::kv_get_json(lock.connection(), "blocklists");
    const nlohmann::json* record = nullptr;
    if (blocklists.is_array()) {
      for (const auto& each : blocklists) {
        if (!each.is_object()) continue;
        const auto id = each.find("id");
        if (id != each.end() && id->is_string() && id->get_ref<const std::string&>() == blocklist_id) {
          record = &each;
          break;
        }
      }
    }
    if (record == nullptr) return tallowen::fail("This blocklist was removed. Choose another before getting ready.");
    const auto app_ids = json_string_items(*record, "appIds");
    const blocking::ExeNameSet names = blocking::exe_name_set(app_ids);
    targets.executables.assign(names.begin(), names.end());
    sort_by_bytes(targets.executables);
    const auto sites = json_string_items(*record, "sites");
    targets.sites = blocking::normalize_sites(sites);
    sort_by_bytes(targets.sites);
  }
  if (targets.executables.empty() && targets.sites.empty())
    return tallowen::fail("Choose a blocklist with at least one app or website.");
  if (!targets.sites.empty() && !session::site_blocking_available())
    return tallowen::fail("Website blocking is unavailable. Start the Tallowen blocker service before getting ready.");
  return targets;
}

Status check_start_readiness(const records::RoomState& state) {
  if (!state.prepared) return tallowen::fail("Prepare this computer before starting the room.");
  if (!state.prepared->sites.empty() && !session::site_blocking_available())
    return tallowen::fail("Website blocking is unavailable. Restore the Tallowen blocker service before starting.");
  return {};
}

}  // namespace tallowen::rooms

#include "records/inbox.hpp"

namespace app_lib::records {

Result<Inbox> inbox_from_value(const nlohmann::json& value) { return json::read_value<Inbox>(value); }

Result<std::vector<Notice>> notices_from_value(const nlohmann::json& value) {
  return json::read_value<std::vector<Notice>>(value);
}

std::string notice_to_json(const Notice& notice) { return json::write_text(notice); }

nlohmann::json notice_to_value(const Notice& notice) { return json::to_value(notice); }

nlohmann::json inbox_to_value(const Inbox& inbox) { return json::to_value(inbox); }

}  // namespace app_lib::records

#include "records/inbox.hpp"

namespace tallowen::records {

Result<Inbox> inbox_from_value(const nlohmann::json& value) { return records::read_value<Inbox>(value); }

Result<std::vector<Notice>> notices_from_value(const nlohmann::json& value) {
  return records::read_value<std::vector<Notice>>(value);
}

std::string notice_to_json(const Notice& notice) { return records::write_text(notice); }

nlohmann::json notice_to_value(const Notice& notice) { return records::to_value(notice); }

nlohmann::json inbox_to_value(const Inbox& inbox) { return records::to_value(inbox); }

}  // namespace tallowen::records

// The notification inbox of one account as stored under `notification_inbox`, and its notices.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/json.hpp"

namespace tallowen::records {

using tallowen::Result;

struct Notice {
  std::string id;
  std::string title;
  std::string body;
  std::string severity;  // free text; the application writes "info" or "warning"
  int64_t createdAtMs = 0;
  bool read = false;
  std::optional<nlohmann::json> invite;  // kept as received; a stored null reads as none; left out when none

  static constexpr std::string_view json_name = "Notice";
  static constexpr auto json_fields() {
    return std::make_tuple(
        field("id", &Notice::id, Presence::required), field("title", &Notice::title, Presence::required),
        field("body", &Notice::body, Presence::required), field("severity", &Notice::severity, Presence::required),
        field("createdAtMs", &Notice::createdAtMs, Presence::required),
        field("read", &Notice::read, Presence::required),
        field("invite", &Notice::invite, Presence::nullable_omittable, WriteRule::skip_if_none));
  }
};

struct Inbox {
  std::string owner;                   // user id of the account
  std::vector<Notice> items;           // newest first
  std::vector<std::string> dismissed;  // ids of removed notices

  static constexpr std::string_view json_name = "Inbox";
  static constexpr auto json_fields() {
    return std::make_tuple(field("owner", &Inbox::owner, Presence::required),
                           field("items", &Inbox::items, Presence::required),
                           field("dismissed", &Inbox::dismissed, Presence::required));
  }
};

// Reads the stored inbox (either form); any invalid notice fails the whole inbox.
Result<Inbox> inbox_from_value(const nlohmann::json& value);
// Reads `items`: an array of notices, each in either form; one that fails fails the list.
Result<std::vector<Notice>> notices_from_value(const nlohmann::json& value);

// The notice for the web interface: declaration order, `invite` last and only when present.
std::string notice_to_json(const Notice& notice);
// The notice and the inbox as stored (keys sorted when dumped).
nlohmann::json notice_to_value(const Notice& notice);
nlohmann::json inbox_to_value(const Inbox& inbox);

}  // namespace tallowen::records

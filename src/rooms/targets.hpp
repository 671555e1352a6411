// The private targets a chosen blocklist gives this computer for a room's shared session, and the checks that
// website blocking can work here before this computer gets ready or the host starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "records/session.hpp"
#include "store/database.hpp"

namespace tallowen::rooms {

using tallowen::Result;
using tallowen::Status;

// The text elements of the array under the key of an object, in order; anything else gives none.
std::vector<std::string> json_string_items(const nlohmann::json& value, std::string_view key);

// The blocklist with exactly this id (the local data owned by the account) as executables and sites, each
// sorted by byte value; sites are refused while website blocking is unavailable here.
Result<records::Targets> prepare_room_targets(const store::Db& db, std::string_view account_id,
                                              std::string_view blocklist_id);

// The host's own prepared targets exist, and their sites can be blocked here.
Status check_start_readiness(const records::RoomState& state);

}  // namespace tallowen::rooms
